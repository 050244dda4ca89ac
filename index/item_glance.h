#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "index/records.h"

namespace kestrum {

class KestrumDB;

// What the item table shows of an item's state beside its row: the result
// of its last verification ("PASS", "FAIL" or "ERROR"; nullopt when never
// verified), whether its published checksum matched with a good signature
// when it was stored, and on how many media it has been placed.
struct ItemGlance {
  std::optional<std::string> verification;
  bool proven = false;
  std::int64_t media = 0;
};

// The glance of every item that has been verified, proven or placed, by item
// id; an item not in the map was never verified, is not proven and is on no
// medium. Three reads on one connection. Throws KestrumError with SQLite's
// message. Any thread.
std::unordered_map<std::int64_t, ItemGlance> read_item_glances(const KestrumDB& index);

}  // namespace kestrum
