/*
 * Walks the index to gather what it accounts for, then lists the three archive folders and reports
 * the entries left over. The walk fills sets of identities and a count of checksum lines, and sets
 * aside stored paths that cannot be found. The folder passes draw on these, so they run after the
 * whole index is read.
 */
#include "engine/archive_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "index/storage_mode.h"

namespace kestrum {
namespace {

using Identity = std::pair<dev_t, ino_t>;

// stat follows links, so a link gets the identity of its target. Any failure of stat, not just a
// missing file, ends as nullopt.
std::optional<Identity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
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
  // readdir promises no order. Sorting fixes the order of the findings and which of several equal
  // checksum files is matched first.
  std::sort(names.begin(), names.end());
  return names;
}

// The folder part of a path text: everything before its last "/".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  // A slash at index 0 is the root itself: "/a" gives "/", while "shards/x/m" gives "shards/x".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A file that is empty or cannot be opened gives an empty line, which matches no key, as each key
// holds two spaces.
std::string first_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  return line;
}

// What the index names: stored files, containers, and the checksum lines
// its items would have, with how many items have each.
struct Named {
  std::set<Identity> files;
  std::set<Identity> containers;
  std::map<std::string, int> checksum_lines;
};

// With a null `into` the path is only checked for presence.
void note_stored(const std::string& path, std::int64_t item_id, std::set<Identity>* into,
                 std::vector<Unaccounted>& missing) {
  const auto id = identity_of(path);
  if (!id) {
    missing.push_back({Unaccounted::Kind::missing_file, path, item_id});
  } else if (into != nullptr) {
    into->insert(*id);
  }
}

}  // namespace

std::vector<Unaccounted> check_archive(const KestrumPaths& paths, const KestrumDB& db) {
  Named named;
  std::vector<Unaccounted> missing;
  for (const ListRow& item : db.list_items()) {
    if (item.sha256)
      ++named.checksum_lines[*item.sha256 + "  " + item.name];
    if (storage_mode_of(item.storage_mode) == StorageMode::whole) {
      note_stored(item.stored_path, item.id, &named.files, missing);
      continue;
    }
    // A split item: its manifest names the container it stands in.
    note_stored(item.stored_path, item.id, nullptr, missing);
    // Taken from the path even when the manifest is missing, so a container that lost it is not
    // reported as unlisted too.
    if (const auto container = identity_of(parent_of(item.stored_path)))
      named.containers.insert(*container);
    for (const PartRow& part : db.get_parts(item.id))
      note_stored(part.part_path, item.id, nullptr, missing);
  }

  std::vector<Unaccounted> found;
  for (const std::string& name : folder_entries(paths.isos)) {
    const std::string path = join_path(paths.isos, name);
    const auto id = identity_of(path);
    // An entry that cannot be looked up, such as a dangling link, counts as unlisted.
    if (!id || !named.files.contains(*id))
      found.push_back({Unaccounted::Kind::unlisted_file, path});
  }
  for (const std::string& name : folder_entries(paths.shards)) {
    const std::string path = join_path(paths.shards, name);
    const auto id = identity_of(path);
    if (!id || !named.containers.contains(*id))
      found.push_back({Unaccounted::Kind::unlisted_container, path});
  }
  for (const std::string& name : folder_entries(paths.meta)) {
    const std::string path = join_path(paths.meta, name);
    const auto line = named.checksum_lines.find(first_line(path));
    // Each match uses up one item: if two items share a line, its count starts at 2, two files
    // bring it to 0, and a third is reported.
    if (line == named.checksum_lines.end() || line->second == 0) {
      found.push_back({Unaccounted::Kind::orphan_checksum, path});
    } else {
      --line->second;
    }
  }
  // These were collected in index order; missing_file is the last kind, so they follow the folder
  // findings.
  std::sort(missing.begin(), missing.end(),
            [](const Unaccounted& a, const Unaccounted& b) { return a.path < b.path; });
  found.insert(found.end(), missing.begin(), missing.end());
  return found;
}

std::string describe(const Unaccounted& finding) {
  switch (finding.kind) {
    case Unaccounted::Kind::unlisted_file:
      return "Unlisted file in isos: " + finding.path;
    case Unaccounted::Kind::unlisted_container:
      return "Unlisted container in shards: " + finding.path;
    case Unaccounted::Kind::orphan_checksum:
      return "Checksum file without an item: " + finding.path;
    case Unaccounted::Kind::missing_file:
      return "Missing stored file of item " + std::to_string(finding.item_id) + ": " + finding.path;
  }
  return finding.path;
}

}  // namespace kestrum
