/*
 * Finds which checksum file in a folder belongs to which item. A file counts for a name when both
 * its file name and its single line fit that name, and candidates are ordered by the counter in
 * the file name. Files recorded in the index are assigned first; the items left over then take, in
 * id order, the first unclaimed file with their digest. Removal asks for one item's file by the
 * same assignment, so that it does not pick a file that goes to another item.
 */
#include "engine/storing/checksum_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "index/checksum_file_table.h"

namespace kestrum {

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;

// lstat's identity: a link is itself, not what it points at.
std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  // An inode number is unique only within its file system, so the device is part of the identity.
  return FileIdentity{st.st_dev, st.st_ino};
}

constexpr std::string_view SUFFIX = ".sha256";
constexpr std::size_t DIGEST_LENGTH = 64;

// Only lowercase hex passes; the same digest in capitals is rejected.
bool is_digest(std::string_view text) {
  return text.size() == DIGEST_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The counter of a checksum file name for `name`: 0 for "{name}.sha256", n
// for "{name}_{n}.sha256", nullopt for any other file name.
std::optional<std::uint64_t> counter_of(const std::string& file, const std::string& name) {
  if (file == name + std::string(SUFFIX))
    return 0;
  // The length test comes first so that the subtraction below cannot wrap, and so that name and
  // suffix do not overlap. For the name "a", "a_12.sha256" leaves "_12" as the middle.
  if (file.size() <= name.size() + SUFFIX.size() || !file.starts_with(name) ||
      !file.ends_with(SUFFIX))
    return std::nullopt;
  const std::string_view middle(file.data() + name.size(),
                                file.size() - name.size() - SUFFIX.size());
  // "_" and 1 to 19 digits without a leading zero: what unique_path writes.
  if (middle.size() < 2 || middle.size() > 20 || middle[0] != '_' || middle[1] == '0')
    return std::nullopt;
  // Nineteen digits stay below 2^64, so this cannot overflow. With leading zeros refused, two
  // different file names cannot give the same counter.
  std::uint64_t n = 0;
  for (char c : middle.substr(1)) {
    if (c < '0' || c > '9')
      return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The digest of a checksum file whose line names `name`, or nullopt.
std::optional<std::string> digest_in(const std::string& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  // A checksum line is short; anything much longer is not one.
  std::string text(DIGEST_LENGTH + 2 + name.size() + 2, '\0');
  // The buffer is one byte longer than a valid line with its newline, which exposes longer files.
  // For a 5-character name the line is 71 bytes and the buffer 73: a longer file fills it and
  // still has at least 72 after the newline is dropped, so the size test fails.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.ends_with('\n'))
    text.pop_back();
  if (text.size() != DIGEST_LENGTH + 2 + name.size())
    return std::nullopt;
  const std::string digest = text.substr(0, DIGEST_LENGTH);
  if (!is_digest(digest) || text.compare(DIGEST_LENGTH, 2, "  ") != 0 ||
      text.compare(DIGEST_LENGTH + 2, std::string::npos, name) != 0)
    return std::nullopt;
  return digest;
}

}  // namespace

std::vector<ChecksumFile> checksum_files_for(const std::string& meta, const std::string& name) {
  // Keyed by number, so that counter 2 comes before 10, which sorting by file name would reverse.
  std::map<std::uint64_t, ChecksumFile> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(meta, error);
  if (error)
    throw KestrumError(error.message() + ": " + meta);
  for (const auto& entry : entries) {
    const std::string file = entry.path().filename().string();
    const auto counter = counter_of(file, name);
    std::error_code kind_error;
    // is_regular_file follows links, so a link to a regular file passes it and has to be excluded
    // separately.
    if (!counter || !entry.is_regular_file(kind_error) || entry.is_symlink(kind_error))
      continue;
    const std::string path = join_path(meta, file);
    if (const auto digest = digest_in(path, name))
      found.emplace(*counter, ChecksumFile{path, *digest, *counter});
  }
  std::vector<ChecksumFile> files;
  for (auto& [counter, file] : found)
    files.push_back(std::move(file));
  return files;
}

std::map<std::int64_t, std::string> checksum_files_of_items(
    const std::string& meta, const std::vector<ListRow>& items,
    const std::map<std::int64_t, std::string>& recorded) {
  std::map<std::int64_t, std::string> found;
  std::set<FileIdentity> claimed;
  for (const auto& [id, path] : recorded) {
    // A recorded path is kept even when no file is there; it then merely claims no identity.
    found.emplace(id, path);
    if (const auto identity = identity_of(path))
      claimed.insert(*identity);
  }
  std::vector<const ListRow*> unrecorded;
  for (const ListRow& item : items) {
    if (item.sha256 && !recorded.contains(item.id))
      unrecorded.push_back(&item);
  }
  // The lowest id chooses first, so the result does not depend on the order of `items`.
  std::sort(unrecorded.begin(), unrecorded.end(),
            [](const ListRow* a, const ListRow* b) { return a->id < b->id; });
  // Keeps the candidates by name, so the folder is scanned once for items that share one.
  std::map<std::string, std::vector<ChecksumFile>> by_name;
  for (const ListRow* item : unrecorded) {
    auto files = by_name.find(item->name);
    if (files == by_name.end())
      files = by_name.emplace(item->name, checksum_files_for(meta, item->name)).first;
    for (const ChecksumFile& file : files->second) {
      const auto identity = identity_of(file.path);
      // The claim is made last, so a file with another digest stays free. If items 3 and 7 share
      // name and digest and two files match, 3 takes the lower counter and 7 the other; with one
      // file, 7 gets none. Hard links to one file count as a single claim.
      if (file.digest == *item->sha256 && identity && claimed.insert(*identity).second) {
        found.emplace(item->id, file.path);
        break;
      }
    }
  }
  return found;
}

std::optional<std::string> checksum_file_to_remove(const std::string& meta, const KestrumDB& db,
                                                   const ItemRow& item) {
  if (auto recorded = recorded_checksum_file(db, item.id))
    return recorded;
  // Without a recorded file the assignment is worked out for all items, because what this one gets
  // depends on what the others claim.
  const std::map<std::int64_t, std::string> files =
      checksum_files_of_items(meta, db.list_items(), recorded_checksum_files(db));
  const auto own = files.find(item.id);
  if (own == files.end())
    return std::nullopt;
  return own->second;
}

}  // namespace kestrum
