// `kestrum list` and `kestrum show` as a script reads them: JSON documents
// with every column, and tab-separated rows that stay one line each.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "cli/item_json.h"
#include "engine/detail_text/item_details.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"
#include "index/provenance_table.h"
#include "index/sqlite.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/built_paths.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace kestrum::cli_test {
namespace {

// Parsed with the order of the keys kept, so that their order can be checked.
using json = nlohmann::ordered_json;
using quillfen_test::TempDir;
using quillfen_test::write_file;

using quillfen_test::MiB;

const std::vector<std::string> ITEM_KEYS = {
    "id",         "name",       "source_url", "original_path",     "stored_path",  "storage_mode",
    "category",   "sha256",     "file_size",  "split_size_mb",     "part_count",   "status",
    "created_at", "updated_at", "parts",      "last_verification", "volume_label", "origin",
    "identity"};

json text_or_null(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

json number_or_null(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it)
    keys.push_back(it.key());
  return keys;
}

// Checks one item object against the row and parts the index holds.
// `original_path` is what the JSON must carry for that column, since bytes
// that are not UTF-8 cannot pass through JSON unchanged.
void expect_item(const json& got, const ItemRow& item, const std::vector<PartRow>& parts,
                 const json& original_path) {
  SCOPED_TRACE("item " + std::to_string(item.id));
  ASSERT_TRUE(got.is_object()) << got;
  EXPECT_EQ(keys_of(got), ITEM_KEYS);
  EXPECT_EQ(got.at("id"), item.id);
  EXPECT_EQ(got.at("name"), item.name);
  EXPECT_EQ(got.at("source_url"), text_or_null(item.source_url));
  EXPECT_EQ(got.at("original_path"), original_path);
  EXPECT_EQ(got.at("stored_path"), item.stored_path);
  EXPECT_EQ(got.at("storage_mode"), item.storage_mode);
  EXPECT_EQ(got.at("category"), text_or_null(item.category));
  EXPECT_EQ(got.at("sha256"), text_or_null(item.sha256));
  EXPECT_TRUE(got.at("file_size").is_number_integer());
  EXPECT_EQ(got.at("file_size").get<std::int64_t>(), item.file_size);
  EXPECT_EQ(got.at("split_size_mb"), number_or_null(item.split_size_mb));
  EXPECT_EQ(got.at("part_count"), number_or_null(item.part_count));
  EXPECT_EQ(got.at("status"), item.status);
  EXPECT_EQ(got.at("created_at"), item.created_at);
  EXPECT_EQ(got.at("updated_at"), item.updated_at);
  const json& got_parts = got.at("parts");
  ASSERT_TRUE(got_parts.is_array());
  ASSERT_EQ(got_parts.size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(keys_of(got_parts[i]),
              (std::vector<std::string>{"part_name", "part_path", "part_size"}));
    EXPECT_EQ(got_parts[i].at("part_name"), parts[i].part_name);
    EXPECT_EQ(got_parts[i].at("part_path"), parts[i].part_path);
    EXPECT_EQ(got_parts[i].at("part_size").get<std::int64_t>(), parts[i].part_size);
  }
}

// An archive with three items: one ingested by `kestrum`, one split into
// parts by the engine, and one recorded with awkward values: control
// characters and a backslash in its name, a path that is not UTF-8, absent
// columns, and a size beyond what a double holds exactly.
class KestrumJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(_dir / "scratch");
    write_file(_dir / "whole.iso", "a whole image for the JSON test");
    ASSERT_EQ(kestrum({"ingest", _dir / "whole.iso"}).out, "1\n");

    auto paths = std::make_shared<const KestrumPaths>(root());
    auto db = std::make_shared<const KestrumDB>(paths->db);
    write_file(_dir / "split.iso", std::string(2 * MiB + 5, 's'));
    ASSERT_EQ(KestrumArchive(paths, db, {},
                             {.split_threshold = MiB, .file_ops = nullptr, .smallest_split_mb = 1})
                  .ingest_file(_dir / "split.iso", std::nullopt, 1),
              2);

