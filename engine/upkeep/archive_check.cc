#include "engine/upkeep/archive_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/storing/checksum_files.h"
#include "index/checksum_file_table.h"
#include "index/provenance_table.h"
#include "index/storage_mode.h"

namespace kestrum {
namespace {

using Identity = std::pair<dev_t, ino_t>;
using Kind = Unaccounted::Kind;

// The entry itself (lstat): a link is its own entry, never what it points at.
std::optional<struct stat> entry_stat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return st;
}

// The folder at `path`, following links, as containers are reached.
std::optional<Identity> folder_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// The names in `folder` other than "." and "..", in byte order; none when
// the folder is missing.
std::vector<std::string> folder_entries(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) {
    if (errno == ENOENT)
      return {};
    throw_system_error(errno, folder);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The folder part of a path text: everything before its last "/".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What the index names, gathered item by item, and what it names wrongly.
class Named {
 public:
  // Notes a file of item `item_id` that must exist: a missing one is
  // reported, and so is a regular one that does not hold the `recorded`
  // bytes (when given); `into` gains its identity.
  void required(const std::string& path, std::int64_t item_id, std::set<Identity>& into,
                std::optional<std::int64_t> recorded = std::nullopt) {
    if (!noted(path, item_id, into)) {
      _findings.push_back({Kind::missing_file, path, item_id});
      return;
    }
    const auto st = entry_stat(path);
    if (recorded && st && S_ISREG(st->st_mode) && st->st_size != *recorded)
      _findings.push_back({Kind::wrong_size, path, item_id, st->st_size, *recorded});
  }

  // Notes an item whose checksum file, expected at `path`, is not there.
  void missing_checksum(const std::string& path, std::int64_t item_id) {
    _findings.push_back({Kind::missing_checksum, path, item_id});
  }

  // Notes a file of item `item_id` whose absence is not reported here.
  bool noted(const std::string& path, std::int64_t item_id, std::set<Identity>& into) {
    const auto st = entry_stat(path);
    if (!st)
      return false;
    into.insert(Identity{st->st_dev, st->st_ino});
    if (!S_ISREG(st->st_mode) && _reported.insert(path).second)
      _findings.push_back({Kind::not_regular, path, item_id});
    return true;
  }

  std::set<Identity> isos_files;
  std::set<Identity> container_files;
  std::set<Identity> meta_files;
  std::map<Identity, std::string> containers;  // identity to path text

  std::vector<Unaccounted> take_findings() { return std::move(_findings); }

 private:
  std::vector<Unaccounted> _findings;
  std::set<std::string> _reported;
};

void report_unnamed(const std::string& folder, const std::set<Identity>& named, Kind kind,
                    std::vector<Unaccounted>& found) {
  for (const std::string& name : folder_entries(folder)) {
    const std::string path = join_path(folder, name);
    const auto st = entry_stat(path);
    if (!st || !named.contains(Identity{st->st_dev, st->st_ino}))
      found.push_back({kind, path});
  }
}

}  // namespace

std::vector<Unaccounted> check_archive(const KestrumPaths& paths, const KestrumDB& db) {
  Named named;
  const std::vector<ListRow> items = db.list_items();
  for (const ListRow& item : items) {
    if (storage_mode_of(item.storage_mode) == StorageMode::whole) {
      named.required(item.stored_path, item.id, named.isos_files, item.file_size);
      continue;
    }
    // A split item: its manifest names the container it stands in.
    named.required(item.stored_path, item.id, named.container_files);
    const std::string container = parent_of(item.stored_path);
    if (const auto id = folder_identity(container))
      named.containers.emplace(*id, container);
    for (const PartRow& part : db.get_parts(item.id))
      named.required(part.part_path, item.id, named.container_files, part.part_size);
  }
  const auto recorded = recorded_checksum_files(db);
  const auto checksums = checksum_files_of_items(paths.meta, items, recorded);
  for (const ListRow& item : items) {
    // Where the item's checksum file is, else where it should be.
    const auto found = checksums.find(item.id);
    const std::string path =
        found != checksums.end() ? found->second : join_path(paths.meta, item.name + ".sha256");
    if (!named.noted(path, item.id, named.meta_files))
      named.missing_checksum(path, item.id);
  }
  for (const KeptEvidence& kept : kept_evidence(db))
    named.noted(kept.path, kept.item_id, named.meta_files);

  std::vector<Unaccounted> found;
  report_unnamed(paths.isos, named.isos_files, Kind::unlisted_file, found);
  std::set<Identity> containers;
  for (const auto& [id, path] : named.containers)
    containers.insert(id);
  for (const std::string& name : folder_entries(paths.shards)) {
    const std::string path = join_path(paths.shards, name);
    const auto id = folder_identity(path);
    const auto st = entry_stat(path);
    // A link to a container is not the container: only the folder itself.
    if (!id || !st || S_ISLNK(st->st_mode) || !containers.contains(*id))
      found.push_back({Kind::unlisted_container, path});
  }
  std::vector<Unaccounted> strays;
  for (const auto& [id, container] : named.containers)
    report_unnamed(container, named.container_files, Kind::unlisted_part, strays);
  std::sort(strays.begin(), strays.end(),
            [](const Unaccounted& a, const Unaccounted& b) { return a.path < b.path; });
  found.insert(found.end(), strays.begin(), strays.end());
  report_unnamed(paths.meta, named.meta_files, Kind::orphan_checksum, found);

  std::vector<Unaccounted> wrong = named.take_findings();
  std::stable_sort(wrong.begin(), wrong.end(), [](const Unaccounted& a, const Unaccounted& b) {
    return std::pair(a.kind, a.path) < std::pair(b.kind, b.path);
  });
  found.insert(found.end(), wrong.begin(), wrong.end());
  return found;
}

std::string describe(const Unaccounted& finding) {
  switch (finding.kind) {
    case Kind::unlisted_file:
      return "Unlisted file in isos: " + finding.path;
    case Kind::unlisted_container:
      return "Unlisted container in shards: " + finding.path;
    case Kind::unlisted_part:
      return "Unlisted file in a container: " + finding.path;
    case Kind::orphan_checksum:
      return "Checksum file without an item: " + finding.path;
    case Kind::not_regular:
      return "Not a regular file of item " + std::to_string(finding.item_id) + ": " + finding.path;
    case Kind::missing_file:
      return "Missing stored file of item " + std::to_string(finding.item_id) + ": " + finding.path;
    case Kind::wrong_size:
      return "Wrong size of stored file of item " + std::to_string(finding.item_id) + " (" +
             std::to_string(finding.size) + " bytes, " + std::to_string(finding.recorded_size) +
             " recorded): " + finding.path;
    case Kind::missing_checksum:
      return "Missing checksum file of item " + std::to_string(finding.item_id) + ": " +
             finding.path;
  }
  return finding.path;
}

}  // namespace kestrum
