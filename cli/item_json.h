#pragma once

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "index/item_listing.h"
#include "index/kestrum_db.h"
#include "index/records.h"

namespace kestrum::cli {

// One item as `kestrum show --json` and `kestrum list --json` write it: every
// column of kestrum_items under its column name in schema order (NULL as
// null, sizes in bytes, the full digest), then "parts": one object per part
// in recording order with part_name, part_path and part_size (empty for an
// item stored whole).
nlohmann::ordered_json item_json(const ItemRow& item, const std::vector<PartRow>& parts);

// item_json, then what the detail text adds after the columns:
// "last_verification" ({verified_at, result "PASS"/"FAIL", digest}, or
// {verified_at, result "ERROR", digest null, error} for bytes that could not
// be read, or null when never verified), "volume_label" (text, or null) and "origin" (the
// kestrum_provenance row under its column names, or null when the item was
// stored before origins were checked), read on `db`, a connection to the
// index. Throws the index's message.
nlohmann::ordered_json item_json(sqlite::Connection& db, const ItemRow& item,
                                 const std::vector<PartRow>& parts);

// The same document for an item whose records are already read: what the
// overload above writes for listed.item and listed.parts when the index
// holds listed.last_verification and listed.origin. Reads the volume label
// from the stored files; throws nothing of its own.
nlohmann::ordered_json item_json(const ListedItem& listed);

// `document` as text with two-space indentation and a final line end. Bytes
// that are not UTF-8 (a file name may hold any) become U+FFFD, since JSON
// text cannot carry them.
std::string json_text(const nlohmann::ordered_json& document);

// `value` as json_text writes it at nesting depth `depth` of a larger
// document: every line indented by two spaces per level, no final line end.
void write_indented_json(std::ostream& out, const nlohmann::ordered_json& value, int depth);

// A list cell made safe for one tab-separated line: "\" becomes "\\", a
// tab, line feed or carriage return becomes "\t", "\n" or "\r", and each
// byte of any other control character (C0, DEL, C1) and each byte that is
// not part of valid UTF-8 becomes "\x{two lower-case hex digits}".
std::string escape_cell(std::string_view cell);

}  // namespace kestrum::cli
