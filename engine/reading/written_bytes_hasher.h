#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "archive/sha256.h"
#include "engine/basics/file_ops.h"

namespace kestrum {

// Hashes a file on a thread of its own while another thread writes it front
// to back: told how far the bytes are written, it reads them back from the
// file (the page cache, as they were just written) and hashes them, so the
// digest is that of exactly what the file holds, and hashing runs beside the
// writing and the flush instead of after them. The writer calls every method
// from one thread.
class WrittenBytesHasher {
 public:
  // Starts the hashing thread on `fd`, which must stay open and readable
  // (pread) until finish() returns or this object goes; `path` names it in
  // messages; reads go through `ops`, which must outlive this object.
  WrittenBytesHasher(int fd, std::string path, const FileOps& ops);
  // Stops the hashing thread after its current block, without waiting for
  // the bytes not yet hashed.
  ~WrittenBytesHasher();
  WrittenBytesHasher(const WrittenBytesHasher&) = delete;
  WrittenBytesHasher& operator=(const WrittenBytesHasher&) = delete;

  // The file's bytes before offset `end` are written and may be hashed.
  void written_up_to(std::int64_t end);

  // Waits until every byte before the last offset given is hashed and
  // returns their count and digest. Throws KestrumError with the system's
  // message naming the file when it could not be read back (a file shorter
  // than said: "Input/output error"). Call once.
  FileDigest finish();

 private:
  void _loop();

  const int _fd;
  const std::string _path;
  const FileOps& _ops;
  Sha256 _sha;
  std::int64_t _hashed = 0;  // the hashing thread's own until it is joined

  std::mutex _mutex;
  std::condition_variable _changed;
  std::int64_t _written = 0;
  bool _closing = false;
  std::atomic<bool> _abandoned = false;
  std::exception_ptr _failure;
  // Last, so that it starts once everything it uses is there.
  std::thread _thread;
};

}  // namespace kestrum