    ItemPayload odd(ODD_NAME, "/a\\b/c\td.iso", "split", 9007199254740993);
    odd.original_path = "/src/caf\xe9.iso";
    odd.category = std::nullopt;
    odd.sha256 = std::nullopt;
    odd.split_size_mb = 100;
    odd.part_count = 2;
    ASSERT_EQ(db->add_item_with_parts(odd, {{"p\n1", "/x/p1", 104857600}, {"p2", "/x/p2", 1}}), 3);
  }

  std::string root() const { return _dir / "root"; }

  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root()});
    const KestrumRun run = run_kestrum(args, _dir / "scratch");
    EXPECT_EQ(run.status, 0) << run.err;
    return run;
  }

  // What the JSON must carry for an item's original_path.
  json expected_original_path(const ItemRow& item) const {
    if (item.id == 3)
      return "/src/caf\xef\xbf\xbd.iso";  // the stray byte, replaced by U+FFFD
    return text_or_null(item.original_path);
  }

  const std::string ODD_NAME = "tab\there\nnew\\line \"quoted\".iso";
  TempDir _dir;
};

TEST_F(KestrumJsonTest, ListAndShowWriteEveryColumnAndThePartsAsJson) {
  const KestrumDB db(root() + "/kestrum.sqlite");
  const std::vector<ListRow> rows = db.list_items();
  ASSERT_EQ(rows.size(), 3u);

  const KestrumRun listed = kestrum({"list", "--json"});
  const json document = json::parse(listed.out);
  // Written an item at a time, the text is still that of the whole document.
  EXPECT_EQ(listed.out, document.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  EXPECT_EQ(keys_of(document), std::vector<std::string>{"items"});
  const json& items = document.at("items");
  ASSERT_EQ(items.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::optional<ItemRow> item = db.get_item(rows[i].id);
    ASSERT_TRUE(item);
    const std::vector<PartRow> parts = db.get_parts(item->id);
    expect_item(items[i], *item, parts, expected_original_path(*item));

    const KestrumRun shown = kestrum({"show", std::to_string(item->id), "--json"});
    EXPECT_TRUE(shown.out.ends_with("}\n")) << shown.out;
    expect_item(json::parse(shown.out), *item, parts, expected_original_path(*item));
  }

  // The values that matter most to a script, spelled out.
  const json odd = json::parse(kestrum({"show", "3", "--json"}).out);
  EXPECT_EQ(odd.at("name"), ODD_NAME);
  EXPECT_EQ(odd.at("file_size").get<std::int64_t>(), 9007199254740993);
  EXPECT_TRUE(odd.at("sha256").is_null());
  EXPECT_EQ(odd.at("parts").size(), 2u);
  const json split = json::parse(kestrum({"show", "--json", "2"}).out);
  EXPECT_EQ(split.at("parts").size(), 3u);
  EXPECT_EQ(split.at("sha256").get<std::string>().size(), 64u);
  EXPECT_EQ(json::parse(kestrum({"show", "1", "--json"}).out).at("parts"), json::array());

  // What the detail text adds: an ingested item was checked for a published
  // checksum (none beside it), a made-up row never was; neither file holds
  // a volume descriptor; a verification is there once one ran.
  EXPECT_TRUE(odd.at("origin").is_null());
  EXPECT_TRUE(odd.at("last_verification").is_null());
  EXPECT_TRUE(split.at("volume_label").is_null());
  EXPECT_EQ(split.at("origin").at("checksum"), "not found");
  EXPECT_EQ(split.at("origin").at("signature"), "none");
  kestrum({"verify", "2"});
  const json verified = json::parse(kestrum({"show", "2", "--json"}).out).at("last_verification");
  EXPECT_EQ(verified.at("result"), "PASS");
  EXPECT_EQ(verified.at("digest"), split.at("sha256"));
}

// The first sectors of an image whose primary volume descriptor names
// `label`.
std::string image_with_label(const std::string& label) {
  std::string image(16 * 2048 + 2048, '\0');
  std::string descriptor = std::string(
      "\x01"
      "CD001\x01",
      7);
  image.replace(16 * 2048, descriptor.size(), descriptor);
  image.replace(16 * 2048 + 40, 32, (label + std::string(32, ' ')).substr(0, 32));
  return image;
}

// Records a verification at a given time, so that several can share one.
void add_verification(sqlite::Connection& db, std::int64_t item_id, const std::string& at,
                      const std::string& result, const std::string& digest) {
  sqlite::Statement insert(db,
                           "INSERT INTO kestrum_verifications (kestrum_item_id, verified_at, "
                           "result, digest) VALUES (?, ?, ?, ?)");
  insert.bind(1, item_id);
  insert.bind(2, at);
  insert.bind(3, result);
  insert.bind(4, digest);
  insert.step();
}

TEST_F(KestrumJsonTest, ListWritesEachItemAsShowDoesInListOrder) {
  // Beside the three items: one with a volume label, items recorded at one
  // shared time (so the order falls to their ids), one with every origin
  // column filled, and verifications of every result, several for some.
  write_file(_dir / "labelled.iso", image_with_label("QUILL_DISC 7"));
  ASSERT_EQ(kestrum({"ingest", _dir / "labelled.iso"}).out, "4\n");
  const KestrumDB db(root() + "/kestrum.sqlite");
  const std::string same_time = "2026-01-02T03:04:05Z";
  for (int i = 0; i < 3; ++i) {
    ItemPayload tied("tied" + std::to_string(i) + ".iso", "/t/" + std::to_string(i), "whole", i);
    db.add_item_with_parts_at(tied, {}, same_time);
  }
  ProvenanceRecord origin;
  origin.checksum = "matched";
  origin.published_name = "pub\xff.iso";
  origin.sums_source = "https://example.invalid/SHA256SUMS";
  origin.sums_name = "SHA256SUMS";
  origin.expected_sha256 = std::string(64, 'e');
  origin.signature = "good";
  origin.signer_fingerprint = "ABCD";
  origin.signer_user_id = "Signer <s@example.invalid>";
  origin.kept_sums_path = "/m/sums";
  origin.kept_signature_path = "/m/sums.sig";
  origin.checked_at = "2026-01-01T00:00:00Z";
  db.add_item_with_parts(ItemPayload("vouched.iso", "/v.iso", "whole", 7), {},
                         [&](sqlite::Connection& connection, std::int64_t id) {
                           insert_provenance(connection, id, origin);
                         });
  {
    sqlite::Connection connection(db.db_path);
    add_verification(connection, 1, "2026-02-01T00:00:00Z", "PASS", std::string(64, 'a'));
    add_verification(connection, 1, "2026-03-01T00:00:00Z", "FAIL", std::string(64, 'f'));
    add_verification(connection, 1, "2026-01-01T00:00:00Z", "PASS", std::string(64, 'o'));
    // A tie of times: the one recorded last counts.
    add_verification(connection, 2, "2026-03-01T00:00:00Z", "PASS", std::string(64, 'b'));
    add_verification(connection, 2, "2026-03-01T00:00:00Z", "ERROR", "Input/output error");
    add_verification(connection, 5, "2026-03-01T00:00:00Z", "FAIL", std::string(64, 'c'));
    add_verification(connection, 5, "2026-03-01T00:00:00Z", "PASS", std::string(64, 'd'));
  }

  // The ids in the order the tab-separated list gives them.
  std::vector<std::string> ids;
  const std::string listed_text = kestrum({"list"}).out;
  const std::regex row_id("\n([0-9]+)\t");
  for (auto it = std::sregex_iterator(listed_text.begin(), listed_text.end(), row_id);
       it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  ASSERT_EQ(ids, (std::vector<std::string>{"8", "4", "3", "2", "1", "7", "6", "5"}));

  json expected = {{"items", json::array()}};
  std::vector<json> shown;
  for (const std::string& id : ids) {
    shown.push_back(json::parse(kestrum({"show", id, "--json"}).out));
    expected["items"].push_back(shown.back());
  }
  EXPECT_EQ(kestrum({"list", "--json"}).out,
            expected.dump(2, ' ', false, json::error_handler_t::replace) + "\n");

  // The values the comparison rests on, spelled out: each kind is there.
  const auto last_of = [&](const std::string& id) {
    return shown.at(std::find(ids.begin(), ids.end(), id) - ids.begin()).at("last_verification");
  };
  EXPECT_EQ(last_of("1").at("result"), "FAIL");
  EXPECT_EQ(last_of("1").at("digest"), std::string(64, 'f'));
  EXPECT_EQ(last_of("2"), json({{"verified_at", "2026-03-01T00:00:00Z"},
                                {"result", "ERROR"},
                                {"digest", nullptr},
                                {"error", "Input/output error"}}));
  EXPECT_EQ(last_of("5").at("result"), "PASS");
  EXPECT_TRUE(last_of("6").is_null());
  EXPECT_EQ(shown.at(1).at("volume_label"), "QUILL_DISC 7");
  EXPECT_EQ(shown.at(0).at("origin").at("published_name"), "pub\xef\xbf\xbd.iso");
  EXPECT_EQ(shown.at(0).at("origin").at("kept_signature_path"), "/m/sums.sig");
}

TEST_F(KestrumJsonTest, AnEmptyArchiveListsNoItems) {
  const std::string empty = _dir / "empty";
  ASSERT_EQ(run_kestrum({"--root", empty, "init"}, _dir / "scratch").status, 0);
  const KestrumRun listed = run_kestrum({"--root", empty, "list", "--json"}, _dir / "scratch");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(json::parse(listed.out), json::parse(R"({"items": []})"));
  EXPECT_EQ(listed.out, "{\n  \"items\": []\n}\n");
}

TEST_F(KestrumJsonTest, TabSeparatedRowsEscapeControlCharactersAndStayOneLineEach) {
  const KestrumDB db(root() + "/kestrum.sqlite");
  const std::string listed = kestrum({"list"}).out;
  std::istringstream lines(listed);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, '\t');)
      cells.push_back(cell);
    EXPECT_EQ(cells.size(), 8u) << line;
    rows.push_back(cells);
  }
  ASSERT_EQ(rows.size(), 4u) << listed;
  EXPECT_EQ(rows[0][0], "ID");
  // The odd item was recorded last, so it comes first.
  EXPECT_EQ(rows[1][0], "3");
  EXPECT_EQ(rows[1][1], "tab\\there\\nnew\\\\line \"quoted\".iso");
  EXPECT_EQ(rows[1][6], "/a\\\\b/c\\td.iso");
  // Cells without control characters are written as before.
  const std::array<std::string, 8> plain = list_cells(db.list_items().at(2));
  EXPECT_EQ(rows[3], std::vector<std::string>(plain.begin(), plain.end()));
}

