/*
 * Plans the write of one item's image to one drive, then carries the plan out. plan_drive_write
 * turns a device path into a listed drive and puts it through the rules; write_to_drive hands the
 * plan to the multi-drive writer as a list of one and turns the single outcome back into a return
 * value or an exception.
 */
#include "engine/drives/drive_writer.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/drives/chosen_drive.h"
#include "engine/drives/drive_rules.h"
#include "engine/drives/multi_drive_writer.h"
#include "engine/reading/stored_bytes.h"
#include "index/write_table.h"

namespace kestrum {

WritePlan plan_drive_write(const KestrumDB& db, DriveSystem& drives, const SystemState& state,
                           std::int64_t item_id, const std::string& device) {
  const auto item = db.get_item(item_id);
  if (!item)
    throw item_not_found(item_id);
  struct stat st {};
  // stat follows symbolic links, so a link to a block device is accepted as well.
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    throw KestrumError("Not a block device: " + device, ErrorKind::refused);
  // Read before the listing, so that a drive attached while it is listed
  // shows as changed when it is opened, never as the one shown.
  const std::uint64_t sequence = disk_sequence_of(st.st_rdev);
  std::vector<Drive> listed = drives.list();
  // Compared by number and not by name, so another path to the same disk still finds it, while a
  // partition has a number of its own and does not match.
  const auto found = std::find_if(listed.begin(), listed.end(),
                                  [&st](const Drive& drive) { return drive.number == st.st_rdev; });
  if (found == listed.end())
    throw KestrumError("Not a removable drive: " + device, ErrorKind::refused);
  if (const auto refusal = drive_refusal(*found, state))
    throw KestrumError(*refusal, ErrorKind::refused);
  // An image exactly as large as the drive is allowed.
  if (item->file_size > found->size)
    throw KestrumError("Image is larger than the drive: " + human_bytes(item->file_size) + " > " +
                           human_bytes(found->size),
                       ErrorKind::refused);
  found->disk_sequence = sequence;
  WritePlan plan{*item, db.get_parts(item_id), std::move(*found)};
  stored_sources(plan.item, plan.parts);  // a split item without parts is refused here
  return plan;
}

DriveWriteResult write_to_drive(const KestrumDB& db, DriveSystem& drives, const WritePlan& plan,
                                const SystemStateReader& read_state, const ProgressFn& progress,
                                const CancelToken& stop, const FileOps& ops) {
  throw_if_stopped(stop.stop_token());
  DrivesProgressFn each;
  // Without a progress function `each` stays empty, which the writer tests for. The end marker
  // (nullopt) is dropped, since the return of this call says the same. Capturing by reference
  // holds because the writer joins its threads before it returns.
  if (progress)
    each = [&progress](std::size_t, const std::optional<Progress>& report) {
      if (report)
        progress(*report);
    };
  std::vector<DriveWriteOutcome> outcomes =
      write_to_drives(db, drives, {plan}, read_state, each, stop, ops);
  // One plan gives one outcome, so front() exists, and an outcome without a failure carries a
  // result.
  if (outcomes.front().failure)
    std::rethrow_exception(outcomes.front().failure);
  return std::move(*outcomes.front().result);
}

}  // namespace kestrum
