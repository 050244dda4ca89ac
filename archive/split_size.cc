#include "archive/split_size.h"

#include <cstdint>
#include <string>

#include "archive/errors.h"
#include "archive/unicode_text.h"

namespace kestrum {

namespace {

[[noreturn]] void refuse_below(std::int64_t smallest) {
  throw KestrumError("Split size must be an integer >= " + std::to_string(smallest) + " MB");
}

}  // namespace

void check_split_mb(std::int64_t split_mb, std::int64_t smallest) {
  if (split_mb < smallest)
    refuse_below(smallest);
  if (split_mb > MAX_SPLIT_MB)
    throw KestrumError("Split size must be an integer <= " + std::to_string(MAX_SPLIT_MB) + " MB");
}

std::int64_t parse_split_mb(std::string_view text) {
  std::string_view rest = trim_unicode_space(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // digit ("_"? digit)*: an underscore only ever stands between two digits.
  // The value stops growing once it is past the largest size, so that no
  // digit string can overflow; the rest of the text is still read, since it
  // may not be a number at all.
  std::int64_t value = 0;
  bool after_digit = false;
  bool after_underscore = false;
  while (!rest.empty()) {
    const Utf8Char ch = decode_utf8(rest);
    rest.remove_prefix(ch.length);
    if (ch.valid && ch.code_point == '_') {
      if (!after_digit)
        refuse_below(MIN_SPLIT_MB);
      after_digit = false;
      after_underscore = true;
      continue;
    }
    const int digit = ch.valid ? decimal_digit_value(ch.code_point) : -1;
    if (digit < 0)
      refuse_below(MIN_SPLIT_MB);
    if (value <= MAX_SPLIT_MB)
      value = value * 10 + digit;
    after_digit = true;
    after_underscore = false;
  }
  if (!after_digit || after_underscore || negative)
    refuse_below(MIN_SPLIT_MB);
  check_split_mb(value);
  return value;
}

std::string split_size_help() {
  return "Part size in MB for images too large for FAT32 (default " +
         std::to_string(DEFAULT_SPLIT_MB) + ", from " + std::to_string(MIN_SPLIT_MB) + " to " +
         std::to_string(MAX_SPLIT_MB) + ")";
}

}  // namespace kestrum
