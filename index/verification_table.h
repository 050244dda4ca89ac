#pragma once

#include "index/sqlite.h"

namespace kestrum {

// Creates kestrum_verifications (one row per verification of an item: item
// id, UTC time, "PASS" or "FAIL", the digest found) when it is missing, so
// that an index made before the table existed gains it when opened. On an
// index that can only be read, the table is left missing and readers treat
// every item as never verified. The table's index by item is created the
// same way. Throws KestrumError on any other failure.
void create_verification_table(sqlite::Connection& db);

// True when the index behind `db` has kestrum_verifications.
bool has_verification_table(sqlite::Connection& db);

}  // namespace kestrum
