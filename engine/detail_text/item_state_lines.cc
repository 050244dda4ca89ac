/*
 * Builds an item's detail text by reading one index record after another and joining the rendered
 * pieces with newlines. item_state_lines only formats the values it is handed;
 * read_item_state_lines fetches them from the index, and read_detail_text places the result
 * between the item's own text and the remaining lines. Nothing is kept between calls. Separators
 * need care, since an optional piece has to bring its own newline.
 */
#include "engine/detail_text/item_state_lines.h"

#include "engine/detail_text/item_details.h"
#include "engine/drives/drive_text.h"
#include "engine/engine_calls.h"
#include "engine/fetching/url_name.h"
#include "engine/identity/identity_text.h"
#include "engine/machines/machine_text.h"
#include "engine/media/media_text.h"
#include "engine/origin/provenance.h"
#include "index/boot_table.h"
#include "index/identity_table.h"
#include "index/media_table.h"
#include "index/provenance_table.h"
#include "index/watch_table.h"
#include "index/write_table.h"

namespace kestrum {

std::vector<std::string> item_state_lines(const std::optional<VerificationRow>& last,
                                          const std::optional<std::string>& label) {
  std::vector<std::string> lines;
  // A recorded error is tested first, so such a row shows ERROR and its passed flag is ignored.
  if (last && last->error)
    lines.push_back("Last Verified: " + last->verified_at + " ERROR: " + *last->error);
  else if (last)
    lines.push_back("Last Verified: " + last->verified_at + (last->passed ? " PASS" : " FAIL"));
  else
    lines.push_back("Last Verified: never");
  lines.push_back("Volume Label: " + label.value_or("(none)"));
  return lines;
}

std::vector<std::string> read_item_state_lines(const KestrumDB& db, const ItemRow& item,
                                               const std::vector<PartRow>& /*parts*/) {
  const std::optional<IdentityRecord> identity = get_identity(db, item.id);
  // A missing identity and an identity without a volume id both arrive as nullopt and show as
  // (none).
  return item_state_lines(db.last_verification(item.id),
                          identity ? identity->volume_id : std::nullopt);
}

std::string with_lines(std::string text, const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    text += "\n" + line;
  return text;
}

namespace {

// "\nWatched: {url} (last checked {time})" for each watch that follows the
// item; empty when none does.
std::string watched_lines(const KestrumDB& db, std::int64_t item_id) {
  std::string text;
  for (const WatchRecord& watch : watches_of(db, item_id))
    text += "\nWatched: " + redact_url(watch.url) + " (last checked " + watch.checked_at + ")";
  return text;
}

}  // namespace

std::string read_detail_text(const KestrumDB& db, const ItemRow& item,
                             const std::vector<PartRow>& parts) {
  const std::optional<std::string> checked = last_checked_line(last_check(db, item.id));
  // The checked line carries its own newline, so its absence leaves no blank line. For lines a and
  // b, with_lines on an empty string gives "\na\nb" and substr(1) drops the leading newline; this
  // needs at least one identity line, because substr(1) on an empty string throws
  // std::out_of_range.
  return with_lines(item_detail_text(item, parts), read_item_state_lines(db, item, parts)) + "\n" +
         origin_detail_lines(get_provenance(db, item.id)) + "\n" +
         last_written_line(last_write(db, item.id)) + "\n" +
         (checked ? *checked + "\n" : std::string()) + on_media_line(placements_of(db, item.id)) +
         "\n" + last_started_line(last_boot(db, item.id)) + "\n" +
         with_lines(std::string(), identity_lines(get_identity(db, item.id))).substr(1) +
         watched_lines(db, item.id);
}

}  // namespace kestrum
