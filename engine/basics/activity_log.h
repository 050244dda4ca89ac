#pragma once

#include <ctime>
#include <string>

namespace kestrum {

// "[%Y-%m-%d %H:%M:%S] {message}\n" with `when` in local time. Any thread.
std::string format_log_entry(std::time_t when, const std::string& message);

}  // namespace kestrum
