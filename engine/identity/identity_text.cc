/*
 * Turns an optional identity record into short English phrases for display. identity_lines
 * assembles labelled lines in a fixed order, beginning with the answer of system_text, and adds
 * nothing more while there is no record. stick_warning is separate and depends only on whether a
 * record exists and on its hybrid flag. The functions only read the record and share no state.
 */
#include "engine/identity/identity_text.h"

#include "engine/engine_calls.h"

namespace kestrum {
namespace {

std::string starts_text(const IdentityRecord& identity) {
  std::string text;
  if (identity.bios && identity.uefi)
    text = "BIOS and UEFI";
  else if (identity.bios)
    text = "BIOS only";
  else if (identity.uefi)
    text = "UEFI only";
  else
    text = "no El Torito boot entry";
  return text + (identity.hybrid ? ", from a stick" : "; not from a stick (no partition table)");
}

std::string volume_text(const IdentityRecord& identity) {
  std::string text = identity.volume_id.value_or("(none)");
  // The creation time is ISO 8601 text, so its first ten characters are the date:
  // 2023-04-29T08:12:34Z becomes 2023-04-29.
  if (identity.created)
    text += ", made " + identity.created->substr(0, 10);
  if (identity.application)
    text += " by " + *identity.application;
  return text;
}

std::string one_line(std::string text) {
  // One space replaces each newline or tab, so disc info of several lines still fills a single
  // entry.
  for (char& c : text) {
    if (c == '\n' || c == '\t')
      c = ' ';
  }
  return text;
}

}  // namespace

std::string system_text(const std::optional<IdentityRecord>& identity) {
  if (!identity)
    return "not identified yet";
  if (identity->os) {
    const IdentifiedOs& os = *identity->os;
    return os.name + " (" + (os.arch.empty() ? "any architecture" : os.arch) + "), " + os.kind;
  }
  // The format matters only once no system was matched; it then explains why.
  if (identity->format == "iso9660")
    return "unknown to the system database";
  if (identity->format == "udf")
    return "unknown (a UDF image without an ISO 9660 descriptor)";
  return "unknown (not an ISO 9660 or UDF image)";
}

std::vector<std::string> identity_lines(const std::optional<IdentityRecord>& identity) {
  std::vector<std::string> lines{"System: " + system_text(identity)};
  if (!identity)
    return lines;
  lines.push_back("Starts: " + starts_text(*identity));
  if (identity->format == "iso9660")
    lines.push_back("Volume: " + volume_text(*identity));
  if (identity->disc_info)
    lines.push_back("Disc info: " + one_line(*identity->disc_info));
  return lines;
}

std::optional<std::string> stick_warning(const std::optional<IdentityRecord>& identity,
                                         const std::string& name) {
  // Without a record nothing is known about a partition table, so no warning is given.
  if (!identity || identity->hybrid)
    return std::nullopt;
  return name + " has no partition table: a computer will not start from a stick written with it";
}

}  // namespace kestrum
