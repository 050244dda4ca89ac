// Part, manifest and container names and the manifest text, compared with the
// formats written out by hand. The input is read as lines:
//   stem, item name, created, split size, a part index, then "name|bytes" per part.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/storing/split_naming.h"
#include "index/records.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos)
      newline = text.size();
    lines.push_back(text.substr(start, newline - start));
    start = newline + 1;
  }
  return lines;
}

// A lenient decimal reader for the numbers of the input: an optional "-" and
// digits, saturating at the 64-bit limits; anything else reads as 0.
std::int64_t read_number(std::string_view text) {
  const bool negative = text.starts_with("-");
  if (negative)
    text.remove_prefix(1);
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return 0;
    const int digit = c - '0';
    value = value > (max - digit) / 10 ? max : value * 10 + digit;
  }
  return negative ? -value : value;
}

std::string line(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> lines =
      split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  auto field = [&lines](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  const std::string stem(field(0));
  const std::string_view name = field(1);
  const std::string_view created = field(2);
  const std::int64_t split_mb = read_number(field(3));
  const std::int64_t index = std::max<std::int64_t>(1, read_number(field(4)));

  std::string number = std::to_string(index);
  if (index < 1000) {
    char padded[8];
    std::snprintf(padded, sizeof padded, "%03d", static_cast<int>(index));
    number = padded;
  }
  FUZZ_CHECK(kestrum::part_name(stem, index) == stem + ".part" + number);
  FUZZ_CHECK(kestrum::manifest_name(stem) == stem + ".manifest.txt");

  // "." and ".." would name shards itself or the archive root.
  const std::string container = kestrum::container_base(stem);
  FUZZ_CHECK(container == (stem == "." ? "_" : stem == ".." ? "__" : stem));

  std::vector<kestrum::PartRecord> parts;
  std::string part_lines;
  for (std::size_t i = 5; i < lines.size(); ++i) {
    const std::string_view entry = lines[i];
    const std::size_t bar = entry.rfind('|');
    kestrum::PartRecord part;
    part.part_name = std::string(entry.substr(0, bar));
    part.part_path = "shards/" + container + "/" + part.part_name;
    part.part_size = bar == std::string_view::npos ? 0 : read_number(entry.substr(bar + 1));
    part_lines += line("part", part.part_name + "|" + std::to_string(part.part_size));
    parts.push_back(std::move(part));
  }
  const std::string expected = line("name", name) + line("created", created) +
                               line("parts", std::to_string(parts.size())) +
                               line("split_mb", std::to_string(split_mb)) + part_lines;
  FUZZ_CHECK(kestrum::manifest_text(name, created, split_mb, parts) == expected);
  return 0;
}
