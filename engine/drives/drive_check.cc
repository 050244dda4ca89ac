#include "engine/drives/drive_check.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/drives/block_pipe.h"
#include "engine/drives/chosen_drive.h"
#include "engine/drives/drive_rules.h"
#include "engine/identity/image_reading.h"
#include "index/identity_table.h"
#include "index/write_table.h"

namespace kestrum {
namespace {

constexpr std::size_t BLOCK = 4 * 1024 * 1024;
constexpr auto HEAD = static_cast<std::int64_t>(IMAGE_HEAD_SIZE);

struct Candidate {
  std::int64_t id;
  std::string name;
  std::int64_t length;
  std::string sha256;
  std::optional<std::string> head_sha256;
};

// The listed drive at `device`, with the disk sequence number read before
// the listing, so that one attached meanwhile shows as changed at the open.
Drive listed_drive(DriveSystem& drives, const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
    throw KestrumError("Not a block device: " + device);
  const std::uint64_t sequence = disk_sequence_of(st.st_rdev);
  for (Drive& drive : drives.list()) {
    if (drive.number != st.st_rdev)
      continue;
    if (const auto refusal = check_refusal(drive))
      throw KestrumError(*refusal);
    drive.disk_sequence = sequence;
    return drive;
  }
  throw KestrumError("Not a removable drive: " + device);
}

std::vector<Candidate> candidates_for(const KestrumDB& db, std::int64_t drive_size) {
  const std::map<std::int64_t, IdentityRecord> identities = all_identities(db);
  std::vector<Candidate> candidates;
  for (const ListRow& row : db.list_items()) {
    if (!row.sha256 || row.file_size <= 0 || row.file_size > drive_size)
      continue;
    const auto identity = identities.find(row.id);
    candidates.push_back(
        Candidate{row.id, row.name, row.file_size, *row.sha256,
                  identity == identities.end() ? std::nullopt : identity->second.head_sha256});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.length < b.length; });
  return candidates;
}

// The one pass: hashes what is read and settles each candidate at its
// length, or at the first MiB by its kept digest of it.
class Matcher {
 public:
  Matcher(std::vector<Candidate> candidates, std::optional<std::int64_t> first)
      : _left(std::move(candidates)), _first(first) {}

  // How far reading must still go: the longest candidate left, or where
  // the pass ended.
  std::int64_t limit() const {
    if (_done_early || _left.empty())
      return _hashed;
    return _left.back().length;
  }
  bool finished() const { return _done_early || _left.empty(); }
  std::int64_t hashed() const { return _hashed; }
  const std::optional<Candidate>& found() const { return _found; }

  // Takes the next `size` bytes of the drive.
  void take(const std::byte* data, std::size_t size) {
    while (size > 0 && !finished()) {
      // The next length at which something is settled.
      std::int64_t stop = _left.front().length;
      if (!_head_checked && HEAD < stop)
        stop = HEAD;
      const auto step =
          static_cast<std::size_t>(std::min<std::int64_t>(stop - _hashed, std::int64_t(size)));
      _sha.update(data, step);
      _hashed += static_cast<std::int64_t>(step);
      data += step;
      size -= step;
      if (_hashed == stop)
        _settle();
    }
  }

 private:
  void _settle() {
    const std::string digest = _sha.hex_digest_so_far();
    if (!_head_checked && _hashed == HEAD) {
      _head_checked = true;
      // Kept digests of the first MiB drop the others now; one without it
      // stays to its length.
      std::erase_if(_left, [&](const Candidate& c) {
        return c.length > HEAD && c.head_sha256 && *c.head_sha256 != digest;
      });
    }
    while (!_left.empty() && _left.front().length == _hashed) {
      const Candidate candidate = _left.front();
      _left.erase(_left.begin());
      if (candidate.sha256 != digest)
        continue;
      _found = candidate;
      if (_first && candidate.id == *_first)
        _done_early = true;
    }
  }

