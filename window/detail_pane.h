#pragma once

#include <cstdint>

#include "engine/kestrum_archive.h"
#include "window/detail_area.h"

namespace kestrum::window {

// The detail pane below the item table: the selected item's detail text in a
// detail area ten lines high, named "Details" to assistive technology; Tab
// moves on rather than typing a tab. Interface thread only.
class DetailPane : public DetailArea {
 public:
  explicit DetailPane(QWidget* parent);

  // Shows the detail text of item `item_id` as `archive`'s index has it now;
  // false, leaving the text as it was, when no index is open or the item is
  // not in it. Throws when the index cannot be read.
  bool show_item(const kestrum::OpeningState& archive, std::int64_t item_id);
};

}  // namespace kestrum::window
