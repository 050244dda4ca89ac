#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

class KestrumDB;
namespace sqlite {
class Connection;
}

// One attempt to write an item onto a drive: one row of kestrum_writes.
struct WriteRecord {
  std::int64_t item_id = 0;
  std::string device;       // as given, "/dev/sdb"
  std::string model;        // vendor and model as one text
  std::string serial;       // empty when the drive reports none
  std::int64_t size = 0;    // the drive's size in bytes
  std::string started_at;   // UTC timestamp text
  std::string finished_at;  // UTC timestamp text
  std::string result;       // "PASS", "FAIL", "cancelled" or "error"
  std::string message;      // what went wrong for "FAIL" and "error"; else empty
};

// One check of which image a drive holds: one row of kestrum_checks, kept
// beside the writes.
struct CheckRecord {
  std::optional<std::int64_t> item_id;  // the item found on it; nullopt when none was
  std::string device;                   // as given, "/dev/sdb"
  std::string model;                    // vendor and model as one text
  std::string serial;                   // empty when the drive reports none
  std::int64_t size = 0;                // the drive's size in bytes
  std::string checked_at;               // UTC timestamp text, when the check ended
  std::string result;                   // "PASS", or "none" when no item was found
  std::int64_t bytes_read = 0;          // how much of the drive was read
};

// Creates kestrum_writes and kestrum_checks when they are missing, so that an
// index made before the tables existed gains them when opened; on an index
// that can only be read they stay missing and every item reads as never
// written or checked. Throws KestrumError on any other failure.
void create_write_table(sqlite::Connection& db);

// Inserts `record` in a transaction of its own. Throws KestrumError with
// SQLite's message. Any thread.
void record_write(const KestrumDB& index, const WriteRecord& record);

// The item's most recent attempt (the last recorded on a tie of start
// times), or nullopt when there was none. Throws KestrumError with SQLite's
// message. Any thread.
std::optional<WriteRecord> last_write(const KestrumDB& index, std::int64_t item_id);

// The item of the most recent write recorded to the drive with `model` and
// `serial`, or nullopt when there is none (always for an empty serial, which
// tells one drive from another no more). Throws KestrumError with SQLite's
// message. Any thread.
std::optional<std::int64_t> last_item_written_to(const KestrumDB& index, const std::string& model,
                                                 const std::string& serial);

// Inserts `record` in a transaction of its own. Throws KestrumError with
// SQLite's message. Any thread.
void record_check(const KestrumDB& index, const CheckRecord& record);

// The most recent check that found the item on a drive, or nullopt. Throws
// KestrumError with SQLite's message. Any thread.
std::optional<CheckRecord> last_check(const KestrumDB& index, std::int64_t item_id);

// Deletes the item's write and check rows inside the caller's transaction;
// nothing for a table that is missing.
void delete_writes(sqlite::Connection& db, std::int64_t item_id);

}  // namespace kestrum
