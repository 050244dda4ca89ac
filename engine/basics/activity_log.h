#pragma once

#include <ctime>
#include <string>

namespace kestrum {

// "[%Y-%m-%d %H:%M:%S] {message}\n" with `when` in local time. Any thread.
std::string format_log_entry(std::time_t when, const std::string& message);

// Appends format_log_entry(now, message) to the file at `log_path` in one
// write(2) on a descriptor opened with O_APPEND (creating the file), then
// closes it. Throws KestrumError naming the path on failure. Any thread;
// entries from several threads or processes never mix within a line.
void append_log_entry(const std::string& log_path, const std::string& message);

}  // namespace kestrum
