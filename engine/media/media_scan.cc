#include "engine/media/media_scan.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "archive/rules.h"
#include "engine/media/media_sync.h"
#include "engine/media/media_text.h"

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

// The ".iso" files under `top`, relative to it, sorted.
std::vector<std::string> image_files(const std::string& top) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (auto entry =
           fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied);
       entry != fs::recursive_directory_iterator(); ++entry) {
    if (entry->is_regular_file() && is_image_name(entry->path().filename().string()))
      found.push_back(fs::relative(entry->path(), top).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Digests of `paths` (relative to `top`), hashed by as many workers as there
// are cores, each taking the next file.
std::vector<std::string> hash_all(const std::string& top, const std::vector<std::string>& paths,
                                  const CancelToken& stop) {
  std::vector<std::string> digests(paths.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  const auto work = [&] {
    try {
      for (std::size_t i = next++; i < paths.size(); i = next++)
        digests[i] = read_back_digest(top + "/" + paths[i], stop);
    } catch (...) {
      const std::lock_guard lock(failure_lock);
      if (!failure)
        failure = std::current_exception();
      next = paths.size();
    }
  };
  const unsigned count =
      std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                           static_cast<unsigned>(std::max<std::size_t>(paths.size(), 1)));
  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < count; ++i)
    workers.emplace_back(work);
  workers.clear();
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
                       const MountedMedium& mounted, const CancelToken& stop) {
  const std::vector<std::string> paths = image_files(mounted.mount_point);
  const std::vector<std::string> digests = hash_all(mounted.mount_point, paths, stop);
  const std::vector<ListRow> all = db.list_items();
  std::map<std::string, PlacementRecord> recorded;
  for (PlacementRecord& placement : placements_on(db, medium.id))
    recorded.emplace(placement.path, std::move(placement));

  std::map<std::string, std::string> lines;  // by path, so that MISSING sorts in
  ScanResult scan;
  const std::string now = utc_now();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    const auto known = recorded.find(path);
    std::optional<ItemRow> item;
    if (known != recorded.end())
      item = db.get_item(known->second.item_id);
    else if (const auto match = db.find_by_digest(digests[i]))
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
  read_sizes(mounted.mount_point, seen);
  seen.seen_at = now;
  update_medium_seen(db, seen);
  return scan;
}

}  // namespace kestrum
