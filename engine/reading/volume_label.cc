#include "engine/reading/volume_label.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/basics/unique_fd.h"
#include "index/storage_mode.h"

namespace kestrum {

namespace {

// Sector 16 of 2048-byte sectors holds the first volume descriptor.
constexpr off_t DESCRIPTOR_OFFSET = 16 * 2048;
constexpr std::size_t DESCRIPTOR_SIZE = 2048;
constexpr std::size_t LABEL_OFFSET = 40;  // 32808 in the image
constexpr std::size_t LABEL_SIZE = 32;
constexpr unsigned char PRIMARY_TYPE = 1;

bool is_trimmed(char c) {
  return c == ' ' || c == '\0';
}

}  // namespace

std::optional<std::string> read_volume_label(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return std::nullopt;
  char sector[DESCRIPTOR_SIZE];
  std::size_t got = 0;
  while (got < sizeof sector) {
    const ssize_t n =
        ::pread(file.get(), sector + got, sizeof sector - got, DESCRIPTOR_OFFSET + off_t(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (static_cast<unsigned char>(sector[0]) != PRIMARY_TYPE ||
      std::memcmp(sector + 1, "CD001", 5) != 0 || sector[6] != 1)
    return std::nullopt;

  std::string label(sector + LABEL_OFFSET, LABEL_SIZE);
  std::size_t begin = 0;
  std::size_t end = label.size();
  while (begin < end && is_trimmed(label[begin]))
    ++begin;
  while (end > begin && is_trimmed(label[end - 1]))
    --end;
  label = label.substr(begin, end - begin);
  if (label.empty())
    return std::nullopt;
  // A label is shown in a terminal and a text pane: control characters and
  // bytes that are not ASCII must not pass through as they are.
  for (char& c : label) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e)
      c = '?';
  }
  return label;
}

std::optional<std::string> item_volume_label(const ItemRow& item,
                                             const std::vector<PartRow>& parts) {
  if (storage_mode_of(item.storage_mode) == StorageMode::whole)
    return read_volume_label(item.stored_path);
  if (parts.empty())
    return std::nullopt;
  return read_volume_label(parts.front().part_path);
}

}  // namespace kestrum
