#include "engine/reading/volume_label.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/basics/file_ops.h"
#include "engine/reading/stored_bytes.h"

namespace kestrum {

namespace {

// Sector 16 of 2048-byte sectors holds the first volume descriptor.
constexpr std::size_t DESCRIPTOR_OFFSET = 16 * 2048;
constexpr std::size_t DESCRIPTOR_SIZE = 2048;
constexpr std::size_t LABEL_OFFSET = 40;  // 32808 in the image
constexpr std::size_t LABEL_SIZE = 32;
constexpr unsigned char PRIMARY_TYPE = 1;

bool is_trimmed(char c) {
  return c == ' ' || c == '\0';
}

// The first volume descriptor of the image in `sources`, read as every
// stored file is read (StoredBytesReader: a FIFO or link there is refused at
// once, never waited on); false when it cannot be read or is too short.
bool read_descriptor(std::vector<ByteSource> sources, char (&sector)[DESCRIPTOR_SIZE],
                     const FileOps& ops) {
  try {
    StoredBytesReader reader(std::move(sources), ops);
    std::byte head[DESCRIPTOR_OFFSET + DESCRIPTOR_SIZE];
    if (reader.read(head, sizeof head) < sizeof head)
      return false;
    std::memcpy(sector, head + DESCRIPTOR_OFFSET, DESCRIPTOR_SIZE);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> label_of(std::vector<ByteSource> sources, const FileOps& ops) {
  char sector[DESCRIPTOR_SIZE];
  if (!read_descriptor(std::move(sources), sector, ops))
    return std::nullopt;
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

}  // namespace

std::optional<std::string> read_volume_label(const std::string& path, const FileOps& ops) {
  return label_of({ByteSource{path, 0, true}}, ops);
}

}  // namespace kestrum
