/*
 * Checks how many blocks each of several parallel streams gets, and that a stream's digest and the
 * bytes it hands on do not depend on its ring size. The digest is compared with one computed
 * separately from the same file.
 */
#include "engine/basics/hash_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "archive/sha256.h"
#include "tests/support/temp_files.h"

namespace kestrum::engine_test {
namespace {

TEST(BlocksPerStream, SharesTheBudgetAndKeepsTwoToARing) {
  const struct {
    unsigned streams;
    std::size_t blocks;
  } cases[] = {{0, HashStream::RING},
               {1, HashStream::RING},
               {2, HashStream::RING},
               {4, 8},
               {8, 4},
               {15, 2},
               {64, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(blocks_per_stream(c.streams), c.blocks) << c.streams << " streams";
    // Four streams of 8 blocks and eight of 4 both come to 32 blocks, but 64 streams at the floor
    // of 2 take 128, so the budget is checked only above that floor.
    if (c.streams > 2 && c.blocks > 2) {
      EXPECT_LE(c.streams * c.blocks * IO_BLOCK, STREAMS_BUDGET);
    }
  }
}

TEST(HashStream, AnyRingSizeHashesAndHandsOnEveryByteInOrder) {
  quillfen_test::TempDir dir;
  // Not a whole number of blocks, so the last read is short.
  std::string bytes(5 * IO_BLOCK + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>((i * 7919) >> 5);
  quillfen_test::write_file(dir / "image", bytes);
  for (const std::size_t blocks : {0ul, 2ul, 3ul, HashStream::RING, 100ul}) {
    SCOPED_TRACE(std::to_string(blocks) + " blocks");
    // Opened anew for each ring size, so that every round reads from offset 0.
    const int fd = ::open((dir / "image").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string seen;
    HashStream stream(Phase::hashing, static_cast<std::int64_t>(bytes.size()), {}, blocks);
    stream.pump(
        fd, "image",
        [&](const std::byte* data, std::size_t size) {
          seen.append(reinterpret_cast<const char*>(data), size);
        },
        FileOps{});
    const FileDigest digest = stream.finish();
    ::close(fd);
    EXPECT_EQ(digest.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(digest.sha256, sha256_file(dir / "image"));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers, each more than
    // five blocks of binary data.
    EXPECT_TRUE(seen == bytes);
  }
}

}  // namespace
}  // namespace kestrum::engine_test
