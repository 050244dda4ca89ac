/*
 * Makes the engine cross a pretended file system border and checks that stored and rebuilt bytes
 * stay right when renames and kernel copies are refused. The fixture hands one shared file_ops to
 * each engine it makes, so its crossings counter adds up the refusals over a whole test, and the
 * rebuild test reads exact counts from it. The ChunkCopierTest cases need no engine: they call the
 * copy functions directly with a plain FileOps, so there a refusal comes from the kernel or from
 * the copy code itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archive/errors.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "engine/kestrum_archive.h"
#include "engine/storing/kernel_copy.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/faulty_file_ops.h"

namespace kestrum::engine_test {
namespace {

// The folder "other" acts as another file system: the engine's renames and
// kernel copies between it and the archive fail with EXDEV, as they do across
// file systems.
class OtherDeviceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    other = dir / "other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    // If resolved_path gives no value, the unresolved path serves instead.
    file_ops->foreign = resolved_path(other).value_or(other);
  }

  // Hides the base's engine() so that a test cannot leave out file_ops by accident.
  KestrumArchive engine(std::int64_t split_threshold = FAT32_LIMIT) {
    return EngineTest::engine(split_threshold, file_ops);
  }

  std::string other;
  std::shared_ptr<FaultyFileOps> file_ops = std::make_shared<FaultyFileOps>();
};

TEST_F(OtherDeviceTest, ASourceOnAnotherFileSystemIsCopiedAndHashed) {
  // The odd length is no multiple of an even buffer size, so a buffered copy also has to handle a
  // short last read.
  const std::string content = pattern_bytes(3 * MiB + 77, 9);
  const std::string src = other + "/far.iso";
  write_file(src, content);

  const std::int64_t id = engine().ingest_file(src);

  EXPECT_EQ(read_file(item(id).stored_path), content);
  EXPECT_EQ(item(id).sha256, sha256sum_of(src));
}

TEST_F(OtherDeviceTest, IsosOnAnotherFileSystemGetsACopyWithTimesAndTheNewFileMode) {
  // isos is a link into the other file system, so the move cannot rename.
  ASSERT_EQ(::rmdir(paths->isos.c_str()), 0);
  // The link can take the place of isos only while isos is empty, since rmdir refuses a folder
  // with entries; so this comes before the ingest.
  ASSERT_EQ(::symlink(other.c_str(), paths->isos.c_str()), 0);
  const std::string content = pattern_bytes(2 * MiB + 5, 10);
  const std::string src = source("far.iso", content);
  // 0610 has an execute bit, which 0666 & ~mask can never have, so a mode copied from the source
  // would fail the check below.
  ASSERT_EQ(::chmod(src.c_str(), 0610), 0);
  // The first entry is the access time, the second the modification time; the 7 ns show whether
  // the copy keeps more than whole seconds.
  const struct timespec times[2] = {{1000000000, 0}, {1400000000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  const std::int64_t id = engine().ingest_file(src);

  EXPECT_EQ(item(id).stored_path, root + "/isos/far.iso");
  EXPECT_EQ(read_file(other + "/far.iso"), content);
  const struct stat st = stat_of(other + "/far.iso");
  // umask can only be read by setting it, so the next line puts the old value back. A mask of 022
  // gives an expected mode of 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  EXPECT_TRUE(engine().verify_item(id).match);
  // The move into isos and the copy of the bytes were both refused.
  EXPECT_GE(file_ops->crossings, 2);
}

TEST_F(OtherDeviceTest, RebuildAcrossFileSystemsFallsBackToBufferedCopy) {
  const std::string content = pattern_bytes(2 * MiB + 9, 11);
  const std::int64_t whole = engine().ingest_file(source("a.iso", content));
  // A threshold of 0 splits this file into parts of 1 MiB: 2 MiB + 9 bytes make three, the last of
  // 9 bytes.
  const std::int64_t split = engine(0).ingest_file(source("b.iso", content), std::nullopt, 1);

  // Both ingests stay inside the archive, so the counts below come from the rebuilds alone: 1 for
  // the whole file, then 3 more for the parts.
  ASSERT_EQ(file_ops->crossings, 0);

  EXPECT_EQ(read_file(engine().rebuild_item(whole, other + "/out")), content);
  EXPECT_EQ(file_ops->crossings, 1);
  EXPECT_EQ(read_file(engine().rebuild_item(split, other + "/out")), content);
  // One refused kernel copy per part.
  EXPECT_EQ(file_ops->crossings, 4);
}

// Inputs and outputs that copy_file_range refuses are copied through a
// buffer instead.
TEST(ChunkCopierTest, PipesAndAppendOnlyFilesAreCopiedThroughABuffer) {
  TempDir dir;
  const std::string content = pattern_bytes(3 * MiB + 1, 12);
  write_file(dir / "in", content);

  // What fits into the pipe's buffer, so that no second thread must feed it.
  const std::string piped = content.substr(0, 60000);
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  UniqueFd read_end(channel[0]);
  {
    // The inner block closes the write end before the copy starts; while it stayed open, the
    // reader would wait for more bytes instead of seeing the end.
    UniqueFd write_end(channel[1]);
    ASSERT_EQ(::write(write_end.get(), piped.data(), piped.size()),
              static_cast<ssize_t>(piped.size()));
  }
  UniqueFd from_pipe(::open((dir / "from_pipe").c_str(), O_WRONLY | O_CREAT, 0600));
  EXPECT_EQ(copy_to_end(read_end.get(), "pipe", from_pipe.get(), dir / "from_pipe", {}, FileOps()),
            static_cast<std::int64_t>(piped.size()));
  EXPECT_EQ(read_file(dir / "from_pipe"), piped);

  UniqueFd in(::open((dir / "in").c_str(), O_RDONLY));
  write_file(dir / "appended", "head:");
  UniqueFd appended(::open((dir / "appended").c_str(), O_WRONLY | O_APPEND));
  // copy_file_range refuses a target opened with O_APPEND; the buffered writes land after "head:",
  // which must survive.
  EXPECT_EQ(copy_to_end(in.get(), dir / "in", appended.get(), dir / "appended", {}, FileOps()),
            static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(read_file(dir / "appended"), "head:" + content);
}

TEST(ChunkCopierTest, CopyingAFileOntoItselfIsRefusedBeforeWriting) {
  TempDir dir;
  write_file(dir / "a", "keep");
  // The two names differ but lead to one file, so comparing paths as text would not notice it.
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "b").c_str()), 0);
  try {
    copy_file_with_metadata(dir / "a", dir / "b", false, {}, FileOps());
    FAIL() << "expected a failure";
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()),
              "'" + (dir / "a") + "' and '" + (dir / "b") + "' are the same file");
  }
  // Opening the target with truncation before the check would have emptied the file.
  EXPECT_EQ(read_file(dir / "a"), "keep");
}

}  // namespace
}  // namespace kestrum::engine_test
