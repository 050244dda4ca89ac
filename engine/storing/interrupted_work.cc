#include "engine/storing/interrupted_work.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/basics/file_ops.h"
#include "engine/storing/claim_name.h"
#include "engine/storing/staging_file.h"
#include "index/storage_mode.h"

namespace kestrum {

namespace {

constexpr std::string_view NOTE_MARK = ".removal-";
constexpr std::size_t NOTE_TOKEN_DIGITS = 16;
constexpr std::string_view MANIFEST_SUFFIX = ".manifest.txt";
// The note's last line: a note without it was cut short by a kill, before
// any row was deleted.
constexpr std::string_view NOTE_END = ".\n";

using FileKey = std::pair<dev_t, ino_t>;  // a folder's identity

// What tells a file from another that took its name and, maybe, its freed
// inode number since: for a file its device, inode, size and modification
// time; for a folder (whose time changes as its files go) device and inode.
struct Identity {
  std::uint64_t device = 0, inode = 0, size = 0, seconds = 0, nanoseconds = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  Identity id{st.st_dev, st.st_ino, 0, 0, 0};
  if (!folder) {
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    id.nanoseconds = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  }
  return id;
}

// One line of a note: "{kind} {device} {inode} {size} {seconds}
// {nanoseconds} {length}:{path}\n", where the kind is "F" for a file and "D"
// for a folder. Nothing for a path that is not there.
std::string note_line(char kind, const std::string& path) {
  const auto id = identity_of(path, kind == 'D');
  if (!id)
    return {};
  std::string line(1, kind);
  for (const std::uint64_t number : {id->device, id->inode, id->size, id->seconds, id->nanoseconds})
    line += " " + std::to_string(number);
  return line + " " + std::to_string(path.size()) + ":" + path + "\n";
}

// The item id of a note's name, or nullopt for any other name.
std::optional<std::int64_t> note_item(std::string_view entry) {
  if (entry.size() < 2 + NOTE_MARK.size() + NOTE_TOKEN_DIGITS || entry.front() != '.')
    return std::nullopt;
  const std::string_view token = entry.substr(entry.size() - NOTE_TOKEN_DIGITS);
  const std::size_t mark_at = entry.size() - NOTE_TOKEN_DIGITS - NOTE_MARK.size();
  if (entry.substr(mark_at, NOTE_MARK.size()) != NOTE_MARK ||
      token.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  const std::string_view digits = entry.substr(1, mark_at - 1);
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return id;
}

// One entry of a note.
struct NotedFile {
  bool folder = false;
  Identity id;
  std::string path;
};

// Reads the entries of a complete note; nullopt for one cut short or not a
// note at all.
std::optional<std::vector<NotedFile>> read_note(std::string_view text) {
  if (!text.ends_with(NOTE_END))
    return std::nullopt;
  text.remove_suffix(NOTE_END.size());
  std::vector<NotedFile> files;
  const auto number = [&text](auto& value, char until) {
    const std::size_t stop = text.find(until);
    if (stop == std::string_view::npos)
      return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + stop, value);
    text.remove_prefix(stop + 1);
    return error == std::errc() && end == text.data() - 1;
  };
  while (!text.empty()) {
    if (text.size() < 2 || (text[0] != 'F' && text[0] != 'D') || text[1] != ' ')
      return std::nullopt;
    NotedFile file;
    file.folder = text[0] == 'D';
    text.remove_prefix(2);
    Identity& id = file.id;
    std::size_t length = 0;
    if (!number(id.device, ' ') || !number(id.inode, ' ') || !number(id.size, ' ') ||
        !number(id.seconds, ' ') || !number(id.nanoseconds, ' ') || !number(length, ':') ||
        text.size() < length + 1 || text[length] != '\n')
      return std::nullopt;
    file.path = std::string(text.substr(0, length));
    text.remove_prefix(length + 1);
    files.push_back(std::move(file));
  }
  return files;
}

// Whether `path` is still the file the note named.
bool still_noted(const NotedFile& file) {
  return identity_of(file.path, file.folder) == file.id;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the folder open as `dir_fd`, "." and ".." left out; empty
// when it cannot be read.
std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  const int copy = ::dup(dir_fd);
  if (copy < 0)
    return names;
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return names;
  }
  // The copy shares its place in the folder with `dir_fd`: start from the
  // top, whoever read it before.
  ::rewinddir(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  return names;
}

// Opens `entry` of the folder `dir` and takes its lock without waiting;
// nullopt when it cannot be opened, is held by a live process, or is no
// longer named so once locked.
std::optional<UniqueFd> lock_leftover(int dir, const std::string& entry, int flags) {
  const int fd = ::openat(dir, entry.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  UniqueFd file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !names_open_file(dir, entry, fd))
    return std::nullopt;
  return file;
}

void finish_removals(const std::string& tmp, const KestrumDB& db) {
  const int dir = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return;
  const UniqueFd tmp_dir(dir);
  for (const std::string& entry : names_in(dir)) {
    const auto item_id = note_item(entry);
    if (!item_id)
      continue;
    const auto note = lock_leftover(dir, entry, O_NONBLOCK);
    if (!note)
      continue;
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(note->get(), buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0)
      continue;
    const auto files = read_note(text);
    try {
      // A remove killed before its rows went leaves the item whole.
      if (files && !db.get_item(*item_id)) {
        for (const NotedFile& file : *files) {
          if (!still_noted(file))
            continue;
          if (file.folder)
            ::rmdir(file.path.c_str());
          else
            ::unlink(file.path.c_str());
        }
      }
    } catch (const KestrumError&) {
      continue;  // the index cannot say now; the next opening asks again
    }
    ::unlinkat(dir, entry.c_str(), 0);
  }
}

constexpr std::string_view KEPT_MARK = ".kept-for-";

// Whether a container holding `names` carries a kept mark whose record is
// still in `tmp`: a stopped download resumes into it.
bool kept_for_a_download(const std::vector<std::string>& names, const std::string& tmp) {
  for (const std::string& name : names) {
    if (name.starts_with(KEPT_MARK) &&
        ::access(join_path(tmp, name.substr(KEPT_MARK.size())).c_str(), F_OK) == 0)
      return true;
  }
  return false;
}

void clear_containers(const std::string& shards, const std::string& tmp, const KestrumDB& db) {
  const int dir = ::open(shards.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return;
  const UniqueFd shards_dir(dir);
  std::optional<std::set<FileKey>> named;  // read only when needed
  for (const std::string& entry : names_in(dir)) {
    const auto container = lock_leftover(dir, entry, O_DIRECTORY);
    if (!container)
      continue;
    const std::vector<std::string> names = names_in(container->get());
    bool has_manifest = false;
    for (const std::string& name : names)
      has_manifest = has_manifest || name.ends_with(MANIFEST_SUFFIX);
    if (has_manifest || kept_for_a_download(names, tmp))
      continue;
    struct stat st {};
    if (::fstat(container->get(), &st) != 0)
      continue;
    try {
      if (!named) {
        // The containers the index names, by their split items' manifests.
        named.emplace();
        for (const ListRow& row : db.list_items()) {
          if (storage_mode_of(row.storage_mode) == StorageMode::split) {
            if (const auto folder = stat_if_exists(parent_path(row.stored_path)))
              named->insert(FileKey{folder->st_dev, folder->st_ino});
          }
        }
      }
    } catch (const KestrumError&) {
      return;
    }
    if (named->contains(FileKey{st.st_dev, st.st_ino}))
      continue;
    std::error_code ignored;
    std::filesystem::remove_all(join_path(shards, entry), ignored);
  }
}

}  // namespace

RemovalNote::RemovalNote(const std::string& tmp, std::int64_t item_id,
                         const std::vector<std::string>& files,
                         const std::vector<std::string>& folders, const FileOps& ops) {
  make_directories(tmp, ops);  // made again when someone removed it
  _tmp = open_directory(tmp);
  std::string text;
  for (const std::string& path : files)
    text += note_line('F', path);
  for (const std::string& path : folders)
    text += note_line('D', path);
  text += NOTE_END;
  const std::string prefix = "." + std::to_string(item_id) + std::string(NOTE_MARK);
  for (;;) {
    std::string name = prefix + random_token();
    const std::string shown = join_path(tmp, name);
    const int fd = ::openat(_tmp.get(), name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR)
        continue;
      throw_system_error(errno, shown);
    }
    UniqueFd file(fd);
    lock_exclusive(file.get(), shown);
    // A sweep may have taken the empty note in the moment before the lock.
    if (!names_open_file(_tmp.get(), name, file.get()))
      continue;
    _file = std::move(file);
    _name = std::move(name);
    try {
      write_all(_file.get(), text.data(), text.size(), shown, ops);
      sync_file(_file.get(), shown, ops);
      sync_file(_tmp.get(), tmp, ops);
    } catch (...) {
      ::unlinkat(_tmp.get(), _name.c_str(), 0);
      throw;
    }
    return;
  }
}

void RemovalNote::discard() {
  if (!_name.empty() && names_open_file(_tmp.get(), _name, _file.get()))
    ::unlinkat(_tmp.get(), _name.c_str(), 0);
  _name.clear();
}

UniqueFd claim_locked_container(const std::string& shards, const std::string& name,
                                std::string& container) {
  for (;;) {
    container = make_free_directory(shards, name);
    const int fd = ::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT)
        continue;  // a sweep took the empty folder for a leftover
      throw_system_error(errno, container);
    }
    UniqueFd locked(fd);
    lock_exclusive(locked.get(), container);
    struct stat named {};
    struct stat open {};
    if (::stat(container.c_str(), &named) == 0 && ::fstat(locked.get(), &open) == 0 &&
        same_file(named, open))
      return locked;
    // A sweep removed it in the moment before the lock: claim another.
  }
}

void clear_interrupted_work(const KestrumPaths& paths, const KestrumDB& db) {
  finish_removals(paths.tmp, db);
  clear_containers(paths.shards, paths.tmp, db);
}

std::string kept_mark_name(const std::string& record_name) {
  return std::string(KEPT_MARK) + record_name;
}

bool is_kept_for(const std::string& container, const std::string& record_name) {
  struct stat st {};
  return ::lstat(join_path(container, kept_mark_name(record_name)).c_str(), &st) == 0 &&
         S_ISREG(st.st_mode);
}

void remove_kept_container(const std::string& container, const std::string& record_name) {
  if (container.empty() || !is_kept_for(container, record_name))
    return;
  std::error_code ignored;
  std::filesystem::remove_all(container, ignored);
}

}  // namespace kestrum
