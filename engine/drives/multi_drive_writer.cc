#include "engine/drives/multi_drive_writer.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/basics/progress.h"
#include "engine/basics/thread_start.h"
#include "engine/drives/block_fan_out.h"
#include "engine/drives/block_pipe.h"
#include "engine/reading/stored_bytes.h"
#include "index/write_table.h"

namespace kestrum {
namespace {

// Large enough that a stick's controller sees long runs, small enough that a
// cancel on a slow stick (10 MB/s) still stops within half a second.
constexpr std::size_t BLOCK = 4 * 1024 * 1024;

std::size_t round_up(std::size_t size, std::size_t unit) {
  return (size + unit - 1) / unit * unit;
}

// Writes the image as `taker` of `source` and flushes the device; returns
// the bytes of the image.
std::int64_t write_image(int fd, const WritePlan& plan, BlockFanOut& source, std::size_t taker,
                         const ProgressFn& progress, const CancelToken& stop) {
  const std::size_t sector = logical_sector_size(fd);
  // The image goes from the device's first byte on, one block after another.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    throw_system_error(errno, plan.drive.device);
  const FileOps device;  // the block device itself, opened by the drive system: outside the seam
  std::int64_t written = 0;
  progress(Progress{Phase::copying, 0, plan.item.file_size});
  for (;;) {
    if (stop.stop_requested())
      throw PartialImageCancelled();
    const BlockFanOut::Block block = source.next(taker);
    if (block.size == 0)
      break;
    // O_DIRECT takes whole sectors only: the image's tail is padded with zeros.
    const std::size_t padded = round_up(block.size, sector);
    std::memset(block.data + block.size, 0, padded - block.size);
    if (written + static_cast<std::int64_t>(padded) > plan.drive.size)
      throw KestrumError("Image is larger than the drive: " + human_bytes(written + padded) +
                         " > " + human_bytes(plan.drive.size));
    write_all_direct(fd, block.data, padded, plan.drive.device, device);
    written += static_cast<std::int64_t>(block.size);
    progress(Progress{Phase::copying, written, plan.item.file_size});
    if (block.size < BLOCK)
      break;
  }
  source.leave(taker);
  if (::fsync(fd) != 0)
    throw_system_error(errno, plan.drive.device);
  return written;
}

// Reads the first `length` bytes of the device through `fd` and returns their SHA-256.
std::string read_back(int fd, std::int64_t length, const Drive& drive, const ProgressFn& progress,
                      const CancelToken& stop) {
  const std::size_t sector = logical_sector_size(fd);
  std::int64_t offset = 0;
  // Told before the pipe starts reading, so that nothing of the read-back
  // has been read when the first report comes.
  progress(Progress{Phase::verifying, 0, length});
  BlockPipe pipe(BLOCK, [&](std::byte* buffer, std::size_t size) -> std::size_t {
    const std::int64_t left = length - offset;
    if (left <= 0)
      return 0;
    const std::size_t wanted = std::min<std::size_t>(size, static_cast<std::size_t>(left));
    const std::size_t aligned = round_up(wanted, sector);
    std::size_t got = 0;
    while (got < aligned) {
      // The block device itself: outside the FileOps seam.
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
    progress(Progress{Phase::verifying, done, length});
    if (block.size < BLOCK)
      break;
  }
  return sha.hex_digest();
}

// One opened drive of the write: its descriptor, the attempt to record, and
// where its outcome goes.
struct OpenedDrive {
  const WritePlan* plan;
  UniqueFd out;
  WriteRecord record;
  DriveWriteOutcome* outcome;
};

// What the drives' threads share: the drive system, the index and the
// progress function, each taken by one thread at a time.
struct Shared {
  const KestrumDB& db;
  DriveSystem& drives;
  const DrivesProgressFn& progress;
  const CancelToken& stop;
  std::mutex system_mutex;
  std::mutex record_mutex;
  std::mutex progress_mutex;
};

void record(Shared& shared, WriteRecord& record, const std::string& result,
            const std::string& message) {
  record.finished_at = utc_now();
  record.result = result;
  record.message = message;
  std::lock_guard lock(shared.record_mutex);
  record_write(shared.db, record);
}

// Writes, flushes and reads back one drive; records how it ended.
void write_and_check(Shared& shared, OpenedDrive& opened, BlockFanOut& source, std::size_t taker,
                     std::size_t index) {
  const WritePlan& plan = *opened.plan;
  DriveWriteOutcome& outcome = *opened.outcome;
  const ProgressFn progress = [&shared, index](const Progress& report) {
    if (!shared.progress)
      return;
    std::lock_guard lock(shared.progress_mutex);
    shared.progress(index, report);
  };
  try {
    DriveWriteResult result;
    result.expected = plan.item.sha256.value_or("");
    try {
      const std::int64_t written =
          write_image(opened.out.get(), plan, source, taker, progress, shared.stop);
      UniqueFd in;
      {
        std::lock_guard lock(shared.system_mutex);
        in = shared.drives.open_for_reading(plan.drive);
      }
      check_chosen_descriptor(in.get(), plan.drive);
      result.got = read_back(in.get(), written, plan.drive, progress, shared.stop);
    } catch (const KestrumCancelled&) {
      source.leave(taker);
      outcome.failure = std::make_exception_ptr(PartialImageCancelled());
      record(shared, opened.record, "cancelled", "");
      return;
    } catch (const std::exception& error) {
      source.leave(taker);
      outcome.failure = std::current_exception();
      record(shared, opened.record, "error", error.what());
      return;
    }
    result.passed = !result.expected.empty() && result.got == result.expected;
    if (result.passed) {
      result.line =
          "Wrote " + plan.item.name + " to " + plan.drive.device + " and read it back: PASS";
      record(shared, opened.record, "PASS", "");
    } else {
      result.line = "Read-back mismatch on " + plan.drive.device + ": expected " + result.expected +
                    ", got " + result.got;
      record(shared, opened.record, "FAIL", result.line);
    }
    outcome.result = std::move(result);
  } catch (...) {
    // The index could not record the attempt: that is the drive's failure.
    source.leave(taker);
    outcome.result.reset();
    outcome.failure = std::current_exception();
  }
}

void run_drive(Shared& shared, OpenedDrive& opened, BlockFanOut& source, std::size_t taker,
               std::size_t index) {
  write_and_check(shared, opened, source, taker, index);
  if (!shared.progress)
    return;
  try {
    std::lock_guard lock(shared.progress_mutex);
    shared.progress(index, std::nullopt);
  } catch (...) {
    // The drive's outcome is settled; a progress function's failure changes nothing.
  }
}

}  // namespace

std::vector<DriveWriteOutcome> write_to_drives(const KestrumDB& db, DriveSystem& drives,
                                               const std::vector<WritePlan>& plans,
                                               const SystemStateReader& read_state,
                                               const DrivesProgressFn& progress,
                                               const CancelToken& stop, const FileOps& ops) {
  std::vector<DriveWriteOutcome> outcomes(plans.size());
  std::vector<OpenedDrive> opened;
  std::vector<std::size_t> indexes;  // each opened drive's place among the plans
  for (std::size_t i = 0; i < plans.size(); ++i) {
    outcomes[i].drive = plans[i].drive;
    try {
      throw_if_stopped(stop.stop_token());
      UniqueFd out = open_chosen_drive(drives, plans[i].drive, read_state);
      WriteRecord record;
      record.item_id = plans[i].item.id;
      record.device = plans[i].drive.device;
      record.model = drive_model(plans[i].drive);
      record.serial = plans[i].drive.serial;
      record.size = plans[i].drive.size;
      record.started_at = utc_now();
      opened.push_back(OpenedDrive{&plans[i], std::move(out), std::move(record), &outcomes[i]});
      indexes.push_back(i);
    } catch (...) {
      outcomes[i].failure = std::current_exception();
    }
  }
  if (opened.empty())
    return outcomes;

  Shared shared{db, drives, progress, stop, {}, {}, {}};
  const WritePlan& first = *opened.front().plan;
  std::vector<ByteSource> sources;
  try {
    sources = stored_sources(first.item, first.parts);
  } catch (const std::exception& error) {
    for (OpenedDrive& drive : opened) {
      drive.outcome->failure = std::current_exception();
      record(shared, drive.record, "error", error.what());
    }
    return outcomes;
  }
  StoredBytesReader reader(std::move(sources), ops);
  BlockFanOut source(BLOCK, opened.size(), [&reader](std::byte* buffer, std::size_t size) {
    return reader.read(buffer, size);
  });
  std::vector<std::jthread> writers;
  for (std::size_t taker = 0; taker < opened.size(); ++taker) {
    try {
      writers.push_back(start_thread<std::jthread>([&shared, &opened, &source, &indexes, taker] {
        run_drive(shared, opened[taker], source, taker, indexes[taker]);
      }));
    } catch (const KestrumError& error) {
      // That drive fails; the read no longer waits for it.
      source.leave(taker);
      opened[taker].outcome->failure = std::current_exception();
      record(shared, opened[taker].record, "error", error.what());
    }
  }
  writers.clear();  // joins them
  return outcomes;
}

}  // namespace kestrum
