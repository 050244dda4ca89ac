#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_records.h"

namespace kestrum::cli {

// One item as `kestrum show --json` and `kestrum list --json` write it,
// appended to `out` as the text of a JSON object: every column of
// kestrum_items under its column name in schema order (NULL as null, sizes in
// bytes, the full digest), then "parts": one object per part in recording
// order with part_name, part_path and part_size (empty for an item stored
// whole), then what the detail text adds: "last_verification"
// ({verified_at, result "PASS"/"FAIL", digest}, or {verified_at, result
// "ERROR", digest null, error} for bytes that could not be read, or null when
// never verified), "volume_label" (the identity's volume id, or null),
// "origin" (the kestrum_provenance row under its column names, or null when
// the item was stored before origins were checked) and "identity" (format,
// volume_id, system_id, volume_set, publisher, preparer, application,
// created, volume_size, boot {bios, uefi}, hybrid, loopback_cfg, disc_info
// and os {id, name, version, arch, kind} or null; null for an item not
// identified yet).
// The layout is that of a document dumped with two-space indentation at
// nesting depth `depth`: every line after the first indented by two spaces
// per level (the first line's indent is the caller's), no final line end.
// Strings are escaped as append_json_string does. Opens no image; throws
// nothing of its own.
void append_item_json(std::string& out, const ListedItem& listed, int depth);

// The same as a whole document: depth 0 and a final line end.
std::string item_json_text(const ListedItem& listed);

// `text` as a quoted JSON string: '"', '\' and the control characters
// U+0000..U+001F escaped (\b, \f, \n, \r and \t by name, the others as
// \u00xx in lower-case hex), everything else as it is. Bytes that are not
// UTF-8 (a file name may hold any) become U+FFFD, since JSON text cannot
// carry them: one for each byte that cannot start a character, and one for
// each started character cut short, whose next byte is then read anew.
void append_json_string(std::string& out, std::string_view text);

// A list cell made safe for one tab-separated line: "\" becomes "\\", a
// tab, line feed or carriage return becomes "\t", "\n" or "\r", and each
// byte of any other control character (C0, DEL, C1) and each byte that is
// not part of valid UTF-8 becomes "\x{two lower-case hex digits}".
std::string escape_cell(std::string_view cell);

}  // namespace kestrum::cli
