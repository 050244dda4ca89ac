#include "engine/basics/hash_write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/sha256.h"
#include "tests/support/shared_helpers.h"

namespace kestrum {
namespace {

std::string random_bytes(std::size_t size) {
  std::mt19937 random(29);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random() & 0xff);
  return bytes;
}

using quillfen_test::sha256_of;

constexpr std::size_t BLOCK = HashWriteQueue::BLOCK;

// Every byte reaches both the hash and the writer once, in order, whatever
// the sizes of the pieces it arrives in and wherever they cut the blocks.
TEST(HashWriteQueueTest, HashesAndWritesEveryByteInOrder) {
  const std::string stream = random_bytes(HashWriteQueue::RING * BLOCK * 2 + 12345);
  struct Case {
    const char* what;
    std::vector<std::size_t> pieces;  // repeated until the stream is used up
  };
  const std::vector<Case> cases = {
      {"single bytes and odd sizes", {1, 4093, 65536, 7}},
      {"whole blocks", {BLOCK}},
      {"pieces larger than the whole ring", {HashWriteQueue::RING * BLOCK + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string written;
    HashWriteQueue queue(nullptr, [&written](const std::byte* data, std::size_t size) {
      written.append(reinterpret_cast<const char*>(data), size);
    });
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
      const std::size_t size = std::min(c.pieces[i % c.pieces.size()], stream.size() - at);
      queue.append(stream.data() + at, size);
      at += size;
    }
    EXPECT_EQ(queue.finish()->hex_digest(), sha256_of(stream));
    EXPECT_EQ(written, stream);
  }
}

// A hash that has seen earlier bytes goes on from them, as a resumed
// download's does; an empty stream writes nothing.
TEST(HashWriteQueueTest, ContinuesAGivenHashAndTakesAnEmptyStream) {
  const std::string stream = random_bytes(3 * BLOCK);
  auto hash = std::make_unique<Sha256>();
  hash->update(stream.data(), BLOCK);
  std::size_t calls = 0;
  HashWriteQueue queue(std::move(hash), [&calls](const std::byte*, std::size_t) { ++calls; });
  queue.append(stream.data() + BLOCK, 2 * BLOCK);
  EXPECT_EQ(queue.finish()->hex_digest(), sha256_of(stream));
  EXPECT_EQ(calls, 2u);

  HashWriteQueue empty(nullptr, [&calls](const std::byte*, std::size_t) { ++calls; });
  EXPECT_EQ(empty.finish()->hex_digest(), sha256_of(""));
  EXPECT_EQ(calls, 2u);
}

// The writer's failure reaches the feeding thread: from append once it is
// seen, at the latest from finish.
TEST(HashWriteQueueTest, AWriteFailureSurfacesOnTheFeedingThread) {
  const std::string stream = random_bytes(BLOCK);
  for (const std::size_t fed : {BLOCK / 2, 40 * BLOCK}) {
    SCOPED_TRACE(fed);
    HashWriteQueue queue(nullptr, [](const std::byte*, std::size_t) {
      throw KestrumError("No space left on device: /dev/full");
    });
    const auto feed_and_finish = [&] {
      for (std::size_t done = 0; done < fed; done += stream.size() / 2)
        queue.append(stream.data(), stream.size() / 2);
      queue.finish();
    };
    try {
      feed_and_finish();
      ADD_FAILURE() << "the failure was lost";
    } catch (const KestrumError& error) {
      EXPECT_STREQ(error.what(), "No space left on device: /dev/full");
    }
  }
}

// A stream that stops early writes out all it was given, the block being
// filled too, and nothing after a failed write.
TEST(HashWriteQueueTest, WriteOutKeepsEverythingAppendedAsAPrefix) {
  const std::string stream = random_bytes(2 * BLOCK + 333);
  std::string written;
  {
    HashWriteQueue queue(nullptr, [&written](const std::byte* data, std::size_t size) {
      written.append(reinterpret_cast<const char*>(data), size);
    });
    queue.append(stream.data(), stream.size());
    queue.write_out();
  }
  EXPECT_EQ(written, stream);

  std::atomic<int> writes = 0;
  HashWriteQueue failing(nullptr, [&writes](const std::byte*, std::size_t) {
    ++writes;
    throw std::runtime_error("broken disk");
  });
  failing.append(stream.data(), BLOCK);
  failing.write_out();
  EXPECT_EQ(writes.load(), 1);
}

// While no more bytes come, those given are written without waiting for
// their block to fill, and the stream goes on after them unchanged.
TEST(HashWriteQueueTest, ABlockHandedOnShortIsWrittenAndTheStreamGoesOn) {
  const std::string stream = random_bytes(BLOCK + 999);
  std::mutex mutex;
  std::condition_variable changed;
  std::string written;
  HashWriteQueue queue(nullptr, [&](const std::byte* data, std::size_t size) {
    std::lock_guard lock(mutex);
    written.append(reinterpret_cast<const char*>(data), size);
    changed.notify_all();
  });
  queue.append(stream.data(), 999);
  queue.hand_on_partial();
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return written.size() == 999; }));
  }
  queue.hand_on_partial();  // nothing new: no empty block
  queue.append(stream.data() + 999, stream.size() - 999);
  EXPECT_EQ(queue.finish()->hex_digest(), sha256_of(stream));
  EXPECT_EQ(written, stream);
}

}  // namespace
}  // namespace kestrum
