#include "engine/storing/write_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "archive/errors.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

struct WriteBehindCase {
  const char* label;
  std::int64_t step;
  std::int64_t lag;
  std::size_t block;  // bytes per write
  std::size_t total;
};

class WriteBehindCaseTest : public ::testing::TestWithParam<WriteBehindCase> {};

// Every request the writer makes while a file grows, with waits for older
// stretches among them, is accepted by the kernel (a range outside the file
// or of negative length would be refused and thrown), and the file ends up
// holding exactly what was written.
TEST_P(WriteBehindCaseTest, HintsAlongAGrowingFileLeaveItsContentIntact) {
  const WriteBehindCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "out";
  const std::string content = pattern_bytes(c.total, 5);
  {
    UniqueFd out = create_file(path, 0600, true, FileOps());
    WriteBehind behind(out.get(), path, c.step, c.lag);
    std::int64_t done = 0;
    for (std::size_t at = 0; at < content.size(); at += c.block) {
      const std::size_t size = std::min(c.block, content.size() - at);
      write_all(out.get(), content.data() + at, size, path, FileOps());
      done += static_cast<std::int64_t>(size);
      EXPECT_NO_THROW(behind.advance(done)) << c.label << " at " << done;
    }
    sync_file(out.get(), path, FileOps());
  }
  EXPECT_EQ(read_file(path), content) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Sizes, WriteBehindCaseTest,
                         ::testing::Values(
                             // Steps that do not divide the blocks, so requests start and end
                             // inside pages; the wait path runs many times.
                             WriteBehindCase{"odd blocks", 4096, 3 * 4096, 5000, 1 * MiB + 123},
                             WriteBehindCase{"blocks larger than the lag", 64 * 1024, 64 * 1024,
                                             300 * 1024, 3 * MiB + 7},
                             WriteBehindCase{"one step exactly", 1 * MiB, 4 * MiB, 1 * MiB,
                                             1 * MiB},
                             WriteBehindCase{"shorter than a step", 1 * MiB, 4 * MiB, 4096, 10000}),
                         [](const ::testing::TestParamInfo<WriteBehindCase>& info) {
                           std::string name;
                           for (const char* c = info.param.label; *c != '\0'; ++c)
                             name += (*c == ' ') ? '_' : *c;
                           return name;
                         });

TEST(WriteBehindTest, APipeTakesNoHintAndIsLeftAlone) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  WriteBehind behind(write_end.get(), "pipe", 4096, 4096);
  const std::string block(4096, 'x');
  std::int64_t done = 0;
  for (int i = 0; i < 4; ++i) {
    write_all(write_end.get(), block.data(), block.size(), "pipe", FileOps());
    done += 4096;
    EXPECT_NO_THROW(behind.advance(done));
  }
}

// A failed request must surface: waiting on the write-back consumes the
// error, and the fsync after it would no longer report it.
TEST(WriteBehindTest, AFailedRequestThrowsNamingTheFile) {
  TempDir dir;
  const std::string path = dir / "out";
  int fd;
  {
    UniqueFd out = create_file(path, 0600, true, FileOps());
    fd = out.get();
  }  // closed: every request on it now fails
  WriteBehind behind(fd, path, 4096, 4096);
  try {
    behind.advance(8192);
    FAIL() << "no error";
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()), system_message(EBADF, path));
  }
}

}  // namespace
}  // namespace kestrum::engine_test
