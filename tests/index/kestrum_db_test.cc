/*
 * Pins down how KestrumDB behaves on a real SQLite file: the tables it creates, which files it
 * refuses, how items and parts are stored and listed, and what is left after a failed or blocked
 * write. Most tests open a KestrumDB on a path in a fresh scratch folder, call it, and then look
 * at the same file through RawDb or as raw bytes. Comparing bytes before and after a call is the
 * strictest check that nothing was written, so the snapshot is taken after all setup that writes.
 * Errors are compared by their exact text through error_of. The last tests bring in a second
 * connection, a child process and a second thread to test locking, rollback and what a reader can
 * see during writes.
 */
#include "index/kestrum_db.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "archive/errors.h"
#include "archive/rules.h"
#include "index/index_check.h"
#include "tests/index/raw_db.h"

namespace kestrum {
namespace {

using testing::RawDb;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using Rows = std::vector<std::vector<std::string>>;

// Runs `operation` and returns the message of the KestrumError it throws, or
// "no error" when it returns normally.
template <typename Operation>
std::string error_of(Operation&& operation) {
  // Only KestrumError is turned into text. Another exception passes through and fails the test by
  // itself, so it cannot be mistaken for an expected message.
  try {
    operation();
  } catch (const KestrumError& error) {
    // The text is copied into the returned string, because the error object is gone once the
    // handler ends.
    return error.what();
  }
  return "no error";
}

// Fills every optional value, so a test can clear just the one it is about. The digest is the same
// for every name: add_item accepts repeated content, and only add_item_unless_known looks for it.
ItemPayload full_payload(const std::string& name) {
  ItemPayload payload(name, "/archive/isos/" + name, "direct", 1234567);
  payload.source_url = "https://example.org/" + name;
  payload.original_path = "/home/user/" + name;
  payload.category = "general";
  payload.sha256 = std::string(64, 'a');
  payload.split_size_mb = 100;
  payload.part_count = 3;
  payload.status = "stored";
  return payload;
}

// Keeps the order of list_items, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::int64_t> listed_ids(const KestrumDB& db) {
  std::vector<std::int64_t> ids;
  for (const ListRow& row : db.list_items()) {
    ids.push_back(row.id);
  }
  return ids;
}

// Returns once utc_now() has moved on to a new second.
void wait_for_next_second() {
  // Stored times have whole seconds, so two writes can only be told apart by time when a second
  // has turned between them. Polling every 10 ms returns soon after the turn, which also leaves
  // nearly a whole second for work that must fit into one.
  const std::string start = utc_now();
  while (utc_now() == start) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Checks the length and three separators, not the digits or ranges. In "2024-05-01T12:00:00Z"
// index 4 is the first dash, index 10 the T and index 19 the final Z.
bool is_timestamp(const std::string& text) {
  return text.size() == 20 && text[4] == '-' && text[10] == 'T' && text[19] == 'Z';
}

class IndexTest : public ::testing::Test {
 protected:
  // The folder is declared before the path because members are initialised in that order and the
  // path is made from the folder. The file itself does not exist until a test opens or writes it.
  TempDir dir;
  std::string path = dir.file("kestrum.sqlite");
};

// --- Opening -------------------------------------------------------------

TEST_F(IndexTest, NewFileGetsItsTablesAndIndexesAndNothingElse) {
  ASSERT_FALSE(std::filesystem::exists(path));
  KestrumDB db(path);
  EXPECT_EQ(db.db_path, path);
  ASSERT_TRUE(std::filesystem::exists(path));

  RawDb raw(path);
  // The list includes what SQLite adds by itself: sqlite_sequence comes with the first
  // AUTOINCREMENT column, and each sqlite_autoindex entry backs a UNIQUE or PRIMARY KEY
  // constraint. A new table, index or such constraint in the schema therefore has to be added
  // here, in name order.
  EXPECT_EQ(raw.rows("SELECT type, name FROM sqlite_master ORDER BY name"),
            (Rows{{"table", "kestrum_boots"},
                  {"index", "kestrum_boots_item"},
                  {"table", "kestrum_checks"},
                  {"index", "kestrum_checks_item"},
                  {"table", "kestrum_checksum_files"},
                  {"table", "kestrum_identity"},
                  {"index", "kestrum_identity_os"},
                  {"table", "kestrum_items"},
                  {"index", "kestrum_items_list_order"},
                  {"table", "kestrum_media"},
                  {"table", "kestrum_parts"},
                  {"index", "kestrum_parts_item"},
                  {"table", "kestrum_placements"},
                  {"index", "kestrum_placements_item"},
                  {"table", "kestrum_provenance"},
                  {"table", "kestrum_verifications"},
                  {"index", "kestrum_verifications_item"},
                  {"table", "kestrum_watch_items"},
                  {"index", "kestrum_watch_items_item"},
                  {"table", "kestrum_watch_pages"},
                  {"table", "kestrum_watches"},
                  {"table", "kestrum_writes"},
                  {"index", "kestrum_writes_item"},
                  {"index", "sqlite_autoindex_kestrum_media_1"},
                  {"index", "sqlite_autoindex_kestrum_media_2"},
                  {"index", "sqlite_autoindex_kestrum_placements_1"},
                  {"index", "sqlite_autoindex_kestrum_watch_items_1"},
                  {"index", "sqlite_autoindex_kestrum_watch_pages_1"},
                  {"table", "sqlite_sequence"}}));
  EXPECT_TRUE(db.list_items().empty());
}

TEST_F(IndexTest, TablesDeclareTheirColumnsInOrder) {
  KestrumDB db(path);
  // The default value is reported as SQL text, which is why 'stored' keeps its quotes while 0 has
  // none. A column without a default shows as NULL.
  RawDb raw(path);
  // cid, name, type, notnull, dflt_value, pk
  EXPECT_EQ(raw.rows("PRAGMA table_info(kestrum_items)"),
            (Rows{
                {"0", "id", "INTEGER", "0", "NULL", "1"},
                {"1", "name", "TEXT", "1", "NULL", "0"},
                {"2", "source_url", "TEXT", "0", "NULL", "0"},
                {"3", "original_path", "TEXT", "0", "NULL", "0"},
                {"4", "stored_path", "TEXT", "1", "NULL", "0"},
                {"5", "storage_mode", "TEXT", "1", "NULL", "0"},
                {"6", "category", "TEXT", "0", "NULL", "0"},
                {"7", "sha256", "TEXT", "0", "NULL", "0"},
                {"8", "file_size", "INTEGER", "1", "NULL", "0"},
                {"9", "split_size_mb", "INTEGER", "0", "NULL", "0"},
                {"10", "part_count", "INTEGER", "0", "0", "0"},
                {"11", "status", "TEXT", "1", "'stored'", "0"},
                {"12", "created_at", "TEXT", "1", "NULL", "0"},
                {"13", "updated_at", "TEXT", "1", "NULL", "0"},
            }));
  EXPECT_EQ(raw.rows("PRAGMA table_info(kestrum_parts)"),
            (Rows{
                {"0", "id", "INTEGER", "0", "NULL", "1"},
                {"1", "kestrum_item_id", "INTEGER", "1", "NULL", "0"},
                {"2", "part_name", "TEXT", "1", "NULL", "0"},
                {"3", "part_path", "TEXT", "1", "NULL", "0"},
                {"4", "part_size", "INTEGER", "1", "NULL", "0"},
                {"5", "created_at", "TEXT", "1", "NULL", "0"},
            }));
  // table, from, to, on_delete
  EXPECT_EQ(raw.rows("SELECT \"table\", \"from\", \"to\", on_delete "
                     "FROM pragma_foreign_key_list('kestrum_parts')"),
            (Rows{{"kestrum_items", "kestrum_item_id", "id", "CASCADE"}}));
  EXPECT_TRUE(raw.rows("PRAGMA foreign_key_list(kestrum_items)").empty());
}

TEST_F(IndexTest, ItemIdsAreNeverReused) {
  KestrumDB db(path);
  EXPECT_EQ(db.add_item(full_payload("a.iso")), 1);
  EXPECT_EQ(db.add_item(full_payload("b.iso")), 2);
  // Removes the highest id on purpose. A plain INTEGER PRIMARY KEY would hand out 2 again, since
  // it takes the largest id present plus one; AUTOINCREMENT remembers 2 and goes on to 3.
  RawDb(path).exec("DELETE FROM kestrum_items WHERE id = 2");
  EXPECT_EQ(db.add_item(full_payload("c.iso")), 3);
}

TEST_F(IndexTest, ContentAlreadyRecordedIsNotRecordedAgain) {
  KestrumDB db(path);
  ItemPayload first = full_payload("a.iso");
  first.sha256 = std::string(64, 'a');
  const std::int64_t id = db.add_item(first);
  const std::vector<PartRecord> parts = {{"b.part001", "/archive/shards/b/b.part001", 5}};
  bool also_called = false;
  // Stands for the extra writes a caller wants in the same call as the item. The flag shows
  // whether it ran at all.
  const auto also = [&also_called](sqlite::Connection&, std::int64_t) { also_called = true; };

  ItemPayload same = full_payload("b.iso");
  same.sha256 = first.sha256;
  // The digest decides, not the name: b.iso has the content of a.iso, so the outcome carries the
  // id of a.iso, and neither the parts nor the extra callback are used.
  const AddOutcome known = db.add_item_unless_known(same, parts, also);
  EXPECT_FALSE(known.added);
  EXPECT_EQ(known.id, id);
  EXPECT_FALSE(also_called);
  EXPECT_EQ(db.list_items().size(), 1u);
  EXPECT_EQ(RawDb(path).rows("SELECT COUNT(*) FROM kestrum_parts"), (Rows{{"0"}}));

  // A new digest takes the other path: the item, its parts and the callback all go through, and
  // the outcome holds the new id.
  ItemPayload other = full_payload("c.iso");
  other.sha256 = std::string(64, 'c');
  const AddOutcome added = db.add_item_unless_known(other, parts, also);
  EXPECT_TRUE(added.added);
  EXPECT_TRUE(also_called);
  EXPECT_EQ(db.get_item(added.id)->name, "c.iso");
  EXPECT_EQ(db.get_parts(added.id), parts);
}

TEST_F(IndexTest, ReopeningLeavesTablesAndRowsUntouched) {
  {
    // This block closes the first connection, so the bytes read next are the finished file and the
    // reopening starts from nothing but that file.
    KestrumDB db(path);
    const std::int64_t id = db.add_item(full_payload("a.iso"));
    db.add_parts(id, {{"a.part001", "/p/a.part001", 10}});
  }
  const std::string before = read_bytes(path);
  KestrumDB reopened(path);
  EXPECT_EQ(read_bytes(path), before);
  ASSERT_EQ(listed_ids(reopened), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(reopened.get_item(1)->name, "a.iso");
  EXPECT_EQ(reopened.get_parts(1), (std::vector<PartRow>{{"a.part001", "/p/a.part001", 10}}));
}

// Each case prepares the scratch folder and returns the path to open.
struct OpenFailure {
  const char* label;
  // A plain function pointer is enough because the lambdas in the cases capture nothing. It gets
  // the fixture's path, sets up the obstacle, and returns that path or another one to open.
  std::string (*prepare)(const std::string& default_path);
  const char* message;
};

// Found by GoogleTest through argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const OpenFailure& value, std::ostream* out) {
  *out << value.label;
}

class OpenFailureTest : public IndexTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, ConstructionFailsWithSqliteMessage) {
  const std::string db_path = GetParam().prepare(path);
  // Only the plain text case leaves a regular file. The other two paths are a missing file and a
  // directory, which have no bytes to compare.
  const bool was_file = std::filesystem::is_regular_file(db_path);
  const std::string before = was_file ? read_bytes(db_path) : "";

