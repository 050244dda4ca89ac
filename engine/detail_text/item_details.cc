/*
 * Formats index rows as text for display: one item with its parts as labelled lines, or one list
 * row as eight cells. Absent values become "-" in the detail text but stay empty in the cells.
 */
#include "engine/detail_text/item_details.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "archive/rules.h"
#include "engine/engine_calls.h"

namespace kestrum {
namespace {

constexpr std::size_t SHORT_DIGEST_LENGTH = 24;

std::string text_or_dash(const std::optional<std::string>& value) {
  // An empty text counts as absent here, while category and digest, which use value_or, show an
  // empty text as it is.
  return value && !value->empty() ? *value : std::string("-");
}

// The flag decides what a stored 0 means: a split size of 0 shows "-", a part count of 0 shows
// "0".
std::string number_or_dash(const std::optional<std::int64_t>& value, bool zero_is_absent) {
  if (!value || (zero_is_absent && *value == 0)) {
    return "-";
  }
  return std::to_string(*value);
}

}  // namespace

std::string item_detail_text(const ItemRow& item, const std::vector<PartRow>& parts) {
  std::string text;
  text += "Name: " + item.name;
  text += "\nMode: " + item.storage_mode;
  text += "\nCategory: " + item.category.value_or("-");
  text += "\nStatus: " + item.status;
  text += "\nSize: " + human_bytes(item.file_size);
  text += "\nSHA256: " + item.sha256.value_or("-");
  text += "\nSource URL: " + text_or_dash(item.source_url);
  text += "\nOriginal Path: " + text_or_dash(item.original_path);
  text += "\nStored Path: " + item.stored_path;
  text += "\nSplit Size MB: " + number_or_dash(item.split_size_mb, true);
  text += "\nPart Count: " + number_or_dash(item.part_count, false);
  text += "\nCreated: " + item.created_at;
  text += "\nUpdated: " + item.updated_at;
  if (!parts.empty()) {
    text += "\n\nParts:";
    for (const PartRow& part : parts) {
      text +=
          "\n  - " + part.part_name + " | " + human_bytes(part.part_size) + " | " + part.part_path;
    }
  }
  return text;
}

std::array<std::string, 8> list_cells(const ListRow& row) {
  const std::string digest = row.sha256.value_or("");
  // The cells go by position, so their order is part of the result. substr accepts a digest
  // shorter than the limit, even an empty one.
  return {std::to_string(row.id),
          row.name,
          row.storage_mode,
          row.category.value_or(""),
          human_bytes(row.file_size),
          digest.substr(0, SHORT_DIGEST_LENGTH),
          row.stored_path,
          row.updated_at};
}

}  // namespace kestrum
