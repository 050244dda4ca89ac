#include "engine/media/media_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "archive/errors.h"
#include "archive/rules.h"
#include "engine/basics/hash_stream.h"
#include "engine/basics/thread_start.h"
#include "engine/engine_calls.h"
#include "engine/media/media_sync.h"
#include "engine/media/media_text.h"
#include "engine/media/medium_files.h"

namespace kestrum {
namespace {

bool is_image_name(const std::string& name) {
  if (name.size() < 4 || name.starts_with("."))
    return false;
  std::string end = name.substr(name.size() - 4);
  for (char& c : end)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".iso";
}

// What a scan looks at: a regular file, a link (never followed), or
// anything else (a FIFO, a device, a socket), by its path from the top.
struct FoundEntry {
  std::string path;
  enum Kind { file, link, other } kind = file;
};

// What the walk reports: image names, recorded paths, and links on the way to
// a recorded path.
struct Wanted {
  std::set<std::string> paths;
  std::set<std::string> folders;

  explicit Wanted(const std::map<std::string, PlacementRecord>& recorded) {
    for (const auto& [path, placement] : recorded) {
      paths.insert(path);
      for (std::size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1))
        folders.insert(path.substr(0, slash));
    }
  }
};

// Lists the open `folder` (at `prefix` below the top) and the folders below
// it on the same file system, without following links or opening anything
// but folders.
void walk(int folder, const std::string& prefix, dev_t device, const Wanted& wanted,
          std::vector<FoundEntry>& found) {
  const int listing_fd = ::dup(folder);
  if (listing_fd < 0)
    throw_system_error(errno, prefix.empty() ? "." : prefix);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  if (!listing) {
    ::close(listing_fd);
    throw_system_error(errno, prefix.empty() ? "." : prefix);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string path = prefix + name;
    const std::optional<struct stat> st = medium_entry(folder, name, path);
    if (!st)
      continue;  // gone since it was listed
    const bool wanted_name = is_image_name(name) || wanted.paths.contains(path);
    if (S_ISDIR(st->st_mode)) {
      if (st->st_dev != device)
        continue;  // another file system mounted inside the medium
      const UniqueFd inner(
          ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner)
        walk(inner.get(), path + "/", device, wanted, found);
    } else if (S_ISREG(st->st_mode)) {
      if (wanted_name)
        found.push_back({path, FoundEntry::file});
    } else if (S_ISLNK(st->st_mode)) {
      if (wanted_name || wanted.folders.contains(path))
        found.push_back({path, FoundEntry::link});
    } else if (wanted_name) {
      found.push_back({path, FoundEntry::other});
    }
  }
}

// The entries of interest on the medium whose top is open as `top`, sorted.
std::vector<FoundEntry> medium_entries(int top, const Wanted& wanted) {
  struct stat st {};
  if (::fstat(top, &st) != 0)
    throw_system_error(errno, ".");
  std::vector<FoundEntry> found;
  walk(top, "", st.st_dev, wanted, found);
  std::sort(found.begin(), found.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return a.path < b.path; });
  return found;
}

// Digests of the regular files among `entries` (empty for the others and
// for a file gone since), hashed by `workers` workers, each taking the next
// file, their buffers together within STREAMS_BUDGET.
std::vector<std::string> hash_all(int top, const std::string& medium,
                                  const std::vector<FoundEntry>& entries, const CancelToken& stop,
                                  const FileOps& ops, unsigned workers) {
  const unsigned count = std::clamp<unsigned>(
      workers, 1, static_cast<unsigned>(std::max<std::size_t>(entries.size(), 1)));
  // Reads of a few MiB keep a medium streaming; more workers read less each.
  const std::size_t block =
      std::clamp<std::size_t>(STREAMS_BUDGET / count / IO_BLOCK, 1, 4) * IO_BLOCK;
  std::vector<std::string> digests(entries.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < entries.size(); i = next++) {
        if (entries[i].kind != FoundEntry::file)
          continue;
        const std::string& path = entries[i].path;
        if (const std::optional<UniqueFd> file = open_medium_file(top, path, path, medium))
          digests[i] = read_back_digest(file->get(), path, block, stop, ops);
      }
    } catch (...) {
      const std::lock_guard lock(failure_lock);
      if (!failure)
        failure = std::current_exception();
      next = entries.size();
    }
  };
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < count; ++i) {
    try {
      threads.push_back(start_thread<std::jthread>(work));
    } catch (const KestrumError&) {
      if (threads.empty())
        throw;
      break;  // fewer workers than hoped for: those started share all the work
    }
  }
  threads.clear();
  if (failure)
    std::rethrow_exception(failure);
  return digests;
}

