#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "engine/storing/kernel_copy.h"

namespace kestrum::engine_test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = 1048576;

struct ChunkCase {
  std::size_t chunk;
  std::chrono::nanoseconds took;
  std::size_t next;
};

TEST(NextCopyChunkTest, GrowsAfterQuickCallsShrinksAfterSlowOnesAndStaysInBounds) {
  const ChunkCase cases[] = {
      // quick: four times as many, up to the most one call copies
      {8 * MiB, 10ms, 32 * MiB},
      {FIRST_COPY_CHUNK, 249ms, 4 * FIRST_COPY_CHUNK},
      {512 * MiB, 0ms, MAX_COPY_CHUNK},  // 2 GiB is above the bound
      {1024 * MiB, 1ms, MAX_COPY_CHUNK},
      {MAX_COPY_CHUNK, 1ms, MAX_COPY_CHUNK},
      // between a quarter second and a second, both included: unchanged
      {FIRST_COPY_CHUNK, 250ms, FIRST_COPY_CHUNK},
      {FIRST_COPY_CHUNK, 1s, FIRST_COPY_CHUNK},
      // slow: a quarter, down to the least
      {FIRST_COPY_CHUNK, 1s + 1ns, FIRST_COPY_CHUNK / 4},
      {MAX_COPY_CHUNK, 30s, MAX_COPY_CHUNK / 4},
      {16 * MiB, 5s, MIN_COPY_CHUNK},
      {MIN_COPY_CHUNK, 5s, MIN_COPY_CHUNK},
  };
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(next_copy_chunk(c.chunk, c.took), c.next)
        << "chunk " << c.chunk << ", took " << c.took.count() << " ns";
  }
}

}  // namespace
}  // namespace kestrum::engine_test
