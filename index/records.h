#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kestrum {

// The named values of a new item. The four required values are constructor
// arguments, so they cannot be left out; nullable columns are optional, and an
// optional that holds no value is stored as NULL.
struct ItemPayload {
  ItemPayload(std::string name, std::string stored_path, std::string storage_mode,
              std::int64_t file_size)
      : name(std::move(name)),
        stored_path(std::move(stored_path)),
        storage_mode(std::move(storage_mode)),
        file_size(file_size) {}

  std::string name;
  std::optional<std::string> source_url;
  std::optional<std::string> original_path;
  std::string stored_path;
  std::string storage_mode;
  std::optional<std::string> category;
  std::optional<std::string> sha256;
  std::int64_t file_size;
  std::optional<std::int64_t> split_size_mb;
  std::optional<std::int64_t> part_count = 0;
  std::optional<std::string> status = std::string("stored");
};

// One part of a split image, as recorded (input) and as read back (output).
struct PartRecord {
  std::string part_name;
  std::string part_path;
  std::int64_t part_size = 0;
  bool operator==(const PartRecord&) const = default;
};
using PartRow = PartRecord;

// An item as get_item returns it: the 14 columns of kestrum_items in order.
struct ItemRow {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> source_url;
  std::optional<std::string> original_path;
  std::string stored_path;
  std::string storage_mode;
  std::optional<std::string> category;
  std::optional<std::string> sha256;
  std::int64_t file_size = 0;
  std::optional<std::int64_t> split_size_mb;
  std::optional<std::int64_t> part_count;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

// An item as list_items returns it: 9 fields in this order.
struct ListRow {
  std::int64_t id = 0;
  std::string name;
  std::string storage_mode;
  std::optional<std::string> category;
  std::int64_t file_size = 0;
  std::optional<std::string> sha256;
  std::string stored_path;
  std::optional<std::string> source_url;
  std::string updated_at;
};

// How a verification ended: the stored bytes matched the recorded digest,
// did not, or could not be read.
enum class VerificationResult { pass, fail, error };

// "PASS", "FAIL" or "ERROR", as the index records it.
inline const char* verification_result_text(VerificationResult result) {
  switch (result) {
    case VerificationResult::pass:
      return "PASS";
    case VerificationResult::fail:
      return "FAIL";
    case VerificationResult::error:
      break;
  }
  return "ERROR";
}

// One recorded verification of an item: its UTC time, whether the bytes
// matched the recorded digest, and the digest they had; or, for bytes that
// could not be read, `error` with the reason (and no digest).
struct VerificationRow {
  std::int64_t item_id = 0;
  std::string verified_at;
  bool passed = false;
  std::string digest;
  std::optional<std::string> error;
};

}  // namespace kestrum
