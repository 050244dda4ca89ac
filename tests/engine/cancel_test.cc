// Long operations stopped through their cancellation token, and downloads
// that resume where an earlier one stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/engine_records.h"
#include "engine/fetching/partial_download.h"
#include "engine/storing/interrupted_work.h"
#include "tests/engine/child_report.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/faulty_file_ops.h"
#include "tests/support/image_server.h"
#include "tests/support/shared_helpers.h"

namespace kestrum::engine_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using quillfen_test::sha256_of;

// The archive as a text: every entry below the root with the size of each
// file (the activity log left out), and every index row with its parts.
std::string archive_state(const std::string& root, const KestrumDB& db) {
  std::vector<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    if (path.ends_with("/logs/kestrum.log"))
      continue;
    lines.push_back(entry.is_regular_file() ? path + " " + std::to_string(entry.file_size())
                                            : path + "/");
  }
  for (const ListRow& row : db.list_items()) {
    lines.push_back("item " + std::to_string(row.id) + " " + row.name + " " + row.stored_path);
    for (const PartRow& part : db.get_parts(row.id))
      lines.push_back("  part " + part.part_path);
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

class CancelTest : public EngineTest {
 public:
  // Runs `operation` with a token that `stop_at` requests (by calling
  // `request`) once the progress has reached `stop_at` bytes; expects it to
  // throw KestrumCancelled and returns the time from the request to the end.
  Clock::duration cancelled_after(
      const std::function<void(const ProgressFn&, const CancelToken&)>& operation,
      std::int64_t stop_at, void (CancelSource::*request)() = &CancelSource::cancel) {
    CancelSource source;
    std::optional<Clock::time_point> requested;
    const ProgressFn progress = [&](const Progress& p) {
      if (!requested && p.done >= stop_at) {
        requested = Clock::now();
        (source.*request)();
      }
    };
    EXPECT_THROW(operation(progress, source.token()), KestrumCancelled);
    EXPECT_TRUE(requested) << "the operation never reached " << stop_at << " bytes";
    return requested ? Clock::now() - *requested : Clock::duration::max();
  }

  static std::string partial_names(const std::string& tmp) {
    std::string names;
    for (const std::string& name : listing(tmp))
      names += name.substr(name.find('.')) + " ";
    return names;
  }
};

TEST_F(CancelTest, EachLongOperationStopsWithinASecondAndLeavesTheArchiveAsItWas) {
  // A whole item and a split item to rebuild and verify.
  KestrumArchive store = engine(3 * MiB);
  const std::int64_t whole = store.ingest_file(source("whole.iso", pattern_bytes(8 * MiB, 1)));
  const std::int64_t split =
      store.ingest_file(source("split.iso", pattern_bytes(8 * MiB + 3, 2)), std::nullopt, 1);
  quillfen_test::ImageServer server(pattern_bytes(8 * MiB, 3));
  const std::string new_whole = source("new.iso", pattern_bytes(8 * MiB, 4));
  const std::string new_split = source("newsplit.iso", pattern_bytes(8 * MiB, 5));
  const std::string out = dir / "out";

  struct Case {
    const char* name;
    std::function<void(const ProgressFn&, const CancelToken&)> operation;
  };
  const std::vector<Case> cases = {
      {"ingest, whole",
       [&](auto& p, auto& s) { store.ingest_file(new_whole, std::nullopt, 1, p, {}, s); }},
      {"ingest, split",
       [&](auto& p, auto& s) { store.ingest_file(new_split, std::nullopt, 1, p, {}, s); }},
      {"download", [&](auto& p, auto& s) { store.download_and_ingest(server.url(), 1, p, {}, s); }},
      {"rebuild, whole", [&](auto& p, auto& s) { store.rebuild_item(whole, out, p, s); }},
      {"rebuild, split", [&](auto& p, auto& s) { store.rebuild_item(split, out, p, s); }},
      {"verify, whole", [&](auto& p, auto& s) { store.verify_item(whole, p, s); }},
      {"verify, split", [&](auto& p, auto& s) { store.verify_item(split, p, s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(out);
    const std::string before = archive_state(root, *db) + archive_state(out, *db);
    const auto took = cancelled_after(c.operation, 2 * MiB);
    const auto took_us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // Kept in the test report (--gtest_output) as the time from request to stop.
    RecordProperty(std::string("stop_us ") + c.name, std::to_string(took_us));
    EXPECT_LT(took, 1s) << took_us << " us";
    EXPECT_EQ(archive_state(root, *db) + archive_state(out, *db), before);
  }
  // The sources are untouched.
  EXPECT_EQ(read_file(new_whole), pattern_bytes(8 * MiB, 4));
}

TEST_F(CancelTest, ACancelledDownloadKeepsNothingAQuitOneResumesWithTheSameResult) {
  const std::string body = pattern_bytes(6 * MiB, 7);
  quillfen_test::ImageServer server(body);
  server.stall_at = 3 * MiB;
  KestrumArchive store = engine();
  const auto download = [&](auto& p, auto& s) {
    store.download_and_ingest(server.url(), 1, p, {}, s);
  };

  // An explicit cancel removes the partial body.
  const std::string empty = archive_state(root, *db);
  EXPECT_LT(cancelled_after(download, 3 * MiB), 1s);
  EXPECT_EQ(archive_state(root, *db), empty);

  // Stopped for quitting, the body so far and its record stay in tmp.
  EXPECT_LT(cancelled_after(download, 3 * MiB, &CancelSource::quit), 1s);
  EXPECT_EQ(partial_names(paths->tmp), ".partial .record ");
  EXPECT_TRUE(db->list_items().empty());
  EXPECT_TRUE(listing(paths->isos).empty());

  server.stall_at = 0;
  messages.clear();
  const std::int64_t id = store.download_and_ingest(server.url());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "");
  // The resume asks again for the last MiB it keeps, to compare it.
  EXPECT_EQ(requests[2].range, "bytes=" + std::to_string(2 * MiB) + "-");
  EXPECT_EQ(requests[2].if_range, "\"v1\"");
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Downloading " + server.url(),
                          "Resuming download at " + human_bytes(3 * MiB),
                          "Ingesting image.iso (" + human_bytes(6 * MiB) + ")",
                          "Stored image.iso as direct",
                      }));
  EXPECT_EQ(item(id).sha256, sha256_of(body));
  EXPECT_EQ(read_file(item(id).stored_path), body);
  EXPECT_EQ(item(id).original_path, paths->tmp + "/image.iso");
  EXPECT_TRUE(listing(paths->tmp).empty());
}

