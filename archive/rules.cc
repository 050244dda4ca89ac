/*
 * Gives the text rules for archive items: a UTC timestamp, a restricted name, a category and a
 * readable size. The functions do not depend on each other and keep no state between calls. Names
 * are read through the UTF-8 helpers, so a multi-byte character counts once, and sizes are worked
 * out in integers alone.
 */
#include "archive/rules.h"

#include <array>
#include <chrono>
#include <ctime>

#include "archive/unicode_text.h"

namespace kestrum {

namespace {

bool is_safe_name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

struct CategoryKeywords {
  std::string_view category;
  std::array<std::string_view, 6> keywords;  // unused slots stay empty
};

// Order matters, as the first match wins: "blackarch" contains "arch", so security must come
// before general.
constexpr std::array<CategoryKeywords, 4> kCategories = {{
    {"security", {"kali", "parrot", "blackarch"}},
    {"general", {"ubuntu", "debian", "mint", "fedora", "arch", "opensuse"}},
    {"privacy", {"tails", "qubes", "whonix"}},
    {"recovery", {"rescue", "clonezilla", "systemrescue"}},
}};

// Appends `value` in decimal.
void append_decimal(std::string& out, unsigned __int128 value) {
  // The largest 128-bit value has 39 digits. They are produced last digit first, then copied out
  // in reverse.
  char digits[40];
  std::size_t count = 0;
  // The body runs at least once, so that zero is written as "0".
  do {
    digits[count++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    out += digits[--count];
  }
}

}  // namespace

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

std::string sanitize_name(std::string_view name) {
  std::string_view rest = trim_unicode_space(name);
  std::string result;
  result.reserve(rest.size());
  while (!rest.empty()) {
    const Utf8Char ch = decode_utf8(rest);
    // Only ASCII code points reach the cast, so it loses nothing. A two-byte "é" becomes a single
    // "_".
    result += ch.valid && is_safe_name_char(ch.code_point) ? static_cast<char>(ch.code_point) : '_';
    rest.remove_prefix(ch.length);
  }
  return result;
}

std::string categorize_iso(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const CategoryKeywords& entry : kCategories) {
    for (std::string_view keyword : entry.keywords) {
      // Searching for an empty keyword succeeds in any name, so unused slots must be skipped.
      if (!keyword.empty() && lower.find(keyword) != std::string::npos) {
        return std::string(entry.category);
      }
    }
  }
  return "other";
}

std::string human_bytes(std::int64_t size) {
  static constexpr std::array<std::string_view, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  // Work on the exact magnitude: size / 1024^k is a binary fraction, so the
  // rounding to hundredths below is exact, with no double involved.
  const bool negative = size < 0;
  // Widened before negation, because the magnitude of the smallest int64 does not fit in an int64.
  const unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-static_cast<__int128>(size))
               : static_cast<unsigned __int128>(size);
  std::size_t unit = 0;
  unsigned __int128 divisor = 1;
  // Stops at TB, so larger sizes only get a larger number.
  while (unit + 1 < kUnits.size() && magnitude >= divisor * 1024) {
    divisor *= 1024;
    ++unit;
  }
  // For example, 1152 bytes give 115200 / 1024 = 112.5, a tie that stays at the even 112: "1.12
  // KB". 1408 bytes give 137.5, which goes up to 138: "1.38 KB".
  const unsigned __int128 scaled = magnitude * 100;
  unsigned __int128 hundredths = scaled / divisor;
  const unsigned __int128 remainder = scaled % divisor;
  // Round half to even.
  if (remainder * 2 > divisor || (remainder * 2 == divisor && hundredths % 2 == 1)) {
    ++hundredths;
  }
  std::string text = negative ? "-" : "";
  append_decimal(text, hundredths / 100);
  const auto cents = static_cast<int>(hundredths % 100);
  text += '.';
  text += static_cast<char>('0' + cents / 10);
  text += static_cast<char>('0' + cents % 10);
  text += ' ';
  text += kUnits[unit];
  return text;
}

}  // namespace kestrum