  EXPECT_EQ(error_of([&] { KestrumDB db(db_path); }), GetParam().message);

  if (was_file) {
    EXPECT_EQ(read_bytes(db_path), before);
  }
  // A journal left beside the database would mean a write transaction had been started and not
  // finished.
  EXPECT_FALSE(std::filesystem::exists(db_path + "-journal"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureTest,
    ::testing::Values(OpenFailure{"NotADatabase",
                                  [](const std::string& path) {
                                    // The line has 40 bytes, so the loop stops after 103 repeats
                                    // at 4120 bytes and the text is cut to 4096. It does not begin
                                    // with the SQLite header, so it is refused instead of being
                                    // taken for a new, empty database.
                                    std::string text;
                                    while (text.size() < 4096) {
                                      text += "this is a plain text file, not an index\n";
                                    }
                                    write_bytes(path, text.substr(0, 4096));
                                    return path;
                                  },
                                  "file is not a database"},
                      OpenFailure{"DirectoryMissing",
                                  [](const std::string& path) {
                                    // SQLite creates a missing database file but not a missing
                                    // folder, so opening fails when only the parent is absent.
                                    return (std::filesystem::path(path).parent_path() / "missing" /
                                            "kestrum.sqlite")
                                        .string();
                                  },
                                  "unable to open database file"},
                      OpenFailure{"PathIsADirectory",
                                  [](const std::string& path) {
                                    std::filesystem::create_directory(path);
                                    return path;
                                  },
                                  "unable to open database file"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(IndexTest, TruncatedFileFailsWithSqliteMessageAndIsLeftAlone) {
  {
    KestrumDB db(path);
    for (int i = 0; i < 50; ++i) {
      // The long paths alone come to 50 * 2 * 200 = 20000 bytes, which puts the file well over the
      // 8192 bytes asserted below. Half of it then still has a readable start but lacks pages that
      // the start refers to.
      db.add_item_with_parts(full_payload("item" + std::to_string(i) + ".iso"),
                             {{"p1", std::string(200, 'x'), 1}, {"p2", std::string(200, 'y'), 2}});
    }
  }
  const std::string whole = read_bytes(path);
  ASSERT_GT(whole.size(), 8192u);
  const std::string truncated = whole.substr(0, whole.size() / 2);
  write_bytes(path, truncated);

  // Opening and both reads share one call, because the damage shows only when a missing page is
  // needed. Whichever step meets it first has to give the same message.
  std::string message = error_of([&] {
    KestrumDB db(path);
    db.list_items();
    db.get_parts(1);
  });
  EXPECT_EQ(message, "database disk image is malformed");
  EXPECT_EQ(read_bytes(path), truncated);
}

// Tables of the program's names that lack its columns are another
// program's: the index is refused, naming the file and the way to rebuild it,
// and the file is left exactly as it was.
TEST_F(IndexTest, TablesOfOtherColumnsAreRefusedAndKept) {
  // Pairs the SQL of a single foreign table with the text expected for the first column found
  // missing. The finding names one column even when several are absent, as with kestrum_items,
  // which lacks nearly all of them.
  struct Case {
    std::string table;
    std::string finding;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE kestrum_items (id INTEGER PRIMARY KEY, title TEXT)",
       "kestrum_items has no column name"},
      {"CREATE TABLE kestrum_parts (id INTEGER PRIMARY KEY, kestrum_item_id INTEGER, "
       "part_name TEXT, part_path TEXT, created_at TEXT)",
       "kestrum_parts has no column part_size"},
      {"CREATE TABLE kestrum_provenance (kestrum_item_id INTEGER PRIMARY KEY, checksum TEXT)",
       "kestrum_provenance has no column published_name"},
      {"CREATE TABLE kestrum_verifications (id INTEGER PRIMARY KEY, verified_at TEXT)",
       "kestrum_verifications has no column kestrum_item_id"},
      {"CREATE TABLE kestrum_checksum_files (kestrum_item_id INTEGER, file TEXT)",
       "kestrum_checksum_files has no column path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Each case needs a file with its own table and no other, since a table left from the case
    // before would be reported too.
    std::filesystem::remove(path);
    // The temporary connection closes at the end of this statement, so the snapshot on the next
    // line is of a finished file.
    RawDb(path).exec(c.table);
    const std::string before = read_bytes(path);
    try {
      KestrumDB db(path);
      ADD_FAILURE() << "opened";
    } catch (const KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), "Not a Quillfen index: " + path + " (" + c.finding +
                                               "); kestrum recover can rebuild it");
      EXPECT_EQ(error.kind(), ErrorKind::corrupt);
    }
    // The columns are checked before anything is created: even the tables this file lacks
    // altogether have not been added.
    EXPECT_EQ(read_bytes(path), before);
    // index_damage gives the bare finding, without the path and the advice that the constructor
    // puts around it.
    EXPECT_EQ(index_damage(path), c.finding);
  }
  // Columns beyond the program's own are no reason to refuse.
  std::filesystem::remove(path);
  KestrumDB(path).add_item(full_payload("a.iso"));
  RawDb(path).exec("ALTER TABLE kestrum_items ADD COLUMN note TEXT");
  EXPECT_EQ(KestrumDB(path).list_items().size(), 1u);
  EXPECT_EQ(index_damage(path), std::nullopt);
}

// --- Items ---------------------------------------------------------------

TEST_F(IndexTest, AddItemStoresEveryPayloadValue) {
  KestrumDB db(path);
  // The two clock readings enclose the insert, so the stored time must lie between them. Comparing
  // them as text works because every field has a fixed width and the largest unit comes first.
  const std::string earliest = utc_now();
  const std::int64_t id = db.add_item(full_payload("debian.iso"));
  const std::string latest = utc_now();
  EXPECT_EQ(id, 1);

  const std::optional<ItemRow> row = db.get_item(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id, 1);
  EXPECT_EQ(row->name, "debian.iso");
  EXPECT_EQ(row->source_url, "https://example.org/debian.iso");
  EXPECT_EQ(row->original_path, "/home/user/debian.iso");
  EXPECT_EQ(row->stored_path, "/archive/isos/debian.iso");
  EXPECT_EQ(row->storage_mode, "direct");
  EXPECT_EQ(row->category, "general");
  EXPECT_EQ(row->sha256, std::string(64, 'a'));
  EXPECT_EQ(row->file_size, 1234567);
  EXPECT_EQ(row->split_size_mb, 100);
  EXPECT_EQ(row->part_count, 3);
  EXPECT_EQ(row->status, "stored");
  EXPECT_TRUE(is_timestamp(row->created_at)) << row->created_at;
  EXPECT_LE(earliest, row->created_at);
  EXPECT_LE(row->created_at, latest);
  // A new item has not been updated yet, so both times come from one reading of the clock and are
  // equal, not merely close.
  EXPECT_EQ(row->updated_at, row->created_at);

  EXPECT_EQ(db.add_item(full_payload("second.iso")), 2);
}

TEST_F(IndexTest, OnlyRequiredValuesGetDefaultsAndNulls) {
  KestrumDB db(path);
  // Only name, stored path, storage mode and size are given. The part count and status come back
  // with their defaults, and the other optional values as absent.
  const std::int64_t id = db.add_item(ItemPayload("a.iso", "/s/a.iso", "direct", 7));
  const std::optional<ItemRow> row = db.get_item(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->part_count, 0);
  EXPECT_EQ(row->status, "stored");
  EXPECT_EQ(row->source_url, std::nullopt);
  EXPECT_EQ(row->original_path, std::nullopt);
  EXPECT_EQ(row->category, std::nullopt);
  EXPECT_EQ(row->sha256, std::nullopt);
  EXPECT_EQ(row->split_size_mb, std::nullopt);
  EXPECT_EQ(row->created_at, row->updated_at);
  // The NULLs are real NULLs in the file, not empty texts or zeros.
  EXPECT_EQ(RawDb(path).rows("SELECT typeof(source_url), typeof(original_path), typeof(category), "
                             "typeof(sha256), typeof(split_size_mb), typeof(part_count) "
                             "FROM kestrum_items"),
            (Rows{{"null", "null", "null", "null", "null", "integer"}}));
}

TEST_F(IndexTest, PresentButEmptyOptionalValuesAreStoredAsNull) {
  KestrumDB db(path);
  ItemPayload payload = full_payload("a.iso");
  payload.split_size_mb.reset();
  // An emptied part count is written as NULL. The column's default of 0 does not step in, because
  // SQLite applies a default only to a column the insert leaves out.
  payload.part_count.reset();
  payload.category.reset();
  const std::optional<ItemRow> row = db.get_item(db.add_item(payload));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->split_size_mb, std::nullopt);
  EXPECT_EQ(row->part_count, std::nullopt);
  EXPECT_EQ(row->category, std::nullopt);
  EXPECT_EQ(row->source_url, "https://example.org/a.iso");
}

TEST_F(IndexTest, EmptyStatusFailsOnNotNullAndWritesNothing) {
  KestrumDB db(path);
  db.add_item(full_payload("first.iso"));
  const std::string before = read_bytes(path);

  ItemPayload payload = full_payload("a.iso");
  // The column has the default 'stored', but an explicit NULL does not fall back to it and breaks
  // the NOT NULL rule instead.
  payload.status.reset();
  EXPECT_EQ(error_of([&] { db.add_item(payload); }),
            "NOT NULL constraint failed: kestrum_items.status");
  EXPECT_EQ(error_of([&] {
              db.add_item_with_parts(payload, {{"p", "/p", 1}});
            }),
            "NOT NULL constraint failed: kestrum_items.status");

  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(listed_ids(db), (std::vector<std::int64_t>{1}));
  // The failed inserts used up no id: the AUTOINCREMENT counter is part of the file and was rolled
  // back with them, so the next item after 1 is 2.
  EXPECT_EQ(db.add_item(full_payload("b.iso")), 2);
}

TEST_F(IndexTest, UnknownItemIdIsAbsent) {
  KestrumDB db(path);
  db.add_item(full_payload("a.iso"));
  // Zero and -1 lie below the ids in use, 2 is the first one not yet given out, and INT64_MAX
  // checks that a large id is not cut short.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2}, INT64_MAX}) {
    EXPECT_EQ(db.get_item(id), std::nullopt) << id;
  }
}

struct RoundTrip {
  std::string text;
  std::int64_t number;
};

// Cuts the text to 40 bytes, so the case with 100000 characters does not flood the test output.
void PrintTo(const RoundTrip& value, std::ostream* out) {
  *out << ::testing::PrintToString(value.text.substr(0, 40)) << ", " << value.number;
}

class RoundTripTest : public IndexTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RoundTripTest, TextsAndNumbersComeBackUnchanged) {
  const std::string& text = GetParam().text;
  const std::int64_t number = GetParam().number;
  KestrumDB db(path);
  // One text goes into every text column and one number into every number column. The stored path
  // gets a suffix, so mixing it up with another column would be noticed.
  ItemPayload payload(text, text + "/stored", text, number);
  payload.source_url = text;
  payload.original_path = text;
  payload.category = text;
  payload.sha256 = text;
  payload.split_size_mb = number;
  payload.part_count = number;
  payload.status = text;
  const std::int64_t id = db.add_item(payload);
  db.add_parts(id, {{text, text, number}});

