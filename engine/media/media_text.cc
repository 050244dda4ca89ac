/*
 * Turns media and item records into short lines of text, and decides which of two file names is
 * the later version. The name comparison splits both names into fixed text and digit runs, then
 * compares the runs as numbers. Nothing here keeps state or touches a medium.
 */
#include "engine/media/media_text.h"

#include <cctype>

#include "archive/rules.h"
#include "engine/engine_calls.h"

namespace kestrum {
namespace {

// The name with each run of digits as "#", and the runs themselves.
struct VersionedName {
  std::string shape;
  std::vector<std::string> numbers;
};

// "debian-12.1.0-amd64.iso" gives the shape "debian-#.#.#-amd#.iso" and the numbers 12, 1, 0 and
// 64.
VersionedName split_versions(const std::string& name) {
  VersionedName split;
  for (std::size_t i = 0; i < name.size();) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
      split.shape += name[i++];
      continue;
    }
    std::size_t end = i;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])))
      ++end;
    // "007" is stored as "7". For "000" the search finds nothing, so the smaller value, size - 1 =
    // 2, is erased and "0" stays: no number is ever empty.
    std::string run = name.substr(i, end - i);
    // Leading zeros do not make a number larger.
    run.erase(0, std::min(run.find_first_not_of('0'), run.size() - 1));
    split.numbers.push_back(run);
    split.shape += '#';
    i = end;
  }
  return split;
}

// Compares digit runs as numbers of any length.
int compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer run is the larger, so 9 against 10 gives -1; at equal length,
  // text order is number order. No integer is parsed, so long runs cannot overflow.
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

std::optional<std::string> fat_refusal(const std::string& fs_type, const std::string& medium,
                                       const ItemRow& item) {
  const bool fat = fs_type == "vfat" || fs_type == "msdos" || fs_type == "fat";
  if (!fat || item.file_size <= FAT_FILE_LIMIT)
    return std::nullopt;
  return "Too large for FAT32 on " + medium + ": " + item.name;
}

std::string on_media_line(const std::vector<PlacementRecord>& placements) {
  std::string line;
  for (const PlacementRecord& placement : placements) {
    if (placement.result != "OK" && placement.result != "STALE")
      continue;
    line += (line.empty() ? "" : ", ") + placement.medium_name + " (" + placement.verified_at + ")";
  }
  return "On Media: " + (line.empty() ? std::string("none") : line);
}

std::string medium_line(const MediumRecord& medium, std::int64_t images) {
  return medium.name + "  " + (medium.label.empty() ? "(no label)" : medium.label) + "  " +
         medium.fs_type + "  " + human_bytes(medium.free) + " free of " + human_bytes(medium.size) +
         "  " + std::to_string(images) + (images == 1 ? " image" : " images") + "  last seen " +
         medium.seen_at;
}

bool is_newer_version(const std::string& newer, const std::string& older) {
  const VersionedName a = split_versions(newer);
  const VersionedName b = split_versions(older);
  if (a.shape != b.shape)
    return false;
  for (std::size_t i = 0; i < a.numbers.size(); ++i) {
    const int order = compare_numbers(a.numbers[i], b.numbers[i]);
    // The first difference decides: 12.2.0 against 12.1.9 ties on 12, then 2 beats 1 and the 9 is
    // not read.
    if (order != 0)
      return order > 0;
  }
  return false;
}

}  // namespace kestrum
