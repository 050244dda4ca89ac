/*
 * Provokes storage failures against a real archive and checks the error message and what is left
 * on disk. The free-space tests use an 8 TiB image that is nothing but a hole, so an operation has
 * to refuse it by its size. The write tests fork a child whose files may not grow past a limit,
 * run the operation there and get its error text back through a pipe. The parent then looks at the
 * same folders and index. The last test needs no limit: it puts a file where a folder belongs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "archive/errors.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

constexpr std::int64_t TiB = 1024 * 1024 * MiB;

// A file of `size` bytes that takes no space: a hole.
void make_sparse(const std::string& path, std::int64_t size) {
  // ASSERT_ macros return from this helper only, so the calling test still goes on after a failure
  // here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Growing a file by ftruncate sets its length without allocating blocks. The file system under
  // the test folder must still allow a file this long.
  ASSERT_EQ(::ftruncate(fd, size), 0) << path;
  ::close(fd);
}

using FreeSpaceTest = EngineTest;

// The parameters are built before any fixture exists, so folders and operations are callables that
// get the running test as an argument.
struct SpaceCase {
  const char* label;
  // The folder the message must name.
  std::function<std::string(FreeSpaceTest&)> folder;
  // Runs the operation with `big`, an 8 TiB sparse image.
  std::function<void(FreeSpaceTest&, const std::string& big)> run;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const SpaceCase& c, std::ostream* out) {
  *out << c.label;
}

// The case lambdas reach the fixture from outside the class, so the members they use must stay
// public.
class FreeSpaceCaseTest : public FreeSpaceTest, public ::testing::WithParamInterface<SpaceCase> {};

TEST_P(FreeSpaceCaseTest, FailsEarlyWhenTheImageCannotFit) {
  const std::string big = dir / "src/big.iso";
  make_sparse(big, 8 * TiB);
  std::string message;
  try {
    GetParam().run(*this, big);
    // FAIL() records the failure and returns from the test, so the handler below does not take it
    // for the expected error.
    FAIL() << "expected a failure";
  } catch (const KestrumError& error) {
    message = error.what();
  }
  // "available" is whatever the disk has left.
  const std::regex form(
      "Not enough free space in (.+): 8\\.00 TB needed, "
      "\\d+\\.\\d\\d (B|KB|MB|GB|TB) available");
  std::smatch match;
  // regex_match has to cover the whole message, so extra text before or after the form fails too.
  // It is an ASSERT because match[1] has no use without a match.
  ASSERT_TRUE(std::regex_match(message, match, form)) << message;
  EXPECT_EQ(match[1].str(), GetParam().folder(*this));
}

// The argument of engine() decides where the space is needed: by default 8 TiB is split and goes
// to shards, while INT64_MAX keeps any image whole, which sends it through tmp.
INSTANTIATE_TEST_SUITE_P(
    Operations, FreeSpaceCaseTest,
    ::testing::Values(
        SpaceCase{"SplitIngestNeedsItInShards", [](FreeSpaceTest& t) { return t.paths->shards; },
                  [](FreeSpaceTest& t, const std::string& big) { t.engine().ingest_file(big); }},
        SpaceCase{
            "WholeIngestNeedsItInTmp", [](FreeSpaceTest& t) { return t.paths->tmp; },
            [](FreeSpaceTest& t, const std::string& big) { t.engine(INT64_MAX).ingest_file(big); }},
        SpaceCase{"WholeRebuildNeedsItInTheOutputFolder",
                  [](FreeSpaceTest& t) { return t.dir / "out/new"; },
                  [](FreeSpaceTest& t, const std::string& big) {
                    // Only an index row is added, pointing at the sparse image, so the rebuild
                    // sees an 8 TiB item that was never ingested.
                    const std::int64_t id =
                        t.db->add_item(ItemPayload("big.iso", big, "direct", 8 * TiB));
                    t.engine().rebuild_item(id, t.dir / "out/new");
                  }},
        SpaceCase{"SplitRebuildNeedsItInTheOutputFolder",
                  [](FreeSpaceTest& t) { return t.dir / "out/new"; },
                  [](FreeSpaceTest& t, const std::string& big) {
                    // A single part spans the whole item, so the recorded sizes agree although no
                    // container exists.
                    const std::int64_t id =
                        t.db->add_item_with_parts(ItemPayload("big.iso", big, "split", 8 * TiB),
                                                  {{"big.part001", big, 8 * TiB}});
                    t.engine().rebuild_item(id, t.dir / "out/new");
                  }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FreeSpaceTest, NothingIsWrittenWhenSpaceRunsShort) {
  const std::string big = dir / "src/big.iso";
  make_sparse(big, 8 * TiB);
  const auto before = tree_snapshot(root);

  EXPECT_THROW(engine().ingest_file(big), KestrumError);
  EXPECT_THROW(engine(INT64_MAX).ingest_file(big), KestrumError);
  const std::int64_t id = db->add_item(ItemPayload("big.iso", big, "direct", 8 * TiB));
  // Adding the row changes the index file, so the rebuild needs a snapshot of its own to be
  // compared with.
  const auto recorded = tree_snapshot(root);
  EXPECT_THROW(engine().rebuild_item(id, dir / "out/new"), KestrumError);

  // Equal counts show that the two failed ingests left no additional file; the contents cannot be
  // compared because of the new row.
  EXPECT_EQ(recorded.size(), before.size()) << "only the index changed in between";
  EXPECT_EQ(tree_snapshot(root), recorded);
  // The rebuild must not create even the parent of its output folder before it finds the space
  // missing.
  EXPECT_FALSE(exists(dir / "out"));
  // The split logs its start before it finds the space missing; the whole
  // copy fails before the log line.
  EXPECT_EQ(messages, std::vector<std::string>{"Ingesting big.iso (8.00 TB)"});
}

// Runs `operation` in a child process whose files may not grow beyond
// `limit` bytes, and returns the message it failed with ("" on success).
std::string run_with_file_size_limit(std::int64_t limit, const std::function<void()>& operation) {
  int channel[2];
  if (::pipe(channel) != 0)
    return "pipe failed";
  // The child shares the folders on disk but has its own copy of the memory: changes to objects,
  // and any test failures recorded there, never reach the parent. The limit ends with the child as
  // well.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
    const struct rlimit cap = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    std::string message;
    try {
      operation();
    } catch (const std::exception& error) {
      message = error.what();
    }
    // An empty message writes nothing, which the parent reads as success. _exit then skips the
    // exit handlers and static destructors copied from the parent.
    [[maybe_unused]] const auto put = ::write(channel[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string message;
  char buffer[512];
  ssize_t got;
  // Ends at end of file, which needs every write end closed: the parent's own, just above, and the
  // child's, when it exits. Reading before waitpid keeps a child from blocking on a full pipe
  // while the parent waits for it.
  while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0)
    message.append(buffer, got);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that crashed would also send an empty message; the exit status tells that from
  // success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return message;
}

using WriteFailureTest = EngineTest;

// The source makes parts of 1 MiB, 1 MiB and 100 bytes. With a limit of half a MiB, the first part
// already fails midway.
TEST_F(WriteFailureTest, AFailedSplitNamesThePartAndLeavesNoStagingCopy) {
  const std::string src = source("disc.iso", pattern_bytes(2 * MiB + 100));

  const std::string message =
      run_with_file_size_limit(MiB / 2, [&] { engine(MiB).ingest_file(src, std::nullopt, 1); });

  EXPECT_EQ(message, "File too large: " + root + "/shards/disc/disc.part001");
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  EXPECT_TRUE(db->list_items().empty());
  EXPECT_EQ(listing(paths->meta), std::set<std::string>{});
}

// One MiB stays whole under the default engine, so the copy into tmp is what meets the limit, and
// nothing may reach isos.
TEST_F(WriteFailureTest, AFailedStagingCopyNamesTheStagingFile) {
  const std::string src = source("disc.iso", pattern_bytes(MiB));

  const std::string message = run_with_file_size_limit(MiB / 2, [&] { engine().ingest_file(src); });

  EXPECT_EQ(message, "File too large: " + root + "/tmp/disc.iso");
  EXPECT_TRUE(db->list_items().empty());
  EXPECT_EQ(listing(paths->isos), std::set<std::string>{});
}

// Both items are stored by the parent, without a limit, so only the rebuild can fail. engine(0)
// forces the second one to be split, which covers both ways of writing the output.
TEST_F(WriteFailureTest, AFailedRebuildNamesTheOutputFile) {
  const std::int64_t whole = engine().ingest_file(source("a.iso", pattern_bytes(MiB)));
  const std::int64_t split = engine(0).ingest_file(source("b.iso", pattern_bytes(MiB)), {}, 1);

  EXPECT_EQ(run_with_file_size_limit(MiB / 2, [&] { engine().rebuild_item(whole, dir / "out"); }),
            "File too large: " + dir / "out/a.iso");
  EXPECT_EQ(run_with_file_size_limit(MiB / 2, [&] { engine().rebuild_item(split, dir / "out"); }),
            "File too large: " + dir / "out/b.iso");
}

TEST_F(WriteFailureTest, AFileWhereTheContainerGoesFailsTheSplitWithoutAStagingCopy) {
  // rmdir succeeds only on an empty folder, so this also checks that the fixture starts with no
  // containers.
  ASSERT_EQ(::rmdir(paths->shards.c_str()), 0);
  write_file(paths->shards, "not a folder");

  try {
    engine(0).ingest_file(source("disc.iso", "abc"), std::nullopt, 1);
    FAIL() << "expected a failure";
  } catch (const KestrumError& error) {
    // The text is the system's message for EEXIST, and the path is the shards folder itself, not
    // the container wanted inside it.
    EXPECT_EQ(std::string(error.what()), "File exists: " + paths->shards);
  }
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  EXPECT_TRUE(db->list_items().empty());
}

}  // namespace
}  // namespace kestrum::engine_test
