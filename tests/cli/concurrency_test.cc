// Several kestrum processes on one archive at once: ingests of one name
// running side by side while readers list the index lose nothing, and two
// imports of one folder store each image once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/sha256.h"
#include "tests/cli/kestrum_process.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/index_lock.h"
#include "tests/support/shared_helpers.h"

namespace kestrum::cli_test {
namespace {

using engine_test::listing;
using engine_test::MiB;
using engine_test::pattern_bytes;
using engine_test::read_file;
using engine_test::run_command;
using engine_test::shell_quote;
using quillfen_test::TempDir;
using quillfen_test::write_file;

using quillfen_test::sha256_of;

std::size_t line_count(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text)
    lines += c == '\n' ? 1 : 0;
  return lines;
}

class KestrumConcurrencyTest : public ::testing::Test {
 protected:
  // A scratch folder of its own for each process's output.
  std::string scratch(const std::string& name) {
    const std::string path = dir / ("scratch-" + name);
    ::mkdir(path.c_str(), 0755);
    return path;
  }

  std::unique_ptr<KestrumProcess> start(const std::string& label, std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return std::make_unique<KestrumProcess>(args, scratch(label));
  }

  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return run_kestrum(args, scratch("main"));
  }

  TempDir dir;
  const std::string root = dir / "root";
};

TEST_F(KestrumConcurrencyTest, TwoSameNameIngestsAtOnceBothSucceedWhileReadersList) {
  ASSERT_EQ(kestrum({"init"}).status, 0);
  ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);

  std::map<std::string, std::string> expected;  // digest -> image
  std::size_t lists = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string a = pattern_bytes(MiB + 4096 * round, 2 * round + 1);
    const std::string b = pattern_bytes(2 * MiB - 4096 * round, 2 * round + 2);
    write_file(dir / "a/x.iso", a);
    write_file(dir / "b/x.iso", b);
    expected[sha256_of(a)] = a;
    expected[sha256_of(b)] = b;

    auto first = start("a", {"ingest", dir / "a/x.iso"});
    auto second = start("b", {"ingest", dir / "b/x.iso"});
    // A reader lists the index while both run; every listing succeeds and
    // never shows fewer items than the one before.
    std::size_t seen = 0;
    while (first->running() || second->running()) {
      const KestrumRun list = kestrum({"list"});
      ASSERT_EQ(list.status, 0) << list.err;
      EXPECT_GE(line_count(list.out), seen);
      seen = line_count(list.out);
      ++lists;
    }
    const KestrumRun one = first->wait();
    const KestrumRun two = second->wait();
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(two.status, 0) << two.err;
  }
  EXPECT_GT(lists, 0u);

  // Twenty items, each under a name of its own, each verifying against the
  // digest of its own image.
  const KestrumDB db(root + "/kestrum.sqlite");
  const std::vector<ListRow> rows = db.list_items();
  ASSERT_EQ(rows.size(), 20u);
  std::set<std::string> stored;
  std::map<std::string, std::int64_t> by_digest;
  for (const ListRow& row : rows) {
    stored.insert(row.stored_path);
    const auto item = db.get_item(row.id);
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(expected.count(item->sha256.value_or(""))) << row.stored_path;
    by_digest[*item->sha256] = row.id;
    const KestrumRun verify = kestrum({"verify", std::to_string(row.id)});
    EXPECT_EQ(verify.out, "PASS " + *item->sha256 + "\n") << row.stored_path;
  }
  EXPECT_EQ(stored.size(), 20u);
  EXPECT_EQ(by_digest.size(), 20u);
  EXPECT_EQ(listing(root + "/isos").size(), 20u);
  EXPECT_EQ(listing(root + "/tmp"), std::set<std::string>{});

  // Every checksum file passes `sha256sum -c` beside its item's rebuilt
  // image, and every item has one.
  const std::set<std::string> checksums = listing(root + "/meta");
  EXPECT_EQ(checksums.size(), 20u);
  for (const std::string& file : checksums) {
    const std::string path = root + "/meta/" + file;
    const auto found = by_digest.find(read_file(path).substr(0, 64));
    ASSERT_NE(found, by_digest.end()) << file;
    const std::string out = dir / ("rebuilt-" + file);
    ASSERT_EQ(kestrum({"rebuild", std::to_string(found->second), out}).status, 0);
    const auto [status, output] =
        run_command("cd " + shell_quote(out) + " && sha256sum -c " + shell_quote(path));
    EXPECT_EQ(status, 0) << file << ": " << output;
    by_digest.erase(found);
  }
}

TEST_F(KestrumConcurrencyTest, TwoImportsOfOneFolderAtOnceStoreEachImageOnce) {
  ASSERT_EQ(kestrum({"init"}).status, 0);
  const std::string in = dir / "in";
  ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
  const std::vector<std::string> names = {"a.iso", "b.iso", "c.iso", "d.iso"};
  std::set<std::string> digests;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string image = pattern_bytes(200000 + 1000 * i, static_cast<std::uint32_t>(i + 7));
    write_file(in + "/" + names[i], image);
    digests.insert(sha256_of(image));
  }
  // Both imports find the index without the first image, store it and then
  // wait for the index to record it: the same content reaches the record
  // twice.
  std::optional<quillfen_test::IndexLock> lock(std::in_place, root + "/kestrum.sqlite");
  auto first = start("first", {"import", in});
  auto second = start("second", {"import", in});
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (listing(root + "/isos").size() < 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(listing(root + "/isos"), (std::set<std::string>{"a.iso", "a_1.iso"}));
  lock.reset();
  const KestrumRun one = first->wait();
  const KestrumRun two = second->wait();
  ASSERT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(two.status, 0) << two.err;

  // Every file once ingested, once skipped, and each image stored once.
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string path = in + "/" + names[i];
    const std::string both = one.out + two.out;
    EXPECT_EQ(both.find("Ingested " + path + " as item "),
              both.rfind("Ingested " + path + " as item "))
        << both;
    EXPECT_NE(both.find("Ingested " + path + " as item "), std::string::npos) << both;
    EXPECT_NE(both.find("Skipped " + path + ": same content as item "), std::string::npos) << both;
  }
  const std::string summary = "4 files: ";
  for (const KestrumRun* run : {&one, &two})
    EXPECT_NE(run->out.find(summary), std::string::npos) << run->out;
  const KestrumDB db(root + "/kestrum.sqlite");
  std::set<std::string> recorded;
  for (const ListRow& row : db.list_items())
    recorded.insert(row.sha256.value_or(""));
  EXPECT_EQ(db.list_items().size(), names.size());
  EXPECT_EQ(recorded, digests);
  EXPECT_EQ(listing(root + "/isos").size(), names.size());
  EXPECT_EQ(listing(root + "/meta").size(), names.size());
  EXPECT_EQ(listing(root + "/tmp"), std::set<std::string>{});
  const KestrumRun check = kestrum({"check"});
  EXPECT_EQ(check.status, 0) << check.out;
}

}  // namespace
}  // namespace kestrum::cli_test