// A body announced above the threshold goes into parts as it arrives; when it
// stops early, the parts stay in their container, which the record names, and
// a later download resumes by appending to the last part.
TEST_F(CancelTest, ASplitDownloadCancelledKeepsNothingQuitOneResumesInItsParts) {
  const std::string body = pattern_bytes(6 * MiB + 5, 11);
  quillfen_test::ImageServer server(body);
  server.stall_at = 3 * MiB + 7;
  KestrumArchive store = engine(MiB);
  const auto download = [&](auto& p, auto& s) {
    store.download_and_ingest(server.url(), 1, p, {}, s);
  };

  const std::string empty = archive_state(root, *db);
  EXPECT_LT(cancelled_after(download, 3 * MiB + 7), 1s);
  EXPECT_EQ(archive_state(root, *db), empty);

  EXPECT_LT(cancelled_after(download, 3 * MiB + 7, &CancelSource::quit), 1s);
  EXPECT_EQ(partial_names(paths->tmp), ".partial .record ");
  const std::string stem = paths->tmp + "/" + partial_download_stem(server.url());
  EXPECT_EQ(read_file(stem + ".partial"), "");
  const std::vector<std::string> containers = files_in(paths->shards);
  ASSERT_EQ(containers.size(), 1u);
  const std::string container = paths->shards + "/" + containers[0];
  EXPECT_NE(read_file(stem + ".record").find("\ncontainer=" + container + "\n"), std::string::npos);
  std::string kept;
  for (const char* part : {"image.part001", "image.part002", "image.part003", "image.part004"})
    kept += read_file(container + "/" + part);
  EXPECT_EQ(kept, body.substr(0, 3 * MiB + 7));
  struct stat first_part {};
  ASSERT_EQ(::stat((container + "/image.part001").c_str(), &first_part), 0);
  // No sweep of what killed processes left takes the kept container.
  clear_interrupted_work(*paths, *db);
  EXPECT_EQ(files_in(paths->shards), containers);
  EXPECT_TRUE(db->list_items().empty());

  // The kept bytes are only read, to hash them; the rest is appended to the
  // last part as it arrives, and nothing is flushed in tmp on the way.
  server.stall_at = 0;
  messages.clear();
  auto no_flush_in_tmp = std::make_shared<FaultyFileOps>();
  no_flush_in_tmp->failing_sync = paths->tmp;
  const std::int64_t id = engine(MiB, no_flush_in_tmp).download_and_ingest(server.url(), 1);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].range, "bytes=" + std::to_string(2 * MiB + 7) + "-");
  EXPECT_EQ(requests[2].if_range, "\"v1\"");
  EXPECT_EQ(messages[1], "Resuming download at " + human_bytes(3 * MiB + 7));
  EXPECT_EQ(item(id).storage_mode, "split");
  EXPECT_EQ(item(id).sha256, sha256_of(body));
  EXPECT_EQ(parent_path(item(id).stored_path), container);
  struct stat first_after {};
  ASSERT_EQ(::stat((container + "/image.part001").c_str(), &first_after), 0);
  EXPECT_EQ(first_after.st_ino, first_part.st_ino) << "the kept part was written anew";
  std::string joined;
  std::vector<std::int64_t> sizes;
  for (const PartRow& part : db->get_parts(id)) {
    joined += read_file(part.part_path);
    sizes.push_back(part.part_size);
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{MiB, MiB, MiB, MiB, MiB, MiB, 5}));
  EXPECT_EQ(joined, body);
  EXPECT_EQ(files_in(container).size(), 8u) << "seven parts and the manifest, no mark";
  EXPECT_TRUE(store.verify_item(id).match);
  EXPECT_TRUE(listing(paths->tmp).empty());
}