  const std::optional<ItemRow> row = db.get_item(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->name, text);
  EXPECT_EQ(row->source_url, text);
  EXPECT_EQ(row->original_path, text);
  EXPECT_EQ(row->stored_path, text + "/stored");
  EXPECT_EQ(row->storage_mode, text);
  EXPECT_EQ(row->category, text);
  EXPECT_EQ(row->sha256, text);
  EXPECT_EQ(row->file_size, number);
  EXPECT_EQ(row->split_size_mb, number);
  EXPECT_EQ(row->part_count, number);
  EXPECT_EQ(row->status, text);

  const std::vector<ListRow> listed = db.list_items();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, text);
  EXPECT_EQ(listed[0].source_url, text);
  EXPECT_EQ(listed[0].file_size, number);
  EXPECT_EQ(db.get_parts(id), (std::vector<PartRow>{{text, text, number}}));

  // The table names must still be exactly the original ones, which shows that text containing SQL
  // was stored as a value and not run.
  EXPECT_EQ(RawDb(path).rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (Rows{{"kestrum_boots"},
                  {"kestrum_checks"},
                  {"kestrum_checksum_files"},
                  {"kestrum_identity"},
                  {"kestrum_items"},
                  {"kestrum_media"},
                  {"kestrum_parts"},
                  {"kestrum_placements"},
                  {"kestrum_provenance"},
                  {"kestrum_verifications"},
                  {"kestrum_watch_items"},
                  {"kestrum_watch_pages"},
                  {"kestrum_watches"},
                  {"kestrum_writes"},
                  {"sqlite_sequence"}}));
}

