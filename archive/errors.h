#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrum {

// What sort of failure an error is, for code that must tell failures apart:
// it decides by the kind, never by the message text.
enum class ErrorKind {
  failed,     // anything not listed below
  not_found,  // a file, folder or item that is not there
  busy,       // the index is locked past the busy timeout, or a drive is held elsewhere
  corrupt,    // the index file is damaged or is not a Quillfen index
  cancelled,  // the caller asked the operation to stop
  mismatch,   // stored bytes are not the ones the index records
  refused,    // the rules do not allow the operation; nothing was started
};

// Every failure of the archive, index and engine layers is a KestrumError
// carrying one human-readable message and its kind.
class KestrumError : public std::runtime_error {
 public:
  explicit KestrumError(const std::string& message, ErrorKind kind = ErrorKind::failed)
      : std::runtime_error(message), _kind(kind) {}
  explicit KestrumError(const char* message, ErrorKind kind = ErrorKind::failed)
      : std::runtime_error(message), _kind(kind) {}

  ErrorKind kind() const noexcept { return _kind; }

 private:
  ErrorKind _kind;
};

// An operation stopped because its caller asked it to. What it wrote is
// removed and nothing is recorded; the message is always "Cancelled".
class KestrumCancelled : public KestrumError {
 public:
  KestrumCancelled() : KestrumError("Cancelled", ErrorKind::cancelled) {}
};

// Stored bytes that hash to another digest than the recorded one; `digest`
// is the one they hash to.
class KestrumMismatch : public KestrumError {
 public:
  KestrumMismatch(const std::string& message, std::string digest)
      : KestrumError(message, ErrorKind::mismatch), _digest(std::move(digest)) {}

  const std::string& digest() const noexcept { return _digest; }

 private:
  std::string _digest;
};

// The error for an item id that the index does not hold: "Kestrum item not
// found: {id}", of kind not_found. Any thread.
KestrumError item_not_found(std::int64_t id);

// Builds the message for a failed system call from errno value `err`, naming
// `path`: "{strerror(err)}: {path}". Any thread.
std::string system_message(int err, const std::string& path);

// Throws KestrumError(system_message(err, path)), of kind not_found for
// ENOENT and failed otherwise. Any thread.
[[noreturn]] void throw_system_error(int err, const std::string& path);

}  // namespace kestrum
