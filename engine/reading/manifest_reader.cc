/*
 * Parses a split container's manifest strictly: the file is read whole, cut into lines, and the
 * four header lines and then the part lines are checked by position. The first mismatch throws, so
 * a caller never gets partial content. The lines are views into the text, and what is returned is
 * copied out of it.
 */
#include "engine/reading/manifest_reader.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"

namespace kestrum {

namespace {

// A manifest of ten thousand parts is well below this.
constexpr std::size_t MAX_MANIFEST = 4 * 1048576;

std::string read_small_file(const std::string& path) {
  const FileOps direct;  // read only by a recovery, which runs without an engine's seam
  UniqueFd file = open_stored_file(path, direct);
  std::string text;
  char buffer[65536];
  for (;;) {
    const std::size_t got = read_some(file.get(), buffer, sizeof buffer, path, direct);
    if (got == 0)
      return text;
    text.append(buffer, got);
    if (text.size() > MAX_MANIFEST)
      throw KestrumError("Not a manifest: " + path);
  }
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a non-negative number that fits 64 bits: "12x" stops early and "12\r"
  // does too, so a manifest with "\r\n" line ends is refused.
  if (text.empty() || text[0] == '-' || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

bool plain_file_name(std::string_view name) {
  // Without "/" and the dot names, a part name joined to the container folder stays directly
  // inside it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::int64_t ManifestContent::total_size() const {
  std::int64_t total = 0;
  for (const PartRecord& part : parts)
    total += part.part_size;
  return total;
}

ManifestContent read_manifest(const std::string& manifest_path) {
  const std::string text = read_small_file(manifest_path);
  const auto refuse = [&]() -> KestrumError {
    return KestrumError("Not a manifest: " + manifest_path);
  };
  // The loop below relies on this final line feed: without it find would give npos, npos + 1 wraps
  // to 0, and `rest` would never shrink.
  if (text.empty() || text.back() != '\n')
    throw refuse();

  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const auto value_of = [&](std::size_t index, std::string_view key) {
    if (index >= lines.size() || !lines[index].starts_with(key))
      throw refuse();
    return lines[index].substr(key.size());
  };

  ManifestContent content;
  content.name = std::string(value_of(0, "name="));
  // Only the key's presence is checked; the value is not used.
  value_of(1, "created=");
  const auto count = number(value_of(2, "parts="));
  const auto split_mb = number(value_of(3, "split_mb="));
  if (!plain_file_name(content.name) || !count || !split_mb ||
      *count != static_cast<std::int64_t>(lines.size()) - 4)
    throw refuse();
  content.split_mb = *split_mb;

  const std::string container = parent_path(manifest_path);
  std::int64_t total = 0;
  for (std::size_t i = 4; i < lines.size(); ++i) {
    const std::string_view line = value_of(i, "part=");
    // The last bar separates the size, so a name may hold bars: "a|b|10" is part "a|b" of 10
    // bytes.
    const std::size_t bar = line.rfind('|');
    if (bar == std::string_view::npos)
      throw refuse();
    const std::string_view part_name = line.substr(0, bar);
    const auto size = number(line.substr(bar + 1));
    // Comparing with the room left keeps the sum from overflowing, here and later in total_size.
    if (!plain_file_name(part_name) || !size ||
        *size > std::numeric_limits<std::int64_t>::max() - total)
      throw refuse();
    total += *size;
    content.parts.push_back(
        PartRecord{std::string(part_name), join_path(container, part_name), *size});
  }
  return content;
}

}  // namespace kestrum
