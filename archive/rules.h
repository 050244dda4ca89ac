#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum {

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ" (20 characters, fraction of
// the second dropped). Any thread; does not fail.
std::string utc_now();

// Trims Unicode White_Space and U+001C..U+001F from both ends, then replaces
// every code point that is not an ASCII letter, digit, ".", "_" or "-" by one
// "_". A byte that is not part of valid UTF-8 counts as one character.
// Idempotent; never fails on any byte sequence. Any thread.
std::string sanitize_name(std::string_view name);

// One of "security", "general", "privacy", "recovery", "other", by keyword
// containment in the ASCII-lower-cased name, lists tried in that order.
std::string categorize_iso(std::string_view name);

// The size as "{value with two decimals} {unit}" with units B, KB, MB, GB, TB
// of 1024 each; rounds half to even on the exact value; always "." as the
// decimal separator, whatever the locale. Negative sizes are written with a
// leading "-". Any thread; does not fail.
std::string human_bytes(std::int64_t size);

}  // namespace kestrum