  std::vector<Candidate> _left;  // by length, shortest first
  std::optional<std::int64_t> _first;
  Sha256 _sha;
  std::int64_t _hashed = 0;
  bool _head_checked = false;
  bool _done_early = false;
  std::optional<Candidate> _found;
};

}  // namespace

DriveCheckResult check_drive(const KestrumDB& db, DriveSystem& drives, const std::string& device,
                             const ProgressFn& progress, const CancelToken& stop) {
  const Drive drive = listed_drive(drives, device);
  const UniqueFd in = drives.open_for_reading(drive);
  check_chosen_descriptor(in.get(), drive);
  const std::string model = drive_model(drive);
  Matcher matcher(candidates_for(db, drive.size), last_item_written_to(db, model, drive.serial));

  const std::size_t sector = logical_sector_size(in.get());
  const std::int64_t total = matcher.limit();
  std::atomic<std::int64_t> limit = total;
  std::atomic<std::int64_t> bytes_read = 0;
  std::int64_t offset = 0;
  // Reads the next bytes up to `limit` into `buffer`, in whole sectors.
  const auto read_next = [&](std::byte* buffer, std::size_t size) -> std::size_t {
    const std::int64_t wanted = std::min<std::int64_t>(std::int64_t(size), limit.load() - offset);
    if (wanted <= 0)
      return 0;
    const auto aligned = static_cast<std::size_t>((wanted + sector - 1) / sector * sector);
    std::size_t got = 0;
    while (got < aligned) {
      // The block device itself: outside the FileOps seam.
      const ssize_t n = ::pread(in.get(), buffer + got, aligned - got, offset + got);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        throw_system_error(errno, drive.device);
      }
      if (n == 0)
        break;  // the drive's end, which no candidate passes
      got += static_cast<std::size_t>(n);
    }
    bytes_read += static_cast<std::int64_t>(got);
    const auto taken = std::min<std::size_t>(got, static_cast<std::size_t>(wanted));
    offset += static_cast<std::int64_t>(taken);
    return taken;
  };
  if (progress)
    progress(Progress{Phase::verifying, 0, total});
  {
    // The first MiB alone, so that the candidates it rules out are gone
    // before anything beyond it is read.
    const std::unique_ptr<std::byte, decltype(&std::free)> head(
        static_cast<std::byte*>(std::aligned_alloc(BlockPipe::ALIGNMENT, IMAGE_HEAD_SIZE)),
        &std::free);
    if (!head)
      throw std::bad_alloc();
    matcher.take(head.get(), read_next(head.get(), IMAGE_HEAD_SIZE));
    limit = matcher.limit();
    if (progress)
      progress(Progress{Phase::verifying, matcher.hashed(), total});
  }
  if (!matcher.finished() && offset == HEAD) {
    BlockPipe pipe(BLOCK, read_next);
    while (!matcher.finished()) {
      if (stop.stop_requested())
        throw KestrumCancelled();
      const BlockPipe::Block block = pipe.next();
      if (block.size == 0)
        break;
      matcher.take(block.data, block.size);
      limit = matcher.limit();
      if (progress)
        progress(Progress{Phase::verifying, matcher.hashed(), total});
    }
  }

  DriveCheckResult result;
  result.drive = drive;
  result.bytes_read = bytes_read.load();
  CheckRecord record;
  record.device = drive.device;
  record.model = model;
  record.serial = drive.serial;
  record.size = drive.size;
  record.bytes_read = result.bytes_read;
  if (const auto& found = matcher.found()) {
    result.item_id = found->id;
    result.item_name = found->name;
    result.line =
        drive.device + " holds item " + std::to_string(found->id) + " " + found->name + ": PASS";
    record.item_id = found->id;
    record.result = "PASS";
  } else {
    result.line = drive.device + " holds none of the archived images";
    record.result = "none";
  }
  record.checked_at = utc_now();
  record_check(db, record);
  return result;
}

}  // namespace kestrum