// The numbers reach both ends of the 64-bit range, and 4294967295 does not fit into a signed
// 32-bit value. The text with a NUL is built with its length, 3 + 1 + 6 = 10 bytes, so that
// neither C++ nor the database layer may end it at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundTripTest,
    ::testing::Values(RoundTrip{"it's \"quoted\"", 0},
                      RoundTrip{"x'); DROP TABLE kestrum_items;--", -1},
                      RoundTrip{"Ünïcödé ✓ 日本語 🚀.iso", INT64_MAX},
                      RoundTrip{"https://h.example/a?b=1&c='2'#\"x\"", INT64_MIN},
                      RoundTrip{std::string("nul\0inside", 10), 4294967295}, RoundTrip{"", 1},
                      RoundTrip{std::string(100000, 'z'), 42}));

// --- Listing -------------------------------------------------------------

TEST_F(IndexTest, ListRowsCarryTheirNineFields) {
  KestrumDB db(path);
  db.add_item(full_payload("a.iso"));
  db.add_item(ItemPayload("b.iso", "/s/b.iso", "split", 9));
  const std::vector<ListRow> rows = db.list_items();
  ASSERT_EQ(rows.size(), 2u);

  // The later item is first in either case: if both inserts fall into one second the higher id
  // wins, and otherwise the newer time does.
  const ListRow& b = rows[0];
  EXPECT_EQ(b.id, 2);
  EXPECT_EQ(b.name, "b.iso");
  EXPECT_EQ(b.storage_mode, "split");
  EXPECT_EQ(b.category, std::nullopt);
  EXPECT_EQ(b.file_size, 9);
  EXPECT_EQ(b.sha256, std::nullopt);
  EXPECT_EQ(b.stored_path, "/s/b.iso");
  EXPECT_EQ(b.source_url, std::nullopt);
  EXPECT_EQ(b.updated_at, db.get_item(2)->updated_at);

  const ListRow& a = rows[1];
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.name, "a.iso");
  EXPECT_EQ(a.storage_mode, "direct");
  EXPECT_EQ(a.category, "general");
  EXPECT_EQ(a.file_size, 1234567);
  EXPECT_EQ(a.sha256, std::string(64, 'a'));
  EXPECT_EQ(a.stored_path, "/archive/isos/a.iso");
  EXPECT_EQ(a.source_url, "https://example.org/a.iso");
  EXPECT_EQ(a.updated_at, db.get_item(1)->updated_at);
}

