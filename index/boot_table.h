#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

class KestrumDB;
namespace sqlite {
class Connection;
}

// One start of an item in a virtual machine: one row of kestrum_boots.
struct BootRecord {
  std::int64_t id = 0;  // the row's own id, given by record_boot_start
  std::int64_t item_id = 0;
  std::string firmware;     // "bios" or "uefi"
  std::string accelerator;  // "kvm" or "tcg"
  std::string started_at;   // UTC timestamp text
  std::string stopped_at;   // UTC timestamp text; empty while the machine runs
  // "running", "powered off", "stopped" (on request) or "failed".
  std::string result;
  std::string message;  // what went wrong for "failed"; else empty
};

// Creates kestrum_boots when it is missing, so that an index made before the
// table existed gains it when opened; on an index that can only be read it
// stays missing and every item reads as never started. Throws KestrumError on
// any other failure.
void create_boot_table(sqlite::Connection& db);

// Inserts `record` (its id ignored) in a transaction of its own and returns
// the new row's id. Throws KestrumError with SQLite's message. Any thread.
std::int64_t record_boot_start(const KestrumDB& index, const BootRecord& record);

// Sets the stop time, result and message of the row `record.id`; a row that
// has gone (its item removed meanwhile) changes nothing. Throws KestrumError
// with SQLite's message. Any thread.
void record_boot_end(const KestrumDB& index, const BootRecord& record);

// The item's most recent start (the last recorded on a tie of start times),
// or nullopt when there was none or the table is missing. Throws
// KestrumError with SQLite's message. Any thread.
std::optional<BootRecord> last_boot(const KestrumDB& index, std::int64_t item_id);

// Deletes the item's rows inside the caller's transaction; nothing when the
// table is missing.
void delete_boots(sqlite::Connection& db, std::int64_t item_id);

}  // namespace kestrum
