#include "engine/media/media_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "archive/errors.h"
#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/basics/unique_fd.h"
#include "engine/media/media_text.h"
#include "engine/reading/stored_bytes.h"

namespace kestrum {
namespace {

// Large blocks keep a stick's writes sequential.
constexpr std::size_t COPY_BLOCK = 4 * IO_BLOCK;

// Removes a file on scope exit unless it was kept.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : _path(std::move(path)) {}
  ~PartialFile() {
    if (!_kept)
      ::unlink(_path.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const std::string& path() const { return _path; }
  void keep() { _kept = true; }

 private:
  std::string _path;
  bool _kept = false;
};

void check_stop(const CancelToken& stop) {
  if (stop.stop_requested())
    throw KestrumCancelled();
}

void write_all(int fd, const std::byte* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      throw_system_error(errno, path);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void flush(int fd, const std::string& path) {
  if (::fsync(fd) != 0)
    throw_system_error(errno, path);
}

void flush_folder(const std::string& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    throw_system_error(errno, folder);
  flush(fd.get(), folder);
}

UniqueFd create_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd)
    throw_system_error(errno, path);
  return fd;
}

void rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    throw_system_error(errno, to);
}

// Streams the item's image into `partial` and flushes it.
void copy_image(const KestrumDB& db, const ItemRow& item, const std::string& partial,
                const CancelToken& stop) {
  StoredBytesReader reader(stored_sources(item, db.get_parts(item.id)));
  const UniqueFd out = create_file(partial);
  std::unique_ptr<std::byte[]> buffer(new std::byte[COPY_BLOCK]);
  while (const std::size_t got = reader.read(buffer.get(), COPY_BLOCK)) {
    check_stop(stop);
    write_all(out.get(), buffer.get(), got, partial);
  }
  flush(out.get(), partial);
}

// Writes "{hex}  {name}\n", the form `sha256sum -c` reads, as `path`.
void write_checksum_file(const std::string& path, const std::string& hex, const std::string& name) {
  PartialFile partial(std::filesystem::path(path).parent_path() /
                      ("." + std::filesystem::path(path).filename().string() + ".kestrum-partial"));
  {
    const UniqueFd out = create_file(partial.path());
    const std::string line = hex + "  " + name + "\n";
    write_all(out.get(), reinterpret_cast<const std::byte*>(line.data()), line.size(),
              partial.path());
    flush(out.get(), partial.path());
  }
  rename_file(partial.path(), path);
  partial.keep();
}

std::int64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

}  // namespace

std::string read_back_digest(const std::string& path, const CancelToken& stop) {
  const UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in)
    throw_system_error(errno, path);
  // The file's pages were flushed, so dropping them makes every read below
  // come from the medium.
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 hash;
  std::unique_ptr<std::byte[]> buffer(new std::byte[COPY_BLOCK]);
  for (;;) {
    check_stop(stop);
    const ssize_t got = ::read(in.get(), buffer.get(), COPY_BLOCK);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      throw_system_error(errno, path);
    }
    if (got == 0)
      break;
    hash.update(buffer.get(), static_cast<std::size_t>(got));
  }
  return hash.hex_digest();
}

bool sync_to_medium(const KestrumDB& db, const MediumRecord& medium, const MountedMedium& mounted,
                    const std::string& dir, const std::vector<ItemRow>& items,
                    const MediaLineSink& report, const CancelToken& stop) {
  const std::string folder = dir.empty() ? mounted.mount_point : mounted.mount_point + "/" + dir;
  const auto relative = [&dir](const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  };
  std::int64_t needed = 0;
  for (const ItemRow& item : items) {
    if (const auto refusal = fat_refusal(mounted.identity.fs_type, medium.name, item))
      throw KestrumError(*refusal);
    const std::int64_t present = size_of(folder + "/" + item.name);
    needed += item.file_size - std::max<std::int64_t>(present, 0);
  }
  MediumRecord sizes;
  read_sizes(mounted.mount_point, sizes);
  if (needed > sizes.free)
    throw KestrumError("Not enough free space on " + medium.name + ": " + human_bytes(needed) +
                       " needed, " + human_bytes(sizes.free) + " free");
  std::filesystem::create_directories(folder);

  bool all_verified = true;
  for (const ItemRow& item : items) {
    check_stop(stop);
    const std::string target = folder + "/" + item.name;
    const std::string path = relative(item.name);
    const std::string expected = item.sha256.value_or("");
    PlacementRecord placement{medium.id, item.id, path, utc_now(), "", "OK", medium.name};
    if (size_of(target) == item.file_size && read_back_digest(target, stop) == expected) {
      if (size_of(target + ".sha256") < 0)
        write_checksum_file(target + ".sha256", expected, item.name);
      for (const PlacementRecord& known : placements_on(db, medium.id))
        if (known.path == path)
          placement.written_at = known.written_at;
      placement.verified_at = utc_now();
      record_placement(db, placement);
      report("Already there " + path + ": item " + std::to_string(item.id));
      continue;
    }
    PartialFile partial(folder + "/." + item.name + ".kestrum-partial");
    copy_image(db, item, partial.path(), stop);
    placement.written_at = utc_now();
    const std::string got = read_back_digest(partial.path(), stop);
    if (got != expected) {
      all_verified = false;
      report("FAIL " + path + ": read back " + got + ", expected " + expected);
      continue;
    }
    check_stop(stop);
    write_checksum_file(target + ".sha256", expected, item.name);
    rename_file(partial.path(), target);
    partial.keep();
    flush_folder(folder);
    placement.verified_at = utc_now();
    record_placement(db, placement);
    report("Copied " + path + ": item " + std::to_string(item.id));
  }
  return all_verified;
}

}  // namespace kestrum
