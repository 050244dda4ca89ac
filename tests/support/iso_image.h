#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

// A small ISO 9660 image for tests: an empty system area, a primary volume
// descriptor with the given volume identifier at sector 16, the descriptor
// set terminator at sector 17, then `payload_size` bytes of a pattern that
// depends on `seed`.
namespace quillfen_test {

inline constexpr std::size_t ISO_SECTOR = 2048;

inline std::string iso_image(const std::string& volume_id, std::size_t payload_size,
                             std::uint32_t seed = 1) {
  std::string image(18 * ISO_SECTOR, '\0');
  char* primary = image.data() + 16 * ISO_SECTOR;
  primary[0] = 1;
  std::memcpy(primary + 1, "CD001", 5);
  primary[6] = 1;
  std::memset(primary + 8, ' ', 32);  // system identifier
  std::memcpy(primary + 8, "LINUX", 5);
  std::memset(primary + 40, ' ', 32);  // volume identifier, padded with blanks
  std::memcpy(primary + 40, volume_id.data(), std::min<std::size_t>(volume_id.size(), 32));
  const std::uint32_t sectors =
      static_cast<std::uint32_t>((image.size() + payload_size + ISO_SECTOR - 1) / ISO_SECTOR);
  for (int i = 0; i < 4; ++i) {  // volume space size, both byte orders
    primary[80 + i] = static_cast<char>(sectors >> (8 * i));
    primary[87 - i] = static_cast<char>(sectors >> (8 * i));
  }
  char* terminator = image.data() + 17 * ISO_SECTOR;
  terminator[0] = static_cast<char>(255);
  std::memcpy(terminator + 1, "CD001", 5);
  terminator[6] = 1;

  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  const std::size_t head = image.size();
  image.resize(head + payload_size);
  // Through a plain pointer: a push_back per byte costs the sanitizer build
  // a noticeable part of a second per image.
  char* payload = image.data() + head;
  for (std::size_t i = 0; i < payload_size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    payload[i] = static_cast<char>(state >> 56);
  }
  return image;
}

}  // namespace quillfen_test
