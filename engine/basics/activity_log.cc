#include "engine/basics/activity_log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "archive/errors.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_calls.h"
#include "engine/engine_records.h"

namespace kestrum {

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
  // With O_APPEND each write(2) lands whole at the end of the file, so an
  // entry (far shorter than one call of write_all) never mixes with another
  // writer's. The log is no archive data and its writer holds no engine.
  const FileOps direct;
  write_all(fd.get(), entry.data(), entry.size(), log_path, direct);
}

}  // namespace kestrum
