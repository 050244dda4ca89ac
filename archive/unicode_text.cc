#include "archive/unicode_text.h"

#include <algorithm>
#include <array>

namespace kestrum {

namespace {

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The first code point of every block of ten decimal digits (category Nd) in
// Unicode 15. Each block holds the digits 0..9 in order, so a digit's value is
// its distance from the zero below it.
constexpr std::array<char32_t, 68> kDigitZeros = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

}  // namespace

Utf8Char decode_utf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t value = 0;
  // The bounds of the second byte exclude overlong forms, surrogates and values
  // above U+10FFFF (the table of well-formed sequences of the Unicode standard).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) {
      low = 0x90;
    } else if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return {lead, 1, false};
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return {lead, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) {
      return {lead, 1, false};
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length, true};
}

bool is_trimmed_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading side: step forward one character at a time.
  while (!text.empty()) {
    const Utf8Char ch = decode_utf8(text);
    if (!ch.valid || !is_trimmed_space(ch.code_point)) {
      break;
    }
    text.remove_prefix(ch.length);
  }
  // Trailing side: the last character starts at most four bytes from the end;
  // find the start from which it decodes to exactly the rest of the text.
  while (!text.empty()) {
    bool trimmed = false;
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
      const Utf8Char ch = decode_utf8(text.substr(text.size() - length));
      if (ch.valid && ch.length == length) {
        if (is_trimmed_space(ch.code_point)) {
          text.remove_suffix(length);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) {
      break;
    }
  }
  return text;
}

int decimal_digit_value(char32_t c) {
  // The last zero not above c; c is a digit when it lies within ten of it.
  const auto next = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), c);
  if (next == kDigitZeros.begin()) {
    return -1;
  }
  const char32_t zero = *(next - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace kestrum
