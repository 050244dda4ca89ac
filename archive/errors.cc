/*
 * Builds the KestrumError values for unknown item ids and failed system calls, setting the kind
 * from the cause so that callers can tell a missing thing from other failures.
 */
#include "archive/errors.h"

#include <cerrno>
#include <system_error>

namespace kestrum {

KestrumError item_not_found(std::int64_t id) {
  return KestrumError("Kestrum item not found: " + std::to_string(id), ErrorKind::not_found);
}

std::string system_message(int err, const std::string& path) {
  // generic_category().message is the thread-safe strerror text.
  return std::generic_category().message(err) + ": " + path;
}

void throw_system_error(int err, const std::string& path) {
  throw KestrumError(system_message(err, path),
                     err == ENOENT ? ErrorKind::not_found : ErrorKind::failed);
}

}  // namespace kestrum
