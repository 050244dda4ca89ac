/*
 * Builds, from a stem, the names of a split container, its parts and its manifest, and the
 * manifest's text; these are pure string functions that touch no file.
 */
#include "engine/storing/split_naming.h"

#include <cstdio>

namespace kestrum {

std::string part_name(std::string_view stem, std::int64_t index) {
  // Holds the longest 64-bit value, 19 digits and a sign, with its terminator, so nothing is cut:
  // index 7 gives "007", 1000 gives "1000".
  char digits[24];
  std::snprintf(digits, sizeof digits, "%03lld", static_cast<long long>(index));
  std::string name(stem);
  name += ".part";
  name += digits;
  return name;
}

std::string manifest_name(std::string_view stem) {
  std::string name(stem);
  name += ".manifest.txt";
  return name;
}

std::string container_base(std::string_view stem) {
  if (stem == ".")
    return "_";
  if (stem == "..")
    return "__";
  return std::string(stem);
}

std::string manifest_text(std::string_view name, std::string_view created, std::int64_t split_mb,
                          const std::vector<PartRecord>& parts) {
  std::string text;
  text += "name=";
  text += name;
  text += "\ncreated=";
  text += created;
  text += "\nparts=" + std::to_string(parts.size());
  text += "\nsplit_mb=" + std::to_string(split_mb);
  text += "\n";
  for (const PartRecord& part : parts) {
    text += "part=" + part.part_name + "|" + std::to_string(part.part_size) + "\n";
  }
  return text;
}

}  // namespace kestrum
