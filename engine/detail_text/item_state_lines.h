#pragma once

#include <optional>
#include <string>
#include <vector>

#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum {

// The two lines that follow an item's detail text: "Last Verified: {time}
// {PASS|FAIL}", "Last Verified: {time} ERROR: {reason}" or "Last Verified:
// never", then "Volume Label: {label}" or
// "Volume Label: (none)". Any thread.
std::vector<std::string> item_state_lines(const std::optional<VerificationRow>& last,
                                          const std::optional<std::string>& label);

// item_state_lines for `item`, reading its last verification and its volume
// label (the volume id of its identity) from `db`; no image is opened. Throws the index's message
// when the index cannot be read. Any thread.
std::vector<std::string> read_item_state_lines(const KestrumDB& db, const ItemRow& item,
                                               const std::vector<PartRow>& parts);

// `text` with each of `lines` appended after a "\n".
std::string with_lines(std::string text, const std::vector<std::string>& lines);

// The whole detail text of `item` as the window's detail pane and `kestrum
// show` present it: item_detail_text, then read_item_state_lines, then the
// published-checksum lines (origin_detail_lines), then the "Last Written:"
// line (last_written_line), the "Last Checked:" line once a check found the
// item on a drive (last_checked_line), then the "On Media:" line
// (on_media_line), then the "Last Started:" line (last_started_line), then
// its identity lines (identity_lines), then "Watched: {url} (last checked
// {time})" for each watch that follows the item. Throws the index's message
// when the index cannot be read. Any thread.
std::string read_detail_text(const KestrumDB& db, const ItemRow& item,
                             const std::vector<PartRow>& parts);

}  // namespace kestrum
