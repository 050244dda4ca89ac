/*
 * Builds a map of item states from three queries, each filling one field. An entry is made by the
 * first query that mentions the item, and fields that no query sets keep the defaults of
 * ItemGlance.
 */
#include "index/item_glance.h"

#include "index/kestrum_db.h"
#include "index/sqlite.h"

namespace kestrum {

std::unordered_map<std::int64_t, ItemGlance> read_item_glances(const KestrumDB& index) {
  std::unordered_map<std::int64_t, ItemGlance> glances;
  sqlite::Connection db(index.db_path);
  // In recording order, so that the last verification of each item wins, as
  // last_verification orders them.
  sqlite::Statement verifications(db,
                                  "SELECT kestrum_item_id, result FROM kestrum_verifications "
                                  "ORDER BY kestrum_item_id, verified_at, id");
  // Each row overwrites the one before, so an item with PASS and then a later FAIL ends as FAIL.
  while (verifications.step())
    glances[verifications.int64_column(0)].verification = verifications.text_column(1);
  // Both conditions must hold in the row: a matched checksum without a good signature leaves
  // proven false.
  sqlite::Statement proven(db,
                           "SELECT kestrum_item_id FROM kestrum_provenance "
                           "WHERE checksum = 'matched' AND signature = 'good'");
  while (proven.step())
    glances[proven.int64_column(0)].proven = true;
  sqlite::Statement placed(db,
                           "SELECT kestrum_item_id, COUNT(*) FROM kestrum_placements "
                           "GROUP BY kestrum_item_id");
  while (placed.step())
    glances[placed.int64_column(0)].media = placed.int64_column(1);
  return glances;
}

}  // namespace kestrum
