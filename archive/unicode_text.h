#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum {

// Small UTF-8 and Unicode helpers shared by the name and number readers of this
// layer. Pure functions; any thread.

// One character read from the front of a UTF-8 text: a valid code point with
// its length in bytes, or a single byte that does not start valid UTF-8
// (overlong forms, surrogates, values above U+10FFFF, truncated or stray
// continuation bytes), which counts as one character of length 1.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Reads the character at the front of `text`, which must not be empty.
Utf8Char decode_utf8(std::string_view text);

// Unicode White_Space plus the information separators U+001C..U+001F.
bool is_trimmed_space(char32_t c);

// `text` without the characters of is_trimmed_space at both ends.
std::string_view trim_unicode_space(std::string_view text);

// The value 0..9 of a decimal digit (general category Nd) of any script, or -1.
int decimal_digit_value(char32_t c);

// `text` with the ASCII letters A-Z lowered; every other byte, UTF-8 included,
// stays as it is, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text);

}  // namespace kestrum