// The line for a good copy of `item`: STALE when a newer version is stored.
std::string good_line(const std::string& path, const ItemRow& item, const std::vector<ListRow>& all,
                      std::string& result) {
  const ListRow* newest = nullptr;
  for (const ListRow& other : all)
    if (is_newer_version(other.name, item.name) &&
        (newest == nullptr || is_newer_version(other.name, newest->name)))
      newest = &other;
  result = newest ? "STALE" : "OK";
  if (newest)
    return "STALE " + path + ": item " + std::to_string(item.id) + " has a newer version " +
           newest->name;
  return "OK " + path + ": item " + std::to_string(item.id);
}

}  // namespace

ScanResult scan_medium(const KestrumDB& db, const MediumRecord& medium,
                       const MountedMedium& mounted, const CancelToken& stop, const FileOps& ops,
                       unsigned workers) {
  std::map<std::string, PlacementRecord> recorded;
  for (PlacementRecord& placement : placements_on(db, medium.id))
    recorded.emplace(placement.path, std::move(placement));
  const UniqueFd top = open_medium_top(mounted.mount_point);
  if (!lies_on(top.get(), mounted))
    throw KestrumError("Medium " + medium.name + " is not mounted");
  const std::vector<FoundEntry> entries = medium_entries(top.get(), Wanted(recorded));
  const std::vector<std::string> digests =
      hash_all(top.get(), medium.name, entries, stop, ops, workers);
  const std::vector<ListRow> all = db.list_items();

  std::map<std::string, std::string> lines;  // by path, so that MISSING sorts in
  ScanResult scan;
  const std::string now = utc_now();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& path = entries[i].path;
    const auto known = recorded.find(path);
    if (entries[i].kind != FoundEntry::file || digests[i].empty()) {
      if (digests[i].empty() && entries[i].kind == FoundEntry::file)
        continue;  // removed since it was listed: MISSING below when recorded
      const std::string what = entries[i].kind == FoundEntry::link ? "LINK " : "NOT A FILE ";
      lines[path] = what + path;
      if (known != recorded.end()) {
        // A link is never followed: the recorded copy is not there.
        lines[path] += ": in place of item " + std::to_string(known->second.item_id);
        known->second.result = "MISSING";
        known->second.verified_at = now;
        record_placement(db, known->second);
        scan.damaged = true;
        recorded.erase(known);
      }
      continue;
    }
    std::optional<ItemRow> item;
    if (known != recorded.end())
      item = db.get_item(known->second.item_id);
    // A file that is another item than the one recorded there is that item.
    if (!item || item->sha256.value_or("") != digests[i])
      if (const auto match = db.find_by_digest(digests[i]))
        item = db.get_item(match->id);
    if (!item) {
      lines[path] = "UNKNOWN " + path;
      continue;
    }
    PlacementRecord placement = known != recorded.end()
                                    ? known->second
                                    : PlacementRecord{medium.id, item->id, path, now, "", "", ""};
    if (known != recorded.end())
      recorded.erase(known);
    placement.item_id = item->id;
    placement.verified_at = now;
    if (item->sha256.value_or("") == digests[i]) {
      lines[path] = good_line(path, *item, all, placement.result);
    } else {
      placement.result = "CORRUPT";
      scan.damaged = true;
      lines[path] = "CORRUPT " + path + ": expected " + item->sha256.value_or("") + " of item " +
                    std::to_string(item->id) + ", got " + digests[i];
    }
    record_placement(db, placement);
  }
  for (auto& [path, placement] : recorded) {
    placement.result = "MISSING";
    record_placement(db, placement);
    scan.damaged = true;
    lines[path] = "MISSING " + path + ": item " + std::to_string(placement.item_id);
  }
  for (auto& [path, line] : lines)
    scan.lines.push_back(std::move(line));
  MediumRecord seen = medium;
  read_medium_sizes(mounted.mount_point, seen);
  seen.seen_at = now;
  update_medium_seen(db, seen);
  return scan;
}

}  // namespace kestrum
