// Two processes working on one archive at once: each one's staging copy,
// stored file, split container and checksum file is its own, so both items
// come out whole and recorded, whatever the other process does meanwhile.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/child_report.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shared_helpers.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::sha256_of;

// Two different images of one name, served over HTTP as well.
class ConcurrencyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(::mkdir((dir / "src/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "src/b").c_str(), 0755), 0);
    for (const auto& [folder, content] : images)
      write_file(dir / ("src/" + folder + "/x.iso"), content);
    server.Get(
        R"(/(a|b)/x\.iso)", [this](const httplib::Request& request, httplib::Response& response) {
          response.set_content(images.at(request.matches[1].str()), "application/octet-stream");
        });
    server.start();
  }

 public:
  // Checks that every checksum file in meta passes `sha256sum -c` next to the
  // image of exactly one item (rebuilt under the item's name), and that every
  // item has one.
  void expect_checksum_files_pass() {
    std::map<std::string, std::int64_t> by_digest;
    for (const ListRow& row : db->list_items())
      by_digest[item(row.id).sha256.value_or("")] = row.id;
    const std::set<std::string> files = listing(paths->meta);
    EXPECT_EQ(files.size(), by_digest.size());
    for (const std::string& file : files) {
      const std::string line = read_file(paths->meta + "/" + file);
      const auto found = by_digest.find(line.substr(0, 64));
      ASSERT_NE(found, by_digest.end()) << file << " names no item: " << line;
      const std::string out = dir / ("check-" + file);
      engine().rebuild_item(found->second, out);
      const auto [status, output] = run_command("cd " + shell_quote(out) + " && sha256sum -c " +
                                                shell_quote(paths->meta + "/" + file));
      EXPECT_EQ(status, 0) << file << ": " << output;
      by_digest.erase(found);
    }
  }

  const std::map<std::string, std::string> images = {{"a", pattern_bytes(3 * MiB + 11, 1)},
                                                     {"b", pattern_bytes(2 * MiB + 7, 2)}};
  quillfen_test::LoopbackServer server;
};

struct OverlapCase {
  const char* label;
  Phase pause;  // where the first process stops while the second runs
  // The engine_child arguments that store image `which` ("a" or "b"), up to
  // the pause phase.
  std::function<std::vector<std::string>(ConcurrencyTest&, const std::string& which)> store;
  // The stored paths, relative to the root: the second's, then the first's.
  std::vector<std::string> stored;
};

void PrintTo(const OverlapCase& c, std::ostream* out) {
  *out << c.label;
}

class OverlapTest : public ConcurrencyTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlapTest, TwoProcessesStoringOneNameBothSucceedUnderTheirOwnNames) {
  const OverlapCase& c = GetParam();
  // The first stops half-way through writing its image; the second does all
  // its work meanwhile; then the first goes on. Both are programs of their
  // own: this process runs the server's thread.
  std::vector<std::string> paused = c.store(*this, "a");
  paused.emplace_back(phase_name(c.pause));
  ChildRun first(paused);
  ASSERT_TRUE(first.wait_until_paused()) << first.finish();
  const std::string second = ChildRun(c.store(*this, "b")).finish();
  first.resume();
  const std::string first_id = first.finish();

  // The second finished first.
  ASSERT_EQ(second, "1");
  ASSERT_EQ(first_id, "2");
  std::vector<std::string> stored;
  for (const auto& [id, which] : std::map<std::int64_t, std::string>{{2, "a"}, {1, "b"}}) {
    SCOPED_TRACE(which);
    const ItemRow row = item(id);
    EXPECT_EQ(row.name, "x.iso");
    EXPECT_EQ(row.sha256, sha256_of(images.at(which)));
    EXPECT_TRUE(engine().verify_item(id).match);
    EXPECT_EQ(read_file(engine().rebuild_item(id, dir / ("out-" + which))), images.at(which));
    stored.push_back(row.stored_path.substr(root.size() + 1));
  }
  EXPECT_EQ(stored, c.stored);
  expect_checksum_files_pass();
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
}

// The engine_child arguments that ingest image `which`, split when it has
// more than `threshold` bytes.
auto ingest_args(std::int64_t threshold) {
  return [threshold](ConcurrencyTest& t, const std::string& which) {
    return std::vector<std::string>{"ingest", t.root, t.dir / ("src/" + which + "/x.iso"),
                                    std::to_string(threshold)};
  };
}

INSTANTIATE_TEST_SUITE_P(
    Operations, OverlapTest,
    ::testing::Values(OverlapCase{"Ingest",
                                  Phase::copying,
                                  ingest_args(FAT32_LIMIT),
                                  {"isos/x.iso", "isos/x_1.iso"}},
                      OverlapCase{"SplitIngest",
                                  Phase::splitting,
                                  ingest_args(MiB),
                                  {"shards/x_1/x.manifest.txt", "shards/x/x.manifest.txt"}},
                      OverlapCase{"Download",
                                  Phase::downloading,
                                  [](ConcurrencyTest& t, const std::string& which) {
                                    return std::vector<std::string>{
                                        "download", t.root, t.server.url("/" + which + "/x.iso")};
                                  },
                                  {"isos/x.iso", "isos/x_1.iso"}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestrum::engine_test
