#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace quillfen_test {

// A way to damage an index file, and the message SQLite then gives.
struct IndexDamage {
  std::string label;
  std::function<void(const std::string& index)> apply;
  std::string message;
};

// Damage that SQLite notices when the index is opened or read. The index to
// truncate should span several pages, so that cutting it in half loses some.
inline std::vector<IndexDamage> index_damages() {
  return {
      {"not a database",
       [](const std::string& index) { write_file(index, std::string(4096, 'x')); },
       "file is not a database"},
      {"truncated",
       [](const std::string& index) {
         const std::string whole = read_file(index);
         write_file(index, whole.substr(0, whole.size() / 2));
       },
       "database disk image is malformed"},
  };
}

}  // namespace quillfen_test
