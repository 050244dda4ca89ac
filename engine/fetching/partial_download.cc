#include "engine/fetching/partial_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/sha256.h"
#include "engine/basics/file_ops.h"
#include "engine/storing/interrupted_work.h"

namespace kestrum {
namespace {

constexpr std::string_view STEM_PREFIX = "download-";
constexpr std::string_view BODY_SUFFIX = ".partial";
constexpr std::string_view RECORD_SUFFIX = ".record";
constexpr std::size_t HASH_CHARS = 32;

// True when `name` is "download-{32 hex}" followed by `suffix`.
bool is_partial_name(std::string_view name, std::string_view suffix) {
  if (name.size() != STEM_PREFIX.size() + HASH_CHARS + suffix.size() ||
      !name.starts_with(STEM_PREFIX) || !name.ends_with(suffix))
    return false;
  for (const char c : name.substr(STEM_PREFIX.size(), HASH_CHARS)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

std::optional<std::int64_t> parse_length(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

// The file at `path`, locked, when no other process holds it: a descriptor
// of its own conflicts with any other holder's. Kept while the file is
// removed, so that nobody takes it up meanwhile.
std::optional<UniqueFd> lock_if_free(const std::string& path) {
  UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!probe || ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0)
    return std::nullopt;  // held, or not a file we may open: leave it
  return probe;
}

// True when the name `path` still leads to the open file `fd`: a cleaner
// may have removed the name between the open and the lock.
bool still_named(int fd, const std::string& path) {
  struct stat by_fd {};
  struct stat by_name {};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
         by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
}

// True when `path` names something other than a plain file with one name: a
// symbolic link, a folder, a device, or a file linked in from elsewhere.
// Such a thing was put there, not written by a download.
bool is_foreign(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1);
}

// Removes the name `path` when is_foreign (the link or entry itself, never
// what it points to); a folder is left, as nothing here writes one.
void remove_if_foreign(const std::string& path, const FileOps& ops) {
  if (is_foreign(path))
    ops.unlink(path);
}

// Removes the split container that the record at `record` names, as
// remove_kept_container does; a record that is no download's own names none.
void remove_container_of(const std::string& record) {
  if (is_foreign(record))
    return;
  std::ifstream in(record, std::ios::binary);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("container="))
      remove_kept_container(line.substr(std::string_view("container=").size()),
                            final_component(record));
}

}  // namespace

std::string partial_download_stem(const std::string& url) {
  Sha256 hash;
  hash.update(url.data(), url.size());
  return std::string(STEM_PREFIX) + hash.hex_digest().substr(0, HASH_CHARS);
}

std::optional<PartialDownload> PartialDownload::open(const std::string& tmp, const std::string& url,
                                                     const std::string& shown, const FileOps& ops) {
  const std::string stem = join_path(tmp, partial_download_stem(url));
  std::string body = stem + std::string(BODY_SUFFIX);
  std::string record = stem + std::string(RECORD_SUFFIX);
  // Something put in place of the body or its record is dropped, and the
  // download starts afresh.
  if (is_foreign(body)) {
    remove_if_foreign(body, ops);
    remove_file(record, ops);
  }
  remove_if_foreign(record, ops);
  UniqueFd file;
  do {
    file = UniqueFd(ops.open(body, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file)
      throw_system_error(errno, shown);
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        return std::nullopt;
      throw_system_error(errno, shown);
    }
  } while (!still_named(file.get(), body));
  // Only a plain file of its own can be a body; anything else is not touched.
  const struct stat st = stat_open_file(file.get(), body);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return std::nullopt;
  return PartialDownload(std::move(file), std::move(body), std::move(record), ops);
}

std::int64_t PartialDownload::size() const {
  return stat_open_file(_file.get(), _body).st_size;
}

std::optional<PartialRecord> PartialDownload::record(const std::string& shown_url) const {
  if (is_foreign(_record))
    return std::nullopt;
  std::ifstream in(_record, std::ios::binary);
  PartialRecord record;
  std::optional<std::int64_t> length;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos)
      return std::nullopt;
    const std::string_view key = std::string_view(line).substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "url") {
      record.url = value;
    } else if (key == "validator") {
      record.validator = value;
    } else if (key == "length") {
      length = parse_length(value);
    } else if (key == "container") {
      record.container = value;
    }
  }
  if (record.url != shown_url || record.validator.empty() || !length)
    return std::nullopt;
  record.length = *length;
  if (record.length < size())
    return std::nullopt;
  return record;
}

void PartialDownload::write_record(const PartialRecord& record) const {
  std::ostringstream text;
  text << "url=" << record.url << "\nvalidator=" << record.validator << "\nlength=" << record.length
       << '\n';
  if (!record.container.empty())
    text << "container=" << record.container << '\n';
  const std::string content = text.str();
  // Made anew, never opened through whatever may stand at the name.
  remove_file(_record, *_ops);
  UniqueFd out = create_file(_record, 0600, true, *_ops);
  write_all(out.get(), content.data(), content.size(), _record, *_ops);
}

std::string PartialDownload::body_name() const {
  return final_component(_body);
}

std::string PartialDownload::record_name() const {
  return final_component(_record);
}

void PartialDownload::drop_record() const {
  remove_file(_record, *_ops);
}

void PartialDownload::restart() const {
  remove_file(_record, *_ops);
  if (::ftruncate(_file.get(), 0) != 0 || ::lseek(_file.get(), 0, SEEK_SET) != 0)
    throw_system_error(errno, _body);
}

void PartialDownload::remove() const {
  remove_file(_record, *_ops);
  remove_file(_body, *_ops);
}

UniqueFd PartialDownload::release() {
  remove_file(_record, *_ops);
  return std::move(_file);
}

void remove_expired_partials(const std::string& tmp, std::chrono::seconds max_age,
                             const FileOps& ops) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tmp.c_str()), ::closedir);
  if (!dir)
    return;
  std::set<std::string> bodies;
  std::set<std::string> records;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (is_partial_name(name, BODY_SUFFIX))
      bodies.insert(std::string(name.substr(0, name.size() - BODY_SUFFIX.size())));
    else if (is_partial_name(name, RECORD_SUFFIX))
      records.insert(std::string(name.substr(0, name.size() - RECORD_SUFFIX.size())));
  }
  const auto now = ops.now();
  const auto expired = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return false;
    const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    return now - written > max_age;
  };
  for (const std::string& stem : bodies) {
    const std::string body = join_path(tmp, stem + std::string(BODY_SUFFIX));
    const std::string record = join_path(tmp, stem + std::string(RECORD_SUFFIX));
    if (is_foreign(body)) {
      remove_if_foreign(body, ops);
      continue;  // its record, if any, goes below as a record without a body
    }
    const auto lock = lock_if_free(body);
    if (!lock)
      continue;
    if (!records.contains(stem) || (expired(body) && expired(record))) {
      remove_container_of(record);
      ops.unlink(record);
      ops.unlink(body);
    }
  }
  for (const std::string& stem : records) {
    const std::string record = join_path(tmp, stem + std::string(RECORD_SUFFIX));
    if (!bodies.contains(stem) || is_foreign(record) ||
        ::access(join_path(tmp, stem + std::string(BODY_SUFFIX)).c_str(), F_OK) != 0) {
      remove_container_of(record);
      ops.unlink(record);
    }
  }
}

}  // namespace kestrum
