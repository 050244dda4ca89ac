#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrum {

// Size of the blocks in which files are read for hashing and copying.
inline constexpr std::size_t IO_BLOCK = 1048576;

// An incremental SHA-256 computation (OpenSSL EVP). Not thread-safe; one
// thread at a time may use an instance.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal characters. Call once.
  std::string hex_digest();
  // The digest of the bytes given so far, from a copy of the state: the
  // computation goes on with the next update. Call before hex_digest.
  std::string hex_digest_so_far() const;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// The size and SHA-256 of a stream of bytes, computed while they passed by.
struct FileDigest {
  std::int64_t size = 0;
  std::string sha256;
};

// SHA-256 of the file at `path`, read in blocks of IO_BLOCK bytes. Throws
// KestrumError with the system's message naming the path when the file is
// missing, is a directory or cannot be read; the file is closed on every path.
// Any thread.
std::string sha256_file(const std::string& path);

}  // namespace kestrum
