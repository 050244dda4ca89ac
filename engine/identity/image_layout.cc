/*
 * Reads an image's on-disc structures from raw bytes into an identity record. read_descriptors
 * drives the work: it checks the system area for a partition table, walks the volume descriptors
 * one sector at a time, and remembers where the boot catalog lies. Only after that walk is the
 * catalog fetched, from the head or through the caller's reader, and its entries set the BIOS and
 * UEFI flags. The helpers index without bounds checks, so each caller has to establish the length
 * first.
 */
#include "engine/identity/image_layout.h"

#include <cstdio>
#include <ctime>

namespace kestrum {
namespace {

constexpr std::size_t SECTOR = 2048;
// Sectors 0 to 15 are the system area, so descriptors begin at byte 16 * 2048 = 32768.
constexpr std::size_t FIRST_DESCRIPTOR = 16;
// Descriptors looked at before giving up on a set without a terminator.
constexpr std::size_t MAX_DESCRIPTORS = 64;

// Needs four bytes from `at`. Going through unsigned char keeps bytes of 0x80 and above from being
// sign-extended into the higher bits: 14 00 00 00 (hex) gives 20.
std::uint32_t little32(std::string_view bytes, std::size_t at) {
  const auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

std::uint16_t little16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

unsigned char byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}

// Expects a whole sector: the last field used ends at byte 830, and substr throws if its start
// lies beyond the view.
void read_primary(std::string_view pvd, IdentityRecord& record) {
  record.format = "iso9660";
  record.system_id = descriptor_text(pvd.substr(8, 32));
  record.volume_id = descriptor_text(pvd.substr(40, 32));
  record.volume_set = descriptor_text(pvd.substr(190, 128));
  record.publisher = descriptor_text(pvd.substr(318, 128));
  record.preparer = descriptor_text(pvd.substr(446, 128));
  record.application = descriptor_text(pvd.substr(574, 128));
  record.created = descriptor_date(pvd.substr(813, 17));
  // Widened to 64 bits before multiplying, since a 32-bit block count times the block size can
  // exceed 32 bits. A recorded block size of 0 falls back to 2048, so 1000 blocks give 2048000
  // bytes.
  const std::int64_t blocks = little32(pvd, 80);
  const std::int64_t block_size = little16(pvd, 128);
  record.volume_size = blocks * (block_size ? block_size : static_cast<std::int64_t>(SECTOR));
}

void mark_platform(unsigned char platform, IdentityRecord& record) {
  if (platform == 0x00)
    record.bios = true;
  else if (platform == 0xef)
    record.uefi = true;
}

// The boot catalog: a validation entry naming the default entry's platform,
// the default entry, then sections, each a header with its platform and
// count followed by that many entries. Only entries marked bootable count.
void read_boot_catalog(std::string_view catalog, IdentityRecord& record) {
  constexpr std::size_t ENTRY = 32;
  // The validation entry and the default entry take 64 bytes together. If they are missing or the
  // header and key bytes differ, both boot flags stay as they were.
  if (catalog.size() < 2 * ENTRY || byte_at(catalog, 0) != 0x01 || byte_at(catalog, 30) != 0x55 ||
      byte_at(catalog, 31) != 0xaa)
    return;
  // The default entry carries no platform of its own; it takes the one in byte 1 of the validation
  // entry.
  if (byte_at(catalog, ENTRY) == 0x88)
    mark_platform(byte_at(catalog, 1), record);
  std::size_t at = 2 * ENTRY;
  while (at + ENTRY <= catalog.size()) {
    const unsigned char header = byte_at(catalog, at);
    if (header != 0x90 && header != 0x91)
      break;
    const unsigned char platform = byte_at(catalog, at + 1);
    std::size_t entries = little16(catalog, at + 2);
    at += ENTRY;
    // The size test ends the loop when a section claims more entries than the catalog holds.
    while (entries > 0 && at + ENTRY <= catalog.size()) {
      const unsigned char indicator = byte_at(catalog, at);
      if (indicator == 0x88)
        mark_platform(platform, record);
      // Extension entries (0x44) continue the entry before them.
      if (indicator != 0x44)
        --entries;
      at += ENTRY;
    }
    // 0x91 marks the last section header, while 0x90 says another follows.
    if (header == 0x91)
      break;
  }
}

std::optional<std::string> bytes_at(std::string_view head, const ImageBytesAt& more,
                                    std::int64_t offset, std::size_t size) {
  // Offsets wholly inside the head need no further read; anything else goes to `more`, or yields
  // nullopt when that is empty.
  if (offset >= 0 && static_cast<std::uint64_t>(offset) + size <= head.size())
    return std::string(head.substr(static_cast<std::size_t>(offset), size));
  return more ? more(offset, size) : std::nullopt;
}

bool has_partition_table(std::string_view head) {
  // A GPT header sits in the second 512-byte sector, so its 8-byte signature ends at byte 520.
  if (head.size() >= 520 && head.substr(512, 8) == "EFI PART")
    return true;
  if (head.size() < 512 || byte_at(head, 510) != 0x55 || byte_at(head, 511) != 0xaa)
    return false;
  // The 0x55 0xaa signature alone is not enough: one of the four 16-byte entries must have a
  // nonzero type, at byte 450, 466, 482 or 498.
  for (std::size_t entry = 0; entry < 4; ++entry) {
    if (byte_at(head, 446 + 16 * entry + 4) != 0)
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> descriptor_text(std::string_view field) {
  const auto blank = [](char c) { return c == ' ' || c == '\0'; };
  while (!field.empty() && blank(field.front()))
    field.remove_prefix(1);
  while (!field.empty() && blank(field.back()))
    field.remove_suffix(1);
  if (field.empty())
    return std::nullopt;
  std::string text(field);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      c = '?';
  }
  return text;
}

std::optional<std::string> descriptor_date(std::string_view field) {
  if (field.size() != 17)
    return std::nullopt;
  // Only the first 16 bytes are digits; the last is a binary offset. This check also means the
  // stoi calls below get nothing but digits.
  for (std::size_t i = 0; i < 16; ++i) {
    if (field[i] < '0' || field[i] > '9')
      return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t length) {
    return std::stoi(std::string(field.substr(at, length)));
  };
  std::tm time{};
  time.tm_year = number(0, 4) - 1900;
  time.tm_mon = number(4, 2) - 1;
  time.tm_mday = number(6, 2);
  time.tm_hour = number(8, 2);
  time.tm_min = number(10, 2);
  time.tm_sec = number(12, 2);
  // An unset date is written as all zero digits and fails here on its year. Second 60 is let
  // through as a leap second.
  if (time.tm_year + 1900 == 0 || time.tm_mon < 0 || time.tm_mon > 11 || time.tm_mday < 1 ||
      time.tm_mday > 31 || time.tm_hour > 23 || time.tm_min > 59 || time.tm_sec > 60)
    return std::nullopt;
  // The offset is local time minus UTC, so it is subtracted: 10:12:34 with offset 8 (two hours)
  // becomes 08:12:34Z.
  const auto quarter_hours = static_cast<signed char>(field[16]);
  const std::time_t utc = ::timegm(&time) - static_cast<std::time_t>(quarter_hours) * 15 * 60;
  std::tm out{};
  if (!::gmtime_r(&utc, &out))
    return std::nullopt;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", out.tm_year + 1900,
                out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min, out.tm_sec);
  return std::string(text);
}

void read_descriptors(std::string_view head, const ImageBytesAt& more, IdentityRecord& record) {
  // Set before the walk, because the loop tests the format to see whether a primary descriptor was
  // already taken.
  record.format = "unknown";
  record.hybrid = has_partition_table(head);
  bool udf = false;
  std::optional<std::uint32_t> catalog_sector;
  for (std::size_t n = 0; n < MAX_DESCRIPTORS; ++n) {
    const std::size_t at = (FIRST_DESCRIPTOR + n) * SECTOR;
    if (at + SECTOR > head.size())
      break;
    const std::string_view sector = head.substr(at, SECTOR);
    const std::string_view id = sector.substr(1, 5);
    if (id == "BEA01" || id == "TEA01" || id == "BOOT2" || id == "CDW02")
      continue;
    if (id == "NSR02" || id == "NSR03") {
      udf = true;
      continue;
    }
    if (id != "CD001")
      break;
    const unsigned char type = byte_at(sector, 0);
    // The first primary descriptor wins; later copies are ignored.
    if (type == 1 && record.format != "iso9660")
      read_primary(sector, record);
    // A boot record whose boot system names El Torito points at the boot catalog.
    else if (type == 0 && sector.substr(7, 10) == "EL TORITO ")
      catalog_sector = little32(sector, 0x47);
    else if (type == 255)
      continue;  // a UDF recognition sequence may follow the terminator
  }
  // An image with both kinds of descriptor stays iso9660.
  if (record.format != "iso9660" && udf)
    record.format = "udf";
  // Waiting until the walk ends makes the order of boot record and primary descriptor irrelevant.
  if (record.format == "iso9660" && catalog_sector) {
    if (const auto catalog =
            bytes_at(head, more, static_cast<std::int64_t>(*catalog_sector) * SECTOR, SECTOR))
      read_boot_catalog(*catalog, record);
  }
}

}  // namespace kestrum
