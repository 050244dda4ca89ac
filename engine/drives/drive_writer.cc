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
#include "engine/drives/block_pipe.h"
#include "engine/drives/chosen_drive.h"
#include "engine/drives/drive_rules.h"
#include "engine/reading/stored_bytes.h"
#include "index/write_table.h"

namespace kestrum {
namespace {

// Large enough that a stick's controller sees long runs, small enough that a
// cancel on a slow stick (10 MB/s) still stops within half a second.
constexpr std::size_t BLOCK = 4 * 1024 * 1024;

void report(const ProgressFn& progress, Phase phase, std::int64_t done, std::int64_t total) {
  if (progress)
    progress(Progress{phase, done, total});
}

// The device's logical sector size; 512 when it cannot be asked.
std::size_t sector_size(int fd) {
  int size = 0;
  if (::ioctl(fd, BLKSSZGET, &size) != 0 || size <= 0 ||
      static_cast<std::size_t>(size) > BlockPipe::ALIGNMENT)
    return 512;
  return static_cast<std::size_t>(size);
}

std::size_t round_up(std::size_t size, std::size_t unit) {
  return (size + unit - 1) / unit * unit;
}

void write_all(int fd, const std::byte* data, std::size_t size, std::int64_t offset,
               const std::string& device) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = ::pwrite(fd, data + done, size - done, offset + done);
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      throw_system_error(errno, device);
    }
    if (wrote == 0)
      throw KestrumError("No space left on device: " + device);
    done += static_cast<std::size_t>(wrote);
  }
}

// Writes the image and flushes the device; returns the bytes of the image.
std::int64_t write_image(int fd, const WritePlan& plan, const ProgressFn& progress,
                         const CancelToken& stop) {
  const std::size_t sector = sector_size(fd);
  const FileOps ops;  // the real calls: a drive write is given no others
  StoredBytesReader reader(stored_sources(plan.item, plan.parts), ops);
  BlockPipe pipe(
      BLOCK, [&reader](std::byte* buffer, std::size_t size) { return reader.read(buffer, size); });
  std::int64_t written = 0;
  report(progress, Phase::copying, 0, plan.item.file_size);
  for (;;) {
    if (stop.stop_requested())
      throw PartialImageCancelled();
    const BlockPipe::Block block = pipe.next();
    if (block.size == 0)
      break;
    // O_DIRECT takes whole sectors only: the image's tail is padded with zeros.
    const std::size_t padded = round_up(block.size, sector);
    std::memset(block.data + block.size, 0, padded - block.size);
    if (written + static_cast<std::int64_t>(padded) > plan.drive.size)
      throw KestrumError("Image is larger than the drive: " + human_bytes(written + padded) +
                         " > " + human_bytes(plan.drive.size));
    write_all(fd, block.data, padded, written, plan.drive.device);
    written += static_cast<std::int64_t>(block.size);
    report(progress, Phase::copying, written, plan.item.file_size);
    if (block.size < BLOCK)
      break;
  }
  if (::fsync(fd) != 0)
    throw_system_error(errno, plan.drive.device);
  return written;
}

// Reads the first `length` bytes of the device through `fd` and returns their SHA-256.
std::string read_back(int fd, std::int64_t length, const Drive& drive, const ProgressFn& progress,
                      const CancelToken& stop) {
  const std::size_t sector = sector_size(fd);
  std::int64_t offset = 0;
  // Told before the pipe starts reading, so that nothing of the read-back
  // has been read when the first report comes.
  report(progress, Phase::verifying, 0, length);
  BlockPipe pipe(BLOCK, [&](std::byte* buffer, std::size_t size) -> std::size_t {
    const std::int64_t left = length - offset;
    if (left <= 0)
      return 0;
    const std::size_t wanted = std::min<std::size_t>(size, static_cast<std::size_t>(left));
    const std::size_t aligned = round_up(wanted, sector);
    std::size_t got = 0;
    while (got < aligned) {
      const ssize_t n = ::pread(fd, buffer + got, aligned - got, offset + got);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        throw_system_error(errno, drive.device);
      }
      if (n == 0)
        throw KestrumError("Drive ended before the image: " + drive.device);
      got += static_cast<std::size_t>(n);
    }
    offset += static_cast<std::int64_t>(wanted);
    return wanted;
  });
  Sha256 sha;
  std::int64_t done = 0;
  for (;;) {
    if (stop.stop_requested())
      throw KestrumCancelled();
    const BlockPipe::Block block = pipe.next();
    if (block.size == 0)
      break;
    sha.update(block.data, block.size);
    done += static_cast<std::int64_t>(block.size);
    report(progress, Phase::verifying, done, length);
    if (block.size < BLOCK)
      break;
  }
  return sha.hex_digest();
}

}  // namespace

