#pragma once

#include <stdexcept>
#include <string>

namespace kestrum {

// Every failure of the archive, index and engine layers is a KestrumError
// carrying one human-readable message.
class KestrumError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation stopped because its caller asked it to. What it wrote is
// removed and nothing is recorded; the message is always "Cancelled".
class KestrumCancelled : public KestrumError {
 public:
  KestrumCancelled() : KestrumError("Cancelled") {}
};

// Builds the message for a failed system call from errno value `err`, naming
// `path`: "{strerror(err)}: {path}". Any thread.
std::string system_message(int err, const std::string& path);

// Throws KestrumError(system_message(err, path)). Any thread.
[[noreturn]] void throw_system_error(int err, const std::string& path);

}  // namespace kestrum
