/*
 * Finds the checksum files that belong to an item name and picks the one to delete with an item. A
 * file counts only if both its name and its single line fit the item name; the names give the
 * order, the lines give the digests. The choice then weighs the files carrying the item's digest
 * against the other items that share its name and digest.
 */
#include "engine/checksum_files.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "archive/errors.h"
#include "archive/path_text.h"

namespace kestrum {

namespace {

constexpr std::string_view SUFFIX = ".sha256";
constexpr std::size_t DIGEST_LENGTH = 64;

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
  // The length test keeps name and suffix from overlapping: for the name "a.sha256", the file
  // "a.sha256" starts and ends rightly but has nothing between.
  if (file.size() <= name.size() + SUFFIX.size() || !file.starts_with(name) ||
      !file.ends_with(SUFFIX))
    return std::nullopt;
  const std::string_view middle(file.data() + name.size(),
                                file.size() - name.size() - SUFFIX.size());
  // "_" and 1 to 19 digits without a leading zero: what unique_path writes.
  if (middle.size() < 2 || middle.size() > 20 || middle[0] != '_' || middle[1] == '0')
    return std::nullopt;
  // At most 19 digits reach this loop, so n cannot overflow 64 bits.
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
  // For a 5-byte name a valid file has 71 or 72 bytes and the buffer 73, so a longer file still
  // leaves at least 72 after the line feed is dropped and fails the length test.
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
  // Keyed by the number, so that 2 comes before 10 whatever order the folder is listed in.
  std::map<std::uint64_t, ChecksumFile> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(meta, error);
  if (error)
    throw KestrumError(error.message() + ": " + meta);
  for (const auto& entry : entries) {
    const std::string file = entry.path().filename().string();
    const auto counter = counter_of(file, name);
    if (!counter)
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

std::optional<std::string> checksum_file_to_remove(const KestrumEngine& engine,
                                                   const ItemRow& item) {
  if (!item.sha256)
    return std::nullopt;
  std::vector<ChecksumFile> carrying;
  for (ChecksumFile& file : checksum_files_for(engine.paths->meta, item.name)) {
    if (file.digest == *item.sha256)
      carrying.push_back(std::move(file));
  }
  std::size_t others = 0;
  for (const ListRow& row : engine.db->list_items()) {
    // The item's own row is skipped by id, so the count is the same whether or not it is still in
    // the index.
    if (row.id != item.id && row.name == item.name && row.sha256 == item.sha256)
      ++others;
  }
  // With two other such items, two files are all kept; of three, the highest numbered is returned.
  if (carrying.size() <= others)
    return std::nullopt;
  return carrying.back().path;
}

}  // namespace kestrum
