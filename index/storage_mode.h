#pragma once

#include <string_view>

namespace kestrum {

// How an item's image is stored: whole, as one file in isos, or split into
// parts in a container under shards.
enum class StorageMode { whole, split };

// The text the index stores for a mode in kestrum_items.storage_mode, which is
// also the text shown for it: "direct" or "split".
constexpr const char* storage_mode_text(StorageMode mode) {
  return mode == StorageMode::whole ? "direct" : "split";
}

// The mode of an index's storage_mode text: "direct" is whole, and any other
// text split, since an item that is not one stored file can only be read from
// its part rows.
constexpr StorageMode storage_mode_of(std::string_view text) {
  return text == "direct" ? StorageMode::whole : StorageMode::split;
}

}  // namespace kestrum
