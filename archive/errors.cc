#include "archive/errors.h"

#include <cerrno>
#include <system_error>

namespace kestrum {

std::string system_message(int err, const std::string& path) {
  // generic_category().message is the thread-safe strerror text.
  return std::generic_category().message(err) + ": " + path;
}

void throw_system_error(int err, const std::string& path) {
  throw KestrumError(system_message(err, path),
                     err == ENOENT ? ErrorKind::not_found : ErrorKind::failed);
}

}  // namespace kestrum