WritePlan plan_drive_write(const KestrumDB& db, DriveSystem& drives, const SystemState& state,
                           std::int64_t item_id, const std::string& device) {
  const auto item = db.get_item(item_id);
  if (!item)
    throw KestrumError("Kestrum item not found");
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    throw KestrumError("Not a block device: " + device);
  // Read before the listing, so that a drive attached while it is listed
  // shows as changed when it is opened, never as the one shown.
  const std::uint64_t sequence = disk_sequence_of(st.st_rdev);
  std::vector<Drive> listed = drives.list();
  const auto found = std::find_if(listed.begin(), listed.end(),
                                  [&st](const Drive& drive) { return drive.number == st.st_rdev; });
  if (found == listed.end())
    throw KestrumError("Not a removable drive: " + device);
  if (const auto refusal = drive_refusal(*found, state))
    throw KestrumError(*refusal);
  if (item->file_size > found->size)
    throw KestrumError("Image is larger than the drive: " + human_bytes(item->file_size) + " > " +
                       human_bytes(found->size));
  found->disk_sequence = sequence;
  WritePlan plan{*item, db.get_parts(item_id), std::move(*found)};
  stored_sources(plan.item, plan.parts);  // a split item without parts is refused here
  return plan;
}

DriveWriteResult write_to_drive(const KestrumDB& db, DriveSystem& drives, const WritePlan& plan,
                                const SystemStateReader& read_state, const ProgressFn& progress,
                                const CancelToken& stop) {
  throw_if_stopped(stop.stop_token());
  // Held to the end of the read-back, so that nothing else can claim or
  // mount the drive between the write and the check of what it holds.
  const UniqueFd out = open_chosen_drive(drives, plan.drive, read_state);

  WriteRecord record;
  record.item_id = plan.item.id;
  record.device = plan.drive.device;
  record.model = drive_model(plan.drive);
  record.serial = plan.drive.serial;
  record.size = plan.drive.size;
  record.started_at = utc_now();
  const auto finish = [&](const std::string& result, const std::string& message) {
    record.finished_at = utc_now();
    record.result = result;
    record.message = message;
    record_write(db, record);
  };

  DriveWriteResult result;
  result.expected = plan.item.sha256.value_or("");
  try {
    const std::int64_t written = write_image(out.get(), plan, progress, stop);
    const UniqueFd in = drives.open_for_reading(plan.drive);
    check_chosen_descriptor(in.get(), plan.drive);
    result.got = read_back(in.get(), written, plan.drive, progress, stop);
  } catch (const KestrumCancelled&) {
    finish("cancelled", "");
    throw PartialImageCancelled();
  } catch (const std::exception& error) {
    finish("error", error.what());
    throw;
  }
  result.passed = !result.expected.empty() && result.got == result.expected;
  if (result.passed) {
    result.line =
        "Wrote " + plan.item.name + " to " + plan.drive.device + " and read it back: PASS";
    finish("PASS", "");
  } else {
    result.line = "Read-back mismatch on " + plan.drive.device + ": expected " + result.expected +
                  ", got " + result.got;
    finish("FAIL", result.line);
  }
  return result;
}

}  // namespace kestrum
