#include "engine/identity/image_reading.h"

#include <cdio/iso9660.h>
#include <cdio/logging.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "archive/errors.h"
#include "archive/sha256.h"
#include "engine/engine_records.h"
#include "engine/identity/image_layout.h"

namespace kestrum {
namespace {

constexpr std::size_t SECTOR = 2048;
constexpr std::uint32_t MAX_DISC_INFO = 4096;

// Reads at any offset of an image across its files, each opened as a file
// of the archive when first needed. For the few blocks beyond the head.
class ImageBytes {
 public:
  ImageBytes(const std::vector<ByteSource>& sources, const FileOps& ops)
      : _sources(sources), _ops(ops), _open(sources.size()) {}

  std::optional<std::string> read(std::int64_t offset, std::size_t size) {
    std::string bytes;
    std::int64_t start = 0;
    for (std::size_t i = 0; i < _sources.size() && bytes.size() < size; ++i) {
      const bool last = i + 1 == _sources.size();
      const std::int64_t length = _sources[i].image_file ? INT64_MAX : _sources[i].recorded_size;
      const std::int64_t at = offset + static_cast<std::int64_t>(bytes.size());
      if (at >= start && (at < start + length || last)) {
        if (!_read_from(i, at - start, size - bytes.size(), bytes))
          return std::nullopt;
      }
      start += length;
      if (start < 0)
        break;
    }
    if (bytes.size() < size)
      return std::nullopt;
    return bytes;
  }

  // The descriptor of the first file, opened as a file of the archive.
  int first() {
    if (!_open[0])
      _open[0] = open_stored_file(_sources[0].path, _ops);
    return _open[0].get();
  }

 private:
  // Appends up to `size` bytes at `at` of file `index`; false on a failure.
  bool _read_from(std::size_t index, std::int64_t at, std::size_t size, std::string& bytes) {
    try {
      if (!_open[index])
        _open[index] = open_stored_file(_sources[index].path, _ops);
    } catch (const KestrumError&) {
      return false;
    }
    std::string chunk(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = _ops.pread(_open[index].get(), chunk.data() + got, size - got,
                                   static_cast<off_t>(at) + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return false;
      if (n == 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    bytes.append(chunk, 0, got);
    return true;
  }

  const std::vector<ByteSource>& _sources;
  const FileOps& _ops;
  std::vector<UniqueFd> _open;
};

// libcdio's messages about damaged images would go to standard error.
void quiet_log(cdio_log_level_t, const char*) {}

struct IsoCloser {
  void operator()(iso9660_t* iso) const { iso9660_close(iso); }
};
struct StatFree {
  void operator()(iso9660_stat_t* stat) const { iso9660_stat_free(stat); }
};

std::unique_ptr<iso9660_stat_t, StatFree> find_file(iso9660_t* iso, const char* path) {
  std::unique_ptr<iso9660_stat_t, StatFree> stat(iso9660_ifs_stat_translate(iso, path));
  if (stat && stat->type != iso9660_stat_s::_STAT_FILE)
    stat.reset();
  return stat;
}

std::optional<std::string> trimmed_text(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t' || text.back() == '\0'))
    text.pop_back();
  if (text.empty())
    return std::nullopt;
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f)
      c = '?';
  }
  return text;
}

// The directory tree of the first file, through libiso9660 on that open
// file (so the file checked as the archive's is the one read). A tree that
// continues into later parts is not followed there.
void read_tree(ImageBytes& bytes, IdentityRecord& record) {
  // libcdio is not safe to call from several threads at once (readers of
  // many images crash in its path lookup): one tree is read at a time in
  // the process. It reads a few blocks, so the wait is short.
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  cdio_log_set_handler(quiet_log);
  const std::string path = "/proc/self/fd/" + std::to_string(bytes.first());
  std::unique_ptr<iso9660_t, IsoCloser> iso(iso9660_open_ext(path.c_str(), ISO_EXTENSION_ALL));
  if (!iso)
    return;
  record.loopback_cfg = find_file(iso.get(), "/boot/grub/loopback.cfg") != nullptr;
  const auto info = find_file(iso.get(), "/.disk/info");
  if (!info || info->size == 0)
    return;
  const std::uint32_t size = info->size < MAX_DISC_INFO ? info->size : MAX_DISC_INFO;
  if (auto text = bytes.read(static_cast<std::int64_t>(info->lsn) * SECTOR, size))
    record.disc_info = trimmed_text(std::move(*text));
}

}  // namespace

IdentityRecord read_image_identity(const std::vector<ByteSource>& sources, const FileOps& ops) {
  std::string head(IMAGE_HEAD_SIZE, '\0');
  StoredBytesReader reader(sources, ops);
  std::size_t got = 0;
  while (got < head.size()) {
    const std::size_t n =
        reader.read(reinterpret_cast<std::byte*>(head.data()) + got, head.size() - got);
    if (n == 0)
      break;
    got += n;
  }
  head.resize(got);

  IdentityRecord record;
  Sha256 digest;
  digest.update(head.data(), head.size());
  record.head_sha256 = digest.hex_digest();
  ImageBytes bytes(sources, ops);
  read_descriptors(
      head, [&bytes](std::int64_t offset, std::size_t size) { return bytes.read(offset, size); },
      record);
  if (record.format == "iso9660")
    read_tree(bytes, record);
  return record;
}

}  // namespace kestrum