// A process killed while it cuts a body into parts leaves them in their
// container, which the record names from the body's start: the next download
// continues the last part.
TEST_F(CancelTest, ASplitDownloadKilledHalfWayResumesInItsParts) {
  const std::string body = pattern_bytes(6 * MiB + 5, 13);
  const std::int64_t held = 3 * MiB + 7;
  quillfen_test::ImageServer server(body);
  server.stall_at = static_cast<std::size_t>(held);
  std::string container;
  const auto in_parts = [&] {
    std::int64_t bytes = 0;
    for (const std::string& name : files_in(paths->shards)) {
      container = paths->shards + "/" + name;
      for (const std::string& part : files_in(container))
        if (part.find(".part") != std::string::npos)
          bytes += static_cast<std::int64_t>(std::filesystem::file_size(container + "/" + part));
    }
    return bytes;
  };
  {
    ChildRun child(std::vector<std::string>{"download-split", root, server.url()});
    // A stalled sender's bytes reach the parts without waiting for a full block.
    const auto started = Clock::now();
    while (in_parts() < held && Clock::now() - started < 20s)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(in_parts(), held);
  }  // killed here
  EXPECT_EQ(partial_names(paths->tmp), ".partial .record ");
  clear_interrupted_work(*paths, *db);
  ASSERT_EQ(in_parts(), held) << "the sweep took the kept container";

  server.stall_at = 0;
  messages.clear();
  const std::int64_t id = engine(MiB).download_and_ingest(server.url(), 1);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(held - MiB) + "-");
  EXPECT_EQ(messages[1], "Resuming download at " + human_bytes(held));
  EXPECT_EQ(item(id).sha256, sha256_of(body));
  EXPECT_EQ(parent_path(item(id).stored_path), container);
  EXPECT_TRUE(engine(MiB).verify_item(id).match);
  EXPECT_TRUE(listing(paths->tmp).empty());
}

