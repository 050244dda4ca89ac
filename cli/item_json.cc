#include "cli/item_json.h"

namespace kestrum::cli {

nlohmann::ordered_json item_json(const ItemRow& item, const std::vector<PartRow>& parts) {
  // Absent values become null through nlohmann's std::optional support only in
  // newer releases, so they are spelled out here.
  const auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  const auto number = [](const std::optional<std::int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json;
  json["id"] = item.id;
  json["name"] = item.name;
  json["source_url"] = text(item.source_url);
  json["original_path"] = text(item.original_path);
  json["stored_path"] = item.stored_path;
  json["storage_mode"] = item.storage_mode;
  json["category"] = text(item.category);
  json["sha256"] = text(item.sha256);
  json["file_size"] = item.file_size;
  json["split_size_mb"] = number(item.split_size_mb);
  json["part_count"] = number(item.part_count);
  json["status"] = item.status;
  json["created_at"] = item.created_at;
  json["updated_at"] = item.updated_at;
  json["parts"] = nlohmann::ordered_json::array();
  for (const PartRow& part : parts) {
    json["parts"].push_back({{"part_name", part.part_name},
                             {"part_path", part.part_path},
                             {"part_size", part.part_size}});
  }
  return json;
}

std::string json_text(const nlohmann::ordered_json& document) {
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

std::string escape_cell(std::string_view cell) {
  std::string escaped;
  escaped.reserve(cell.size());
  for (const char c : cell) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace kestrum::cli