TEST(EscapeCell, EveryControlCharacterAndStrayByteBecomesVisibleText) {
  const struct {
    std::string cell;
    std::string shown;
  } cases[] = {
      {"plain name.iso", "plain name.iso"},
      {"a\\b\tc\nd\re", "a\\\\b\\tc\\nd\\re"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
      {"c1 \xc2\x85 next line", "c1 \\xc2\\x85 next line"},
      {"bad \xff\xc3( utf-8", "bad \\xff\\xc3( utf-8"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kestrum::cli::escape_cell(c.cell), c.shown) << c.shown;
}

TEST_F(KestrumJsonTest, JsonIsRefusedWhereItMeansNothing) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"verify", "1", "--json"}, {"init", "--json"}, {"--json", "list"}}) {
    std::vector<std::string> with_root = args;
    with_root.insert(with_root.begin(), {"--root", root()});
    const KestrumRun run = run_kestrum(with_root, _dir / "scratch");
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
  }
}

}  // namespace
}  // namespace kestrum::cli_test

namespace kestrum::cli_test {
namespace {

TEST_F(KestrumJsonTest, ListingAnArchiveWhoseFilesAreAllMissingOpensNoneOfThem) {
  std::vector<std::string> stored;
  {
    const KestrumDB db(root() + "/kestrum.sqlite");
    for (const ListRow& row : db.list_items()) {
      stored.push_back(row.stored_path);
      for (const PartRow& part : db.get_parts(row.id))
        stored.push_back(part.part_path);
    }
  }
  ASSERT_GE(stored.size(), 6u);
  for (const std::string& path : stored)
    std::filesystem::remove(path);
  const std::string trace = _dir / "trace.txt";
  // LeakSanitizer, in a sanitizer build, cannot run under a tracer.
  const std::string command = "ASAN_OPTIONS=detect_leaks=0 HOME='" + (_dir / "scratch") +
                              "' strace -f -qq -e trace=open,openat -o '" + trace + "' " +
                              KESTRUM_BIN + " --root '" + root() + "' list --json >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string opened = quillfen_test::read_file(trace);
  EXPECT_NE(opened.find("kestrum.sqlite"), std::string::npos) << "the trace saw the index opened";
  for (const std::string& path : stored)
    EXPECT_EQ(opened.find(path), std::string::npos) << path;
  // The volume label still comes, from the index.
  EXPECT_NE(kestrum({"list", "--json"}).out.find("\"identity\": {"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::cli_test
