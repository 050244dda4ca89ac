// make_large_archive ROOT [ITEMS [PARTS_PER_ITEM]]
//
// Creates an archive root as `kestrum init` does and records ITEMS items
// (default 50000) straight in its index, in one transaction, so that a large
// archive takes seconds rather than the hours that ingesting would. With
// PARTS_PER_ITEM (default 3) above zero every item is a split item with that
// many part rows; with 0 every item is stored whole.
//
// Only the index is written: no image, part or manifest file exists. The
// archive serves what reads the index alone (list, show, the window's table);
// verify, rebuild or check on it report the missing files.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/layout.h"
#include "archive/path_text.h"
#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/storing/split_naming.h"
#include "index/kestrum_db.h"
#include "index/records.h"
#include "index/sqlite.h"

namespace {

using kestrum::sqlite::Connection;
using kestrum::sqlite::Statement;

constexpr std::int64_t kSplitMb = 2000;
constexpr std::int64_t kPartBytes = kSplitMb * 1024 * 1024;
// Whole items and last parts vary in size around these.
constexpr std::int64_t kWholeBytes = 700 * 1024 * 1024;
constexpr std::int64_t kLastPartBytes = 300 * 1024 * 1024;

constexpr const char* kInsertItem =
    "INSERT INTO kestrum_items (name, source_url, original_path, stored_path, storage_mode, "
    "category, sha256, file_size, split_size_mb, part_count, status, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'stored', ?, ?)";

constexpr const char* kInsertPart =
    "INSERT INTO kestrum_parts (kestrum_item_id, part_name, part_path, part_size, created_at) "
    "VALUES (?, ?, ?, ?, ?)";

// A count operand, or `fallback` when it is missing.
std::int64_t count_arg(int argc, char** argv, int index, std::int64_t fallback) {
  if (index >= argc)
    return fallback;
  const std::string_view text = argv[index];
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
    throw std::runtime_error("not a count: " + std::string(text));
  return value;
}

// A distinct, well-formed digest for item `n`.
std::string digest_of(std::int64_t n) {
  kestrum::Sha256 hash;
  const std::string seed = "quillfen-bench-" + std::to_string(n);
  hash.update(seed.data(), seed.size());
  return hash.hex_digest();
}

// The part rows of a split item `stem` in `container`.
std::vector<kestrum::PartRecord> parts_of(const std::string& container, const std::string& stem,
                                          std::int64_t count, std::int64_t n) {
  std::vector<kestrum::PartRecord> parts;
  for (std::int64_t i = 1; i <= count; ++i) {
    kestrum::PartRecord part;
    part.part_name = kestrum::part_name(stem, i);
    part.part_path = kestrum::join_path(container, part.part_name);
    part.part_size = i < count ? kPartBytes : kLastPartBytes + n % 4096 * 512;
    parts.push_back(std::move(part));
  }
  return parts;
}

void fill(const kestrum::KestrumPaths& paths, std::int64_t items, std::int64_t parts_per_item) {
  const std::string now = kestrum::utc_now();
  Connection db(paths.db);
  kestrum::sqlite::Transaction transaction(db);
  Statement item(db, kInsertItem);
  Statement part(db, kInsertPart);
  for (std::int64_t n = 1; n <= items; ++n) {
    char number[24];
    std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(n));
    const std::string stem = std::string("bench-image-") + number;
    const std::string name = stem + ".iso";
    const bool split = parts_per_item > 0;
    const std::string container = kestrum::join_path(paths.shards, kestrum::container_base(stem));
    const std::vector<kestrum::PartRecord> parts =
        split ? parts_of(container, stem, parts_per_item, n) : std::vector<kestrum::PartRecord>{};
    std::int64_t size = kWholeBytes + n % 4096 * 512;
    if (split) {
      size = 0;
      for (const kestrum::PartRecord& p : parts)
        size += p.part_size;
    }

    item.bind(1, name);
    item.bind(2, std::optional<std::string>());
    item.bind(3, "/srv/images/" + name);
    item.bind(4, split ? kestrum::join_path(container, kestrum::manifest_name(stem))
                       : kestrum::join_path(paths.isos, name));
    item.bind(5, std::string(split ? "split" : "direct"));
    item.bind(6, kestrum::categorize_iso(name));
    item.bind(7, digest_of(n));
    item.bind(8, size);
    item.bind(9, split ? std::optional<std::int64_t>(kSplitMb) : std::nullopt);
    item.bind(10, static_cast<std::int64_t>(parts.size()));
    item.bind(11, now);
    item.bind(12, now);
    item.step();
    item.reset();
    const std::int64_t id = db.last_insert_rowid();
    for (const kestrum::PartRecord& p : parts) {
      part.bind(1, id);
      part.bind(2, p.part_name);
      part.bind(3, p.part_path);
      part.bind(4, p.part_size);
      part.bind(5, now);
      part.step();
      part.reset();
    }
  }
  transaction.commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: make_large_archive ROOT [ITEMS [PARTS_PER_ITEM]]\n");
    return 2;
  }
  try {
    const std::int64_t items = count_arg(argc, argv, 2, 50000);
    const std::int64_t parts_per_item = count_arg(argc, argv, 3, 3);
    const kestrum::KestrumPaths paths(argv[1]);
    paths.ensure();
    // Creates the tables (and whatever else the index sets up) as any
    // opening of the archive does.
    const kestrum::KestrumDB index(paths.db);
    fill(paths, items, parts_per_item);
    std::printf("%s: %lld items, %lld parts\n", paths.base.c_str(), static_cast<long long>(items),
                static_cast<long long>(items * parts_per_item));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_large_archive: %s\n", error.what());
    return 1;
  }
  return 0;
}
