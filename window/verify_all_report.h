#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/engine_records.h"

namespace kestrum::window {

// How many items the verify-all report names before it sums up the rest.
inline constexpr std::size_t REPORT_NAMED_ITEMS = 20;

// The text of the verify-all dialog: the summary line and, when some items
// did not pass, an empty line and one "FAIL {id} {name}" or "ERROR {id}
// {name}" line per item of `not_passed` in its order, the first
// REPORT_NAMED_ITEMS of them, then "and {n} more" for the rest.
std::string verify_all_report(const kestrum::VerifyAllSummary& summary,
                              const std::vector<kestrum::ItemVerification>& not_passed);

}  // namespace kestrum::window
