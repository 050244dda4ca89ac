#pragma once

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/iso_image.h"

namespace kestrum::engine_test {

// An archive of small ISO images: images above 1 MiB are split into parts of
// 1 MiB, smaller ones are stored whole.
class ManagedArchiveTest : public EngineTest {
 public:
  static constexpr std::size_t SPLIT_PAYLOAD = 2 * MiB + 5000;  // three parts

  // Writes an ISO image labelled `label` to src/{name} and ingests it.
  std::int64_t add_iso(const std::string& name, const std::string& label, std::size_t payload,
                       std::uint32_t seed) {
    return engine(MiB).ingest_file(source(name, quillfen_test::iso_image(label, payload, seed)),
                                   std::nullopt, 1);
  }

  // What must survive a rebuilt index, one text per item, sorted: name,
  // mode, stored path, digest, size, split size, part count and parts.
  using ItemShape = std::string;
  std::vector<ItemShape> item_shapes(const KestrumDB& index) {
    std::vector<ItemShape> shapes;
    for (const ListRow& row : index.list_items()) {
      const auto item = index.get_item(row.id);
      std::ostringstream shape;
      shape << item->name << ' ' << item->storage_mode << ' ' << item->stored_path << ' '
            << item->sha256.value_or("-") << ' ' << item->file_size << ' '
            << item->split_size_mb.value_or(-1) << ' ' << item->part_count.value_or(-1);
      for (const PartRow& part : index.get_parts(row.id))
        shape << ' ' << part.part_name << '|' << part.part_path << '|' << part.part_size;
      shapes.push_back(shape.str());
    }
    std::sort(shapes.begin(), shapes.end());
    return shapes;
  }

  std::string failure_of(const std::function<void()>& run) {
    try {
      run();
    } catch (const KestrumError& error) {
      return error.what();
    }
    return "no failure";
  }
};

// Flips one byte of the file at `path`, at `offset`.
inline void flip_byte(const std::string& path, std::size_t offset) {
  std::string bytes = read_file(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x5a);
  write_file(path, bytes);
}

}  // namespace kestrum::engine_test
