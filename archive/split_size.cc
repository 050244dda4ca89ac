#include "archive/split_size.h"

#include <cstdint>
#include <limits>

#include "archive/errors.h"
#include "archive/unicode_text.h"

namespace kestrum {

namespace {

[[noreturn]] void refuse() {
  throw KestrumError("Split size must be an integer >= 100 MB");
}

}  // namespace

std::int64_t parse_split_mb(std::string_view text) {
  // The largest size in MB whose byte count still fits a signed 64-bit integer.
  constexpr std::int64_t kMaxMb = std::numeric_limits<std::int64_t>::max() / BYTES_PER_MB;

  std::string_view rest = trim_unicode_space(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // digit ("_"? digit)*: an underscore only ever stands between two digits.
  std::int64_t value = 0;
  bool after_digit = false;
  bool after_underscore = false;
  bool too_large = false;
  while (!rest.empty()) {
    const Utf8Char ch = decode_utf8(rest);
    rest.remove_prefix(ch.length);
    if (ch.valid && ch.code_point == '_') {
      if (!after_digit) {
        refuse();
      }
      after_digit = false;
      after_underscore = true;
      continue;
    }
    const int digit = ch.valid ? decimal_digit_value(ch.code_point) : -1;
    if (digit < 0) {
      refuse();
    }
    // Checked before multiplying, so no digit string can overflow; the rest
    // of the text is still read, since it may not be a number at all.
    if (too_large || value > (kMaxMb - digit) / 10) {
      too_large = true;
    } else {
      value = value * 10 + digit;
    }
    after_digit = true;
    after_underscore = false;
  }
  if (!after_digit || after_underscore) {
    refuse();
  }
  if (negative || (!too_large && value < MIN_FRONTEND_SPLIT_MB)) {
    refuse();
  }
  if (too_large)
    throw KestrumError("Split size is too large");
  return value;
}

}  // namespace kestrum
