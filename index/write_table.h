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

// Creates kestrum_writes when it is missing, so that an index made before the
// table existed gains it when opened; on an index that can only be read it
// stays missing and every item reads as never written. Throws KestrumError on
// any other failure.
void create_write_table(sqlite::Connection& db);

// Inserts `record` in a transaction of its own. Throws KestrumError with
// SQLite's message. Any thread.
void record_write(const KestrumDB& index, const WriteRecord& record);

// The item's most recent attempt (the last recorded on a tie of start
// times), or nullopt when there was none. Throws KestrumError with SQLite's
// message. Any thread.
std::optional<WriteRecord> last_write(const KestrumDB& index, std::int64_t item_id);

// Deletes the item's rows inside the caller's transaction; nothing when the
// table is missing.
void delete_writes(sqlite::Connection& db, std::int64_t item_id);

}  // namespace kestrum