// A split body kept in its parts starts over in a new container when the
// server no longer continues it: a 200 answer to the range, a changed file
// (another validator, so If-Range brings it whole), or the same validator
// over other bytes (the overlap differs from the last part's tail).
TEST_F(CancelTest, AKeptSplitBodyStartsOverWhenTheServerDoesNotContinueIt) {
  struct Case {
    const char* name;
    std::function<void(quillfen_test::ImageServer&, std::string&)> change;
    std::size_t requests;  // the quit download's, the resume's and any after it
  };
  const std::vector<Case> cases = {
      {"200 instead of 206", [](auto& server, auto&) { server.honour_ranges = false; }, 2},
      {"another validator",
       [](auto& server, std::string& now) {
         now = pattern_bytes(5 * MiB + 3, 21);
         server.replace(now, "\"v2\"");
       },
       2},
      {"same validator, other overlap",
       [](auto& server, std::string& now) {
         now[3 * MiB] = static_cast<char>(now[3 * MiB] ^ 1);
         server.replace(now, "\"v1\"");
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string now = pattern_bytes(6 * MiB + 5, 12);
    quillfen_test::ImageServer server(now);
    server.stall_at = 3 * MiB + 7;
    KestrumArchive store = engine(MiB);
    EXPECT_LT(cancelled_after(
                  [&](auto& p, auto& s) { store.download_and_ingest(server.url(), 1, p, {}, s); },
                  3 * MiB + 7, &CancelSource::quit),
              1s);
    const std::vector<std::string> kept = files_in(paths->shards);
    ASSERT_EQ(kept.size(), 1u);

    c.change(server, now);
    server.stall_at = 0;
    messages.clear();
    const std::int64_t id = store.download_and_ingest(server.url(), 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(2 * MiB + 7) + "-");
    // The overlap that differs is found on the resumed answer: the body is
    // asked for again, whole.
    EXPECT_EQ(requests.back().range, c.requests == 3 ? "" : requests[1].range);
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "The server's file changed since the download began; downloading "
                         "again from the start"),
              c.requests == 3 ? 1 : 0);
    EXPECT_EQ(item(id).sha256, sha256_of(now));
    std::string joined;
    for (const PartRow& part : db->get_parts(id))
      joined += read_file(part.part_path);
    EXPECT_TRUE(joined == now);
    // Only the item's container is left, whichever name it has.
    EXPECT_EQ(files_in(paths->shards).size(), 1u);
    EXPECT_EQ(files_in(paths->shards)[0] + "/" + final_component(item(id).stored_path),
              item(id).stored_path.substr(paths->shards.size() + 1));
    EXPECT_TRUE(listing(paths->tmp).empty());
    store.remove_item(id);
  }
}

TEST_F(CancelTest, AChangedFileOrAServerWithoutRangesStartsOverFromZero) {
  struct Case {
    const char* name;
    bool change_upstream;
  };
  for (const Case& c : {Case{"changed upstream", true}, Case{"ranges ignored", false}}) {
    SCOPED_TRACE(c.name);
    const std::string first = pattern_bytes(4 * MiB, 8);
    quillfen_test::ImageServer server(first);
    server.stall_at = 2 * MiB;
    KestrumArchive store = engine();
    EXPECT_LT(cancelled_after(
                  [&](auto& p, auto& s) { store.download_and_ingest(server.url(), 1, p, {}, s); },
                  2 * MiB, &CancelSource::quit),
              1s);
    ASSERT_EQ(partial_names(paths->tmp), ".partial .record ");

    std::string now = first;
    if (c.change_upstream) {
      now = pattern_bytes(4 * MiB + 9, 9);
      server.replace(now, "\"v2\"");
    } else {
      server.honour_ranges = false;
    }
    server.stall_at = 0;
    const std::int64_t id = store.download_and_ingest(server.url());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(1 * MiB) + "-");
    EXPECT_EQ(item(id).sha256, sha256_of(now));
    EXPECT_EQ(item(id).file_size, static_cast<std::int64_t>(now.size()));
    EXPECT_TRUE(listing(paths->tmp).empty());
  }
}

}  // namespace
}  // namespace kestrum::engine_test
