#pragma once

#include <algorithm>
#include <thread>

namespace kestrum {

// How many files an operation over many items hashes at the same time: one
// per processor core, and at least two, so that one file's waits for the disk
// overlap another's hashing. Any thread.
inline unsigned hash_workers() {
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace kestrum