TEST_F(IndexTest, ItemsAddedInOneSecondListLaterFirst) {
  // Starts just after a second begins; a very slow machine may still cross
  // into the next one, so try again on a fresh file a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A new file for each attempt makes the ids start at 1 again, which the comparison below
    // relies on.
    KestrumDB db(dir.file("attempt" + std::to_string(attempt) + ".sqlite"));
    wait_for_next_second();
    db.add_item(full_payload("first.iso"));
    db.add_item(full_payload("second.iso"));
    db.add_item(full_payload("third.iso"));
    // The times are taken in order, so when the first and third are equal the second is equal too,
    // and only the id can decide the order.
    if (db.get_item(1)->updated_at == db.get_item(3)->updated_at) {
      EXPECT_EQ(listed_ids(db), (std::vector<std::int64_t>{3, 2, 1}));
      return;
    }
  }
  FAIL() << "three inserts never fitted into one second";
}

TEST_F(IndexTest, ListOrdersByUpdateTimeThenIdDescending) {
  KestrumDB db(path);
  const std::vector<std::string> updated = {
      "2024-05-01T12:00:00Z", "2024-05-01T12:00:01Z", "2024-05-01T12:00:00Z",
      "2023-12-31T23:59:59Z", "2024-05-01T12:00:01Z",
  };
  RawDb raw(path);
  // add_item stamps the current time, so each row is given its test time afterwards. Ids 5 and 2
  // share the latest time, 3 and 1 the next, and 4 has the oldest, which gives 5, 2, 3, 1, 4.
  for (std::size_t i = 0; i < updated.size(); ++i) {
    const std::int64_t id = db.add_item(full_payload("i" + std::to_string(i)));
    raw.exec("UPDATE kestrum_items SET updated_at = '" + updated[i] +
             "' WHERE id = " + std::to_string(id));
  }
  EXPECT_EQ(listed_ids(db), (std::vector<std::int64_t>{5, 2, 3, 1, 4}));
}

