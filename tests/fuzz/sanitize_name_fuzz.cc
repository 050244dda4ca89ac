// sanitize_name and categorize_iso on any bytes, compared with a plain
// re-statement of the rules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/rules.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/text_reference.h"

namespace {

std::string reference_category(std::string_view name) {
  struct Keywords {
    std::string_view category;
    std::array<std::string_view, 6> words;
  };
  static constexpr std::array<Keywords, 4> lists = {{
      {"security", {"kali", "parrot", "blackarch"}},
      {"general", {"ubuntu", "debian", "mint", "fedora", "arch", "opensuse"}},
      {"privacy", {"tails", "qubes", "whonix"}},
      {"recovery", {"rescue", "clonezilla", "systemrescue"}},
  }};
  const std::string lower = fuzz_reference::ascii_lower(name);
  for (const Keywords& list : lists) {
    for (std::string_view word : list.words) {
      if (!word.empty() && lower.find(word) != std::string::npos) {
        return std::string(list.category);
      }
    }
  }
  return "other";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The reference keeps one character per code point of the trimmed text
  // (one per stray byte), so this also checks the length and the alphabet.
  const std::string name = kestrum::sanitize_name(text);
  FUZZ_CHECK(name == fuzz_reference::sanitize(text));
  FUZZ_CHECK(kestrum::sanitize_name(name) == name);

  FUZZ_CHECK(kestrum::categorize_iso(name) == reference_category(name));
  FUZZ_CHECK(kestrum::categorize_iso(text) == reference_category(text));
  return 0;
}
