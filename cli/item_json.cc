#include "cli/item_json.h"

#include "archive/unicode_text.h"
#include "engine/kestrum_engine.h"
#include "index/provenance_table.h"
#include "index/sqlite.h"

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

nlohmann::ordered_json item_json(sqlite::Connection& db, const ItemRow& item,
                                 const std::vector<PartRow>& parts) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json = item_json(item, parts);
  json["last_verification"] = nullptr;
  if (const auto last = read_last_verification(db, item.id)) {
    if (last->error) {
      json["last_verification"] = {{"verified_at", last->verified_at},
                                   {"result", "ERROR"},
                                   {"digest", nullptr},
                                   {"error", *last->error}};
    } else {
      json["last_verification"] = {{"verified_at", last->verified_at},
                                   {"result", last->passed ? "PASS" : "FAIL"},
                                   {"digest", last->digest}};
    }
  }
  json["volume_label"] = text(KestrumEngine::volume_label(item, parts));
  json["origin"] = nullptr;
  if (const auto origin = read_provenance(db, item.id)) {
    json["origin"] = {{"checksum", origin->checksum},
                      {"published_name", text(origin->published_name)},
                      {"sums_source", text(origin->sums_source)},
                      {"sums_name", text(origin->sums_name)},
                      {"expected_sha256", text(origin->expected_sha256)},
                      {"signature", origin->signature},
                      {"signer_fingerprint", text(origin->signer_fingerprint)},
                      {"signer_user_id", text(origin->signer_user_id)},
                      {"kept_sums_path", text(origin->kept_sums_path)},
                      {"kept_signature_path", text(origin->kept_signature_path)},
                      {"checked_at", origin->checked_at}};
  }
  return json;
}

std::string json_text(const nlohmann::ordered_json& document) {
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

void write_indented_json(std::ostream& out, const nlohmann::ordered_json& value, int depth) {
  // A dumped string holds its line ends escaped, so every raw line end here
  // starts a line of the structure.
  const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
  const std::string text =
      value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out << indent;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out << std::string_view(text).substr(start, end + 1 - start) << indent;
  out << std::string_view(text).substr(start);
}

std::string escape_cell(std::string_view cell) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  const auto hex_byte = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::string{'\\', 'x', DIGITS[byte >> 4], DIGITS[byte & 0xf]};
  };
  std::string escaped;
  escaped.reserve(cell.size());
  while (!cell.empty()) {
    const Utf8Char c = decode_utf8(cell);
    const std::string_view bytes = cell.substr(0, c.length);
    cell.remove_prefix(c.length);
    if (!c.valid) {
      escaped += hex_byte(bytes[0]);
    } else if (c.code_point == '\\') {
      escaped += "\\\\";
    } else if (c.code_point == '\t') {
      escaped += "\\t";
    } else if (c.code_point == '\n') {
      escaped += "\\n";
    } else if (c.code_point == '\r') {
      escaped += "\\r";
    } else if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0)) {
      // Other control characters would act on the terminal instead of
      // showing; C1 controls are escaped byte by byte as well.
      for (const char byte : bytes)
        escaped += hex_byte(byte);
    } else {
      escaped += bytes;
    }
  }
  return escaped;
}

}  // namespace kestrum::cli
