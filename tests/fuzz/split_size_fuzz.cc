// parse_split_mb: every text is either refused (a number whose parts would
// not fit FAT32 with a message of its own) or read as a size from 100 to
// 4095 MB. ASCII texts are compared with a plain
// reader; the same texts written with another script's digits and wrapped in
// non-ASCII white space must read the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.h"
#include "archive/split_size.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/text_reference.h"

namespace {

constexpr std::string_view kRefusal = "Split size must be an integer >= 100 MB";
constexpr std::string_view kTooLarge = "Split size must be an integer <= 4095 MB";
// What the parser gives for a text too large: no value, told apart from a refusal.
constexpr std::int64_t kTooLargeMark = -1;
constexpr std::int64_t kLargest = kestrum::MAX_SPLIT_MB;

// The result of the parser: a value, kTooLargeMark for a number too large,
// or nothing for a refusal. Any other exception leaves the fuzz target and
// counts as a crash.
std::optional<std::int64_t> parse(std::string_view text) {
  try {
    const std::int64_t value = kestrum::parse_split_mb(text);
    FUZZ_CHECK(value >= kestrum::MIN_SPLIT_MB && value <= kLargest);
    return value;
  } catch (const kestrum::KestrumError& error) {
    if (std::string_view(error.what()) == kTooLarge)
      return kTooLargeMark;
    FUZZ_CHECK(std::string_view(error.what()) == kRefusal);
    return std::nullopt;
  }
}

bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::int64_t> reference_parse(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back()))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return std::nullopt;
  std::int64_t value = 0;
  bool too_large = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      const bool between_digits =
          i > 0 && is_digit(text[i - 1]) && i + 1 < text.size() && is_digit(text[i + 1]);
      if (!between_digits)
        return std::nullopt;
      continue;
    }
    if (!is_digit(c))
      return std::nullopt;
    if (value > kLargest) {
      too_large = true;
    } else {
      value = value * 10 + (c - '0');
    }
  }
  if (negative || (!too_large && value <= kLargest && value < kestrum::MIN_SPLIT_MB)) {
    return std::nullopt;
  }
  if (too_large || value > kLargest)
    return kTooLargeMark;
  return value;
}

// Zero of some scripts' decimal digits (general category Nd).
constexpr char32_t kDigitZeros[] = {0x0660, 0x06F0, 0x0966, 0x09E6, 0x0E50, 0xFF10, 0x1D7CE};
// White space outside ASCII.
constexpr char32_t kSpaces[] = {0x00A0, 0x1680, 0x2003, 0x2028, 0x202F, 0x3000};

std::string in_other_script(std::string_view text, std::size_t choice) {
  const char32_t zero = kDigitZeros[choice % std::size(kDigitZeros)];
  const std::string space = fuzz_reference::encode(kSpaces[choice % std::size(kSpaces)]);
  std::string result = space;
  for (char c : text) {
    result += is_digit(c) ? fuzz_reference::encode(zero + (c - '0')) : std::string(1, c);
  }
  return result + space;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int64_t> value = parse(text);

  bool plain_ascii = true;
  std::size_t choice = 0;
  for (unsigned char c : text) {
    // U+001C..U+001F are left out: whether they count as white space around a
    // number is not something the rules settle.
    if (c >= 0x80 || (c >= 0x1C && c <= 0x1F))
      plain_ascii = false;
    choice += c;
  }
  if (plain_ascii) {
    const std::optional<std::int64_t> expected = reference_parse(text);
    FUZZ_CHECK(value == expected);
    FUZZ_CHECK(parse(in_other_script(text, choice)) == expected);
  }
  return 0;
}
