#include "engine/media/media_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "archive/errors.h"
#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/engine_calls.h"
#include "engine/media/media_text.h"
#include "engine/media/medium_files.h"
#include "engine/reading/stored_bytes.h"

namespace kestrum {
namespace {

// Large blocks keep a stick's writes sequential.
constexpr std::size_t COPY_BLOCK = 4 * IO_BLOCK;

// How often a running copy looks whether its medium is still mounted.
constexpr auto MOUNT_CHECK_EVERY = std::chrono::milliseconds(500);

void check_stop(const CancelToken& stop) {
  if (stop.stop_requested())
    throw KestrumCancelled();
}

std::string partial_name(const std::string& name) {
  return "." + name + ".kestrum-partial";
}

// One folder of the medium being synced into, with the names in it shown
// relative to the medium's top.
struct MediumPlace {
  const MediumRecord& medium;
  int top;
  int folder;
  std::string dir;  // "" for the top folder

  std::string shown(const std::string& name) const { return dir.empty() ? name : dir + "/" + name; }
  std::string shown_folder() const { return dir.empty() ? "." : dir; }

  [[noreturn]] void went_away() const {
    throw KestrumError("The medium " + medium.name + " went away during the copy");
  }
  void check_mounted() const {
    if (!medium_still_mounted(top))
      went_away();
  }
};

// Removes a file of the medium's folder on scope exit unless it was kept.
class PartialFile {
 public:
  PartialFile(const MediumPlace& place, std::string name) : _place(place), _name(std::move(name)) {}
  ~PartialFile() {
    if (!_kept)
      ::unlinkat(_place.folder, _name.c_str(), 0);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const std::string& name() const { return _name; }
  std::string shown() const { return _place.shown(_name); }
  void keep() { _kept = true; }

 private:
  const MediumPlace& _place;
  std::string _name;
  bool _kept = false;
};

// Streams the item's image into the partial file and flushes it.
void copy_image(const KestrumDB& db, const ItemRow& item, const MediumPlace& place,
                const PartialFile& partial, const CancelToken& stop, const FileOps& ops) {
  StoredBytesReader reader(stored_sources(item, db.get_parts(item.id)), ops);
  // The image is opened before anything is made on the medium, so that from
  // here on its removal from the archive cannot cut the copy short.
  reader.current();
  const UniqueFd out =
      create_medium_file(place.folder, partial.name(), partial.shown(), place.medium.name);
  std::unique_ptr<std::byte[]> buffer(new std::byte[COPY_BLOCK]);
  auto next_check = std::chrono::steady_clock::now() + MOUNT_CHECK_EVERY;
  while (const std::size_t got = reader.read(buffer.get(), COPY_BLOCK)) {
    check_stop(stop);
    write_all(out.get(), buffer.get(), got, partial.shown(), ops);
    // A medium unmounted lazily still takes writes: look for it now and then.
    if (std::chrono::steady_clock::now() >= next_check) {
      place.check_mounted();
      next_check = std::chrono::steady_clock::now() + MOUNT_CHECK_EVERY;
    }
  }
  sync_file(out.get(), partial.shown(), ops);
}

// Writes "{hex}  {name}\n", the form `sha256sum -c` reads, as `name` + ".sha256".
void write_checksum_file(const MediumPlace& place, const std::string& name, const std::string& hex,
                         const FileOps& ops) {
  PartialFile partial(place, partial_name(name + ".sha256"));
  {
    const UniqueFd out =
        create_medium_file(place.folder, partial.name(), partial.shown(), place.medium.name);
    const std::string line = hex + "  " + name + "\n";
    write_all(out.get(), line.data(), line.size(), partial.shown(), ops);
    sync_file(out.get(), partial.shown(), ops);
  }
  const std::string target = name + ".sha256";
  require_regular_or_absent(place.folder, target, place.shown(target), place.medium.name);
  if (ops.renameat2(place.folder, partial.name(), place.folder, target, 0) != 0)
    throw_system_error(errno, place.shown(target));
  partial.keep();
}

// The size of the regular file at `name`, or -1 when nothing is there.
std::int64_t size_on_medium(const MediumPlace& place, const std::string& name) {
  const std::optional<struct stat> st = medium_entry(place.folder, name, place.shown(name));
  return st ? st->st_size : -1;
}

// Refuses, before anything is written, a name the sync needs that is held by
// something other than a regular file, and an item that would replace the
// recorded copy of another item or of one earlier in the same sync.
void check_names(const MediumPlace& place, const std::vector<ItemRow>& items,
                 const std::vector<PlacementRecord>& recorded) {
  std::map<std::string, std::int64_t> holder;
  for (const PlacementRecord& placement : recorded)
    if (placement.result != "MISSING")
      holder[placement.path] = placement.item_id;
  for (const ItemRow& item : items) {
    const std::string path = place.shown(item.name);
    const auto [held, fresh] = holder.emplace(path, item.id);
    if (!fresh && held->second != item.id)
      throw KestrumError("Item " + std::to_string(item.id) + " would replace item " +
                         std::to_string(held->second) + " at " + path + " on " + place.medium.name);
    held->second = item.id;
    if (place.folder < 0)
      continue;
    for (const std::string& name : {item.name, item.name + ".sha256", partial_name(item.name),
                                    partial_name(item.name + ".sha256")})
      require_regular_or_absent(place.folder, name, place.shown(name), place.medium.name);
  }
}

// Records the placement; when the item was removed from the archive
// meanwhile, removes its copy instead and says so.
void record_or_remove(const KestrumDB& db, const MediumPlace& place, const ItemRow& item,
                      const PlacementRecord& placement, const std::string& done,
                      const MediaLineSink& report, const FileOps& ops) {
  if (record_placement(db, placement)) {
    report(done);
    return;
  }
  ::unlinkat(place.folder, item.name.c_str(), 0);
  ::unlinkat(place.folder, (item.name + ".sha256").c_str(), 0);
  sync_file(place.folder, place.shown_folder(), ops);
  report("Removed " + placement.path + ": item " + std::to_string(item.id) +
         " left the archive during the sync");
}

// Copies one item into the place; false when its read-back failed.
bool sync_item(const KestrumDB& db, const MediumPlace& place, const ItemRow& item,
               const MediaLineSink& report, const CancelToken& stop, const FileOps& ops) {
  const std::string path = place.shown(item.name);
  const std::string expected = item.sha256.value_or("");
  PlacementRecord placement{place.medium.id, item.id, path, utc_now(), "", "OK", place.medium.name};
  if (size_on_medium(place, item.name) == item.file_size) {
    const std::optional<UniqueFd> there =
        open_medium_file(place.folder, item.name, path, place.medium.name);
    if (there && read_back_digest(there->get(), path, COPY_BLOCK, stop, ops) == expected) {
      if (!medium_entry(place.folder, item.name + ".sha256", path + ".sha256"))
        write_checksum_file(place, item.name, expected, ops);
      for (const PlacementRecord& known : placements_on(db, place.medium.id))
        if (known.path == path)
          placement.written_at = known.written_at;
      placement.verified_at = utc_now();
      record_or_remove(db, place, item, placement,
                       "Already there " + path + ": item " + std::to_string(item.id), report, ops);
      return true;
    }
  }
  PartialFile partial(place, partial_name(item.name));
  copy_image(db, item, place, partial, stop, ops);
  placement.written_at = utc_now();
  std::string got;
  {
    const std::optional<UniqueFd> copy =
        open_medium_file(place.folder, partial.name(), partial.shown(), place.medium.name);
    if (!copy)
      throw_system_error(ENOENT, partial.shown());
    got = read_back_digest(copy->get(), partial.shown(), COPY_BLOCK, stop, ops);
  }
  place.check_mounted();
  if (got != expected) {
    report("FAIL " + path + ": read back " + got + ", expected " + expected);
    return false;
  }
  check_stop(stop);
  write_checksum_file(place, item.name, expected, ops);
  require_regular_or_absent(place.folder, item.name, path, place.medium.name);
  if (ops.renameat2(place.folder, partial.name(), place.folder, item.name, 0) != 0)
    throw_system_error(errno, path);
  partial.keep();
  sync_file(place.folder, place.shown_folder(), ops);
  if (!medium_still_mounted(place.top)) {
    // Renamed on a medium no longer mounted: no copy is recorded, and none
    // is left to be found there under its final name.
    ::unlinkat(place.folder, item.name.c_str(), 0);
    ::unlinkat(place.folder, (item.name + ".sha256").c_str(), 0);
    place.went_away();
  }
  placement.verified_at = utc_now();
  record_or_remove(db, place, item, placement,
                   "Copied " + path + ": item " + std::to_string(item.id), report, ops);
  return true;
}

}  // namespace

std::string read_back_digest(int fd, const std::string& shown, std::size_t block,
                             const CancelToken& stop, const FileOps& ops) {
  // The file's pages were flushed, so dropping them makes every read below
  // come from the medium.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  std::unique_ptr<std::byte[]> buffer(new std::byte[block]);
  for (;;) {
    check_stop(stop);
    const std::size_t got = read_some(fd, buffer.get(), block, shown, ops);
    if (got == 0)
      break;
    hash.update(buffer.get(), got);
  }
  return hash.hex_digest();
}

bool sync_to_medium(const KestrumDB& db, const MediumRecord& medium, const MountedMedium& mounted,
                    const std::string& dir, const std::vector<ItemRow>& chosen,
                    const MediaLineSink& report, const CancelToken& stop, const FileOps& ops) {
  // An item chosen twice (by id and by its category) is copied once.
  std::vector<ItemRow> items;
  std::set<std::int64_t> seen;
  for (const ItemRow& item : chosen)
    if (seen.insert(item.id).second)
      items.push_back(item);

  const UniqueFd top = open_medium_top(mounted.mount_point);
  if (!lies_on(top.get(), mounted))
    throw KestrumError("Medium " + medium.name + " is not mounted");
  UniqueFd folder = open_medium_folder(top.get(), dir, medium.name, false);
  MediumPlace place{medium, top.get(), folder ? folder.get() : -1, dir};
  check_names(place, items, placements_on(db, medium.id));
  std::int64_t needed = 0;
  for (const ItemRow& item : items) {
    if (const auto refusal = fat_refusal(mounted.identity.fs_type, medium.name, item))
      throw KestrumError(*refusal);
    const std::int64_t present = folder ? size_on_medium(place, item.name) : -1;
    needed += item.file_size - std::max<std::int64_t>(present, 0);
  }
  MediumRecord sizes;
  read_medium_sizes(mounted.mount_point, sizes);
  if (needed > sizes.free)
    throw KestrumError("Not enough free space on " + medium.name + ": " + human_bytes(needed) +
                       " needed, " + human_bytes(sizes.free) + " free");
  if (!folder) {
    folder = open_medium_folder(top.get(), dir, medium.name, true);
    place.folder = folder.get();
  }

  bool all_verified = true;
  for (const ItemRow& item : items) {
    check_stop(stop);
    try {
      all_verified = sync_item(db, place, item, report, stop, ops) && all_verified;
    } catch (const KestrumError& error) {
      // A write or read that failed because the medium was pulled says so.
      if (error.kind() != ErrorKind::cancelled && !medium_still_mounted(top.get()))
        place.went_away();
      throw;
    }
  }
  MediumRecord now_seen = medium;
  read_medium_sizes(mounted.mount_point, now_seen);
  now_seen.seen_at = utc_now();
  update_medium_seen(db, now_seen);
  return all_verified;
}

}  // namespace kestrum
