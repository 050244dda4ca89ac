#pragma once

// Plain, slow re-statements of the naming rules, written apart from the
// library so that the fuzz targets can compare the two.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_reference {

// One character of a UTF-8 text: a well-formed code point, or one byte that
// does not begin a well-formed sequence.
struct Char {
  char32_t code_point;
  bool valid;
};

// Well-formed UTF-8 by the table of byte ranges in the Unicode standard
// (no overlong forms, no surrogates, nothing above U+10FFFF).
inline std::vector<Char> decode(std::string_view text) {
  std::vector<Char> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 < 0x80) {
      length = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0)
        low = 0xA0;
      if (b0 == 0xED)
        high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0)
        low = 0x90;
      if (b0 == 0xF4)
        high = 0x8F;
    }
    bool ok = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      ok = b >= lo && b <= hi;
    }
    if (!ok) {
      chars.push_back({b0, false});
      ++i;
      continue;
    }
    char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    chars.push_back({cp, true});
    i += length;
  }
  return chars;
}

// The 25 characters with the Unicode White_Space property, and the
// information separators U+001C..U+001F.
inline bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

inline bool is_name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

inline bool is_name_char(char c) {
  return is_name_char(static_cast<char32_t>(c));
}

inline std::string sanitize(std::string_view name) {
  const std::vector<Char> chars = decode(name);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && chars[begin].valid && is_space(chars[begin].code_point))
    ++begin;
  while (end > begin && chars[end - 1].valid && is_space(chars[end - 1].code_point))
    --end;
  std::string result;
  for (std::size_t i = begin; i < end; ++i) {
    const bool keep = chars[i].valid && is_name_char(chars[i].code_point);
    result += keep ? static_cast<char>(chars[i].code_point) : '_';
  }
  return result;
}

inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

inline std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace fuzz_reference