// --- Parts ---------------------------------------------------------------

TEST_F(IndexTest, PartsShareOneTimestampAndKeepTheirOrder) {
  KestrumDB db(path);
  const std::int64_t other = db.add_item(full_payload("other.iso"));
  // This part takes id 1 in the parts table, so the parts of big.iso get 2 to 4. It also shows
  // that get_parts keeps the items apart.
  db.add_parts(other, {{"other.part001", "/o/1", 5}});
  const std::int64_t id = db.add_item(full_payload("big.iso"));
  // Not in name order, so that only the recording order can give this order.
  const std::vector<PartRecord> parts = {
      {"big.iso.part002", "/s/big/big.iso.part002", 300},
      {"big.iso.part000", "/s/big/big.iso.part000", 100},
      {"big.iso.part001", "/s/big/big.iso.part001", INT64_MAX},
  };
  db.add_parts(id, parts);

  EXPECT_EQ(db.get_parts(id), parts);
  EXPECT_EQ(db.get_parts(other), (std::vector<PartRow>{{"other.part001", "/o/1", 5}}));
  RawDb raw(path);
  const Rows rows = raw.rows(
      "SELECT id, kestrum_item_id, created_at FROM kestrum_parts WHERE kestrum_item_id = " +
      std::to_string(id) + " ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_EQ(row[1], std::to_string(id));
    // One time is used for the whole call, even if a second turns while the rows go in.
    EXPECT_EQ(row[2], rows[0][2]);
    EXPECT_TRUE(is_timestamp(row[2])) << row[2];
  }
  EXPECT_EQ(rows[0][0], "2");
  EXPECT_EQ(rows[2][0], "4");
}

TEST_F(IndexTest, PartsOfAnItemWithoutRowAreAccepted) {
  KestrumDB db(path);
  // The parts table declares a foreign key to the items, yet parts of item 42 go in without such
  // an item: SQLite enforces foreign keys only on connections that switch this on. Code that needs
  // the item to exist must check it itself.
  db.add_parts(42, {{"a", "/a", 1}, {"b", "/b", 2}});
  EXPECT_EQ(db.get_parts(42), (std::vector<PartRow>{{"a", "/a", 1}, {"b", "/b", 2}}));
  EXPECT_EQ(db.get_item(42), std::nullopt);
  EXPECT_TRUE(db.list_items().empty());
}

TEST_F(IndexTest, ItemStoredWholeHasNoParts) {
  KestrumDB db(path);
  const std::int64_t id = db.add_item(full_payload("whole.iso"));
  EXPECT_TRUE(db.get_parts(id).empty());
  // An unknown id gives an empty list as well, so get_parts cannot tell a whole item from a
  // missing one. Use get_item for that.
  EXPECT_TRUE(db.get_parts(999).empty());
}

TEST_F(IndexTest, EmptyPartListWritesNothing) {
  KestrumDB db(path);
  const std::int64_t id = db.add_item(full_payload("a.iso"));
  const std::string before = read_bytes(path);
  db.add_parts(id, {});
  // Unchanged bytes mean that no changed page was committed, since SQLite also updates a counter
  // in the file header when it writes.
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_TRUE(db.get_parts(id).empty());
}

TEST_F(IndexTest, ItemWithPartsIsRecordedTogether) {
  KestrumDB db(path);
  const std::vector<PartRecord> parts = {{"x.part000", "/x/0", 10}, {"x.part001", "/x/1", 4}};
  const std::int64_t id = db.add_item_with_parts(full_payload("x.iso"), parts);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(db.get_parts(id), parts);
  const std::optional<ItemRow> item = db.get_item(id);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->name, "x.iso");
  // DISTINCT leaves a single row when all parts have one time, and that time must be the item's
  // own.
  EXPECT_EQ(RawDb(path).rows("SELECT DISTINCT created_at FROM kestrum_parts"),
            (Rows{{item->created_at}}));

  const std::int64_t whole = db.add_item_with_parts(full_payload("y.iso"), {});
  EXPECT_EQ(whole, 2);
  EXPECT_TRUE(db.get_parts(whole).empty());
}

// A parts table created beforehand that makes the part inserts fail.
struct PartsFailure {
  const char* label;
  // SQL that creates the parts table with a rule the program's own table does not have.
  const char* parts_table;
  const char* message;
};

