#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "index/identity_table.h"
#include "index/provenance_table.h"
#include "index/records.h"

namespace kestrum {

class KestrumDB;

// An item with everything the index records about it: its row, its parts in
// recording order, its most recent verification (the last recorded on a tie
// of times), its provenance row and its identity row, each as the
// single-item reads of KestrumDB, read_provenance and read_identity give
// them.
struct ListedItem {
  ItemRow item;
  std::vector<PartRow> parts;
  std::optional<VerificationRow> last_verification;
  std::optional<ProvenanceRecord> origin;
  std::optional<IdentityRecord> identity;
};

// Calls `each` once for every item in list order (most recently updated
// first, ties by id descending), on the calling thread.
// The items are read `page_size` at a time (at least one), each page with two
// statements in one read transaction on one connection, and handed to `each`
// after that transaction has ended: a slow consumer holds no lock that would
// keep writers waiting, and memory stays bounded by one page. An item updated
// or removed during the walk before the walk reached it is left out; no item
// comes twice. Throws KestrumError with SQLite's message; what `each` throws
// passes through.
void for_each_listed_item(const KestrumDB& index,
                          const std::function<void(const ListedItem&)>& each,
                          std::size_t page_size = 1000);

// The item with `item_id` as for_each_listed_item gives it, or nullopt when
// the index has no such item. Throws KestrumError with SQLite's message.
std::optional<ListedItem> listed_item_of(const KestrumDB& index, std::int64_t item_id);

}  // namespace kestrum
