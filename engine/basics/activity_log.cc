#include "engine/basics/activity_log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "archive/errors.h"
#include "engine/engine_calls.h"
#include "engine/engine_records.h"

namespace kestrum {
namespace {

// With O_APPEND each write(2) lands whole at the current end of the file, so
// an entry written in one call never interleaves with another writer's. A
// short write (a full disk, a signal) continues where it stopped.
void append_whole(int fd, const std::string& text, const std::string& path) {
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw_system_error(errno, path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string format_log_entry(std::time_t when, const std::string& message) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) {
    throw KestrumError("Cannot convert the time to local time");
  }
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string entry;
  entry.reserve(length + message.size() + 4);
  entry += '[';
  entry.append(stamp, length);
  entry += "] ";
  entry += message;
  entry += '\n';
  return entry;
}

void append_log_entry(const std::string& log_path, const std::string& message) {
  const std::string entry = format_log_entry(std::time(nullptr), message);
  // 0666 is narrowed by the process's umask, as for any file the user makes.
  const UniqueFd fd(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    throw_system_error(errno, log_path);
  }
  append_whole(fd.get(), entry, log_path);
}

}  // namespace kestrum