void PrintTo(const PartsFailure& value, std::ostream* out) {
  *out << value.label;
}

class PartsFailureTest : public IndexTest, public ::testing::WithParamInterface<PartsFailure> {};

TEST_P(PartsFailureTest, FailingPartLeavesNothingOfTheCall) {
  // Runs before KestrumDB opens the file. The table has all the columns the program needs, so
  // opening accepts it and leaves it in place with its extra rule.
  RawDb(path).exec(GetParam().parts_table);
  KestrumDB db(path);
  // The sizes 1 and 2 satisfy the rule and -3 breaks it, so two rows have already gone in when the
  // call fails and must be taken back.
  const std::vector<PartRecord> parts = {{"p0", "/p0", 1}, {"p1", "/p1", 2}, {"p2", "/p2", -3}};

  // Together: the item goes with its failed parts.
  const std::string before = read_bytes(path);
  EXPECT_EQ(error_of([&] { db.add_item_with_parts(full_payload("a.iso"), parts); }),
            GetParam().message);
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_TRUE(db.list_items().empty());

  // Apart: the item is committed on its own, its parts are all refused.
  const std::int64_t id = db.add_item(full_payload("b.iso"));
  // The id is 1 because the rolled back call above gave back the id it had taken.
  EXPECT_EQ(id, 1);
  EXPECT_EQ(error_of([&] { db.add_parts(id, parts); }), GetParam().message);
  EXPECT_EQ(listed_ids(db), (std::vector<std::int64_t>{1}));
  // Counts the rows directly, so a part left behind under another item id would show up too.
  EXPECT_EQ(RawDb(path).count("kestrum_parts"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartsFailureTest,
    ::testing::Values(
        // Only the third row breaks the rule, after two rows went in.
        PartsFailure{"ThirdRowRefused",
                     "CREATE TABLE kestrum_parts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "kestrum_item_id INTEGER NOT NULL, part_name TEXT NOT NULL, "
                     "part_path TEXT NOT NULL, part_size INTEGER NOT NULL CHECK (part_size >= 0), "
                     "created_at TEXT NOT NULL)",
                     "CHECK constraint failed: part_size >= 0"}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Status --------------------------------------------------------------

TEST_F(IndexTest, UpdateStatusRefreshesUpdateTimeAndReordersList) {
  KestrumDB db(path);
  db.add_item(full_payload("a.iso"));
  db.add_item(full_payload("b.iso"));
  const ItemRow a_before = *db.get_item(1);
  const ItemRow b_before = *db.get_item(2);
  // Without this wait the update could fall into the same second as the insert, and neither the
  // later time nor the new order would be certain.
  wait_for_next_second();

  db.update_status(1, "verified");

  const ItemRow a = *db.get_item(1);
  EXPECT_EQ(a.status, "verified");
  EXPECT_EQ(a.created_at, a_before.created_at);
  EXPECT_GT(a.updated_at, a_before.updated_at);
  EXPECT_TRUE(is_timestamp(a.updated_at)) << a.updated_at;
  EXPECT_EQ(a.name, a_before.name);
  EXPECT_EQ(a.sha256, a_before.sha256);
  const ItemRow b = *db.get_item(2);
  EXPECT_EQ(b.status, "stored");
  EXPECT_EQ(b.updated_at, b_before.updated_at);
  // Before the update the list was 2, 1. The refreshed time moves item 1 to the front, while item
  // 2 keeps its own time.
  EXPECT_EQ(listed_ids(db), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(IndexTest, UpdateStatusOfUnknownIdChangesNothing) {
  KestrumDB db(path);
  db.add_item(full_payload("a.iso"));
  const std::string before = read_bytes(path);
  // An id without a row is not an error: the update matches nothing, and nothing is written.
  db.update_status(7, "verified");
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(db.get_item(1)->status, "stored");
}

// --- Locking and failed writes ---------------------------------------------

TEST_F(IndexTest, LockHeldPastTheTimeoutFailsTheWriteAndLeavesTheFile) {
  KestrumDB db(path);
  db.add_item(full_payload("a.iso"));
  const std::string before = read_bytes(path);

  RawDb holder(path);
  // IMMEDIATE takes the write lock but still lets others read. The inserted row stays in the
  // holder's memory until it commits, so the file does not change meanwhile.
  holder.exec("BEGIN IMMEDIATE");
  holder.exec(
      "INSERT INTO kestrum_items (name, stored_path, storage_mode, file_size, created_at, "
      "updated_at) VALUES ('held', '/h', 'direct', 1, 't', 't')");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { db.add_item(full_payload("b.iso")); }), "database is locked");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The write has to keep trying for about five seconds before it gives up; 4900 ms leaves some
  // room for timer rounding. The upper bound catches a wait that does not end by itself.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(30));

  // A reader is not held up by a writer that has not started committing.
  EXPECT_EQ(listed_ids(db), (std::vector<std::int64_t>{1}));

  EXPECT_EQ(read_bytes(path), before);
  holder.exec("ROLLBACK");
  // Rolling back must leave the file as it was, and the list read next has neither 'held' nor
  // b.iso.
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(listed_ids(db), (std::vector<std::int64_t>{1}));
}

// An exclusive lock that another connection gives up after a second.
class ShortLockTest : public IndexTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShortLockTest, OperationWaitsForTheLockAndSucceeds) {
  // True runs the test with a write and false with a read, since an exclusive lock holds up both.
  const bool writes = GetParam();
  KestrumDB db(path);
  db.add_item(full_payload("a.iso"));

  RawDb holder(path);
  holder.exec("BEGIN EXCLUSIVE");
  // The held row becomes item 2. Its zero time is older than any real one, so it sorts to the end
  // of the list whatever the clock says.
  holder.exec(
      "INSERT INTO kestrum_items (name, stored_path, storage_mode, file_size, created_at, "
      "updated_at) VALUES ('held', '/h', 'direct', 1, '0000-00-00T00:00:00Z', "
      "'0000-00-00T00:00:00Z')");
  // While this thread runs, the holder connection belongs to it alone. The main thread does not
  // touch it again before the join.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    holder.exec("COMMIT");
  });

  const auto start = std::chrono::steady_clock::now();
  std::string message = error_of([&] {
    if (writes) {
      // The id is 3 because the held row took 2, which shows that the write went in after the
      // other commit and not before it.
      EXPECT_EQ(db.add_item(full_payload("b.iso")), 3);
    } else {
      EXPECT_EQ(listed_ids(db), (std::vector<std::int64_t>{1, 2}));
    }
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  releaser.join();

  EXPECT_EQ(message, "no error");
  // The lock is held for 1000 ms; 900 allows for the time between starting the thread and reading
  // the clock.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  // A new item has the latest time, so the write case lists 3, 1, 2. The read case adds nothing
  // and keeps 1, 2.
  const std::vector<std::int64_t> expected =
      writes ? std::vector<std::int64_t>{3, 1, 2} : std::vector<std::int64_t>{1, 2};
  EXPECT_EQ(listed_ids(db), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortLockTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Write" : "Read"; });

TEST_F(IndexTest, WriteFailureAtCommitRollsBack) {
  KestrumDB db(path);
  db.add_item(full_payload("a.iso"));
  const std::string before = read_bytes(path);

  // A child process whose files may not grow past the current database size
  // records many large parts: the commit cannot write them.
  int channel[2];
  // The pipe carries the error message back, because the child has its own copy of memory and a
  // string set there would not reach the parent.
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    // By default this signal ends a process that writes past its file size limit. When it is
    // ignored the write fails with an error instead, which SQLite can report and roll back.
    signal(SIGXFSZ, SIG_IGN);
    // The file may grow by 4096 bytes, while the 200 paths of 2000 characters need about 400000,
    // so the commit has to fail part of the way.
    const rlim_t limit = before.size() + 4096;
    const rlimit rl{limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    std::vector<PartRecord> parts;
    for (int i = 0; i < 200; ++i) {
      parts.push_back({"part" + std::to_string(i), std::string(2000, 'p'), i});
    }
    const std::string message = error_of([&] { db.add_parts(1, parts); });
    (void)!write(channel[1], message.data(), message.size());
    // _exit skips destructors and exit handlers, so the child neither removes the scratch folder
    // nor goes on to run the remaining tests.
    _exit(0);
  }
  // The parent must close its own copy of the write end. Otherwise the read loop would never see
  // the end of the data and would wait for ever.
  close(channel[1]);
  std::string message;
  char buffer[256];
  ssize_t n;
  // A pipe may deliver the message in pieces, so reading goes on until it returns 0, when the
  // child has closed its end, or a negative value on an error.
  while ((n = read(channel[0], buffer, sizeof buffer)) > 0) {
    message.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal, which would make the collected message
  // meaningless.
  ASSERT_TRUE(WIFEXITED(status));

  // Which of the two messages appears depends on how SQLite classes the failed write, so both are
  // accepted.
  EXPECT_TRUE(message == "disk I/O error" || message == "database or disk is full") << message;
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  EXPECT_TRUE(db.get_parts(1).empty());
  // A new connection checks the structure of the whole file, beyond the bytes compared above.
  EXPECT_EQ(RawDb(path).rows("PRAGMA integrity_check"), (Rows{{"ok"}}));
}

// --- Several threads ---------------------------------------------------------

TEST_F(IndexTest, ReadersNeverSeeAnItemWithoutItsParts) {
  // One object is used by both threads without a lock in the test, and it is const because the
  // calls made here, adding included, are const members.
  const KestrumDB db(path);
  constexpr int kItems = 40;
  std::atomic<bool> done{false};
  std::string writer_error;

  std::thread writer([&] {
    // An exception that leaves a thread function ends the whole program. Catching it here turns a
    // failed write into text, which is read only after the join.
    writer_error = error_of([&] {
      for (int i = 0; i < kItems; ++i) {
        db.add_item_with_parts(full_payload("i" + std::to_string(i)),
                               {{"p0", "/p0", 1}, {"p1", "/p1", 2}, {"p2", "/p2", 3}});
      }
    });
    // Set after a failed write as well, since error_of returns normally for a KestrumError.
    // Otherwise the reader would loop without end.
    done = true;
  });

  std::size_t incomplete = 0;
  std::size_t seen = 0;
  const std::string reader_error = error_of([&] {
    while (!done) {
      for (const ListRow& row : db.list_items()) {
        ++seen;
        // The list and the parts are read in separate calls, so the item must never become visible
        // before its parts. As nothing is removed here, a count other than 3 can only mean a
        // half-recorded item.
        if (db.get_parts(row.id).size() != 3) {
          ++incomplete;
        }
      }
    }
  });
  writer.join();

  EXPECT_EQ(writer_error, "no error");
  EXPECT_EQ(reader_error, "no error");
  // The number of rows seen shows how much the reader really observed; if the writer finished
  // first, it may be small.
  EXPECT_EQ(incomplete, 0u) << "of " << seen << " rows seen";
  EXPECT_EQ(db.list_items().size(), static_cast<std::size_t>(kItems));
}

}  // namespace
}  // namespace kestrum
