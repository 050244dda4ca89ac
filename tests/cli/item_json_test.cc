// The JSON writer of list and show: the same bytes as a two-space dump by
// nlohmann's library with invalid UTF-8 replaced, without building its objects.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/item_json.h"

namespace kestrum::cli {
namespace {

using json = nlohmann::ordered_json;

std::string dumped(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string written_string(std::string_view text) {
  std::string out;
  // The writer appends to what is already there, so an empty string to start with leaves just the
  // quoted text.
  append_json_string(out, text);
  return out;
}

TEST(ItemJsonTest, StringsAreEscapedAsTheLibraryDumpsThem) {
  // Bytes 0x00 to 0x1f, which JSON requires to be escaped, and then 0x7f, which it does not and
  // which the library leaves as it is here.
  std::string every_control;
  for (int c = 0; c < 0x20; ++c)
    every_control += static_cast<char>(c);
  every_control += "\x7f";
  // The invalid cases fix how many replacement characters come out and where reading resumes. A
  // cut-off sequence becomes one U+FFFD and the byte that broke it is read again: in c3 c3 a9 the
  // first byte is replaced and the other two still form a character. A zero byte needs the
  // constructor with a length, here 10, as the plain one stops at it. In a new case, keep hex
  // digits from directly following a \x escape, which would swallow them.
  const std::vector<std::string> cases = {
      "",
      "plain name.iso",
      every_control,
      std::string("nul\0inside", 10),
      "quote \" backslash \\ slash /",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // 2-, 3- and 4-byte characters
      "\xf4\x8f\xbf\xbf",                           // the highest code point
      "\x80 lone continuation",
      "x\xbf\xbfy",  // two stray continuations
      "truncated at the end \xe2\x82",
      "truncated 4-byte at the end \xf0\x9f\x98",
      "truncated \xe2\x82 in the middle",
      "truncated \xf0\x9f\x98x before ASCII",
      "\xc3\xc3\xa9 lead then a full character",
      "overlong \xc0\xaf and \xc1\xbf",
      "overlong \xe0\x80\xaf three",
      "overlong \xf0\x80\x80\xaf four",
      "surrogate \xed\xa0\x80",
      "above U+10FFFF \xf4\x90\x80\x80 and \xf5\x80\x80\x80",
      "bytes \xfe\xff never used",
      "latin-1 caf\xe9.iso",
      "\xe2\x82\xac\xe2\x82",  // valid then truncated
  };
  for (const std::string& text : cases) {
    // Dumped on one line with everything beyond ASCII escaped, so that a failure names its case
    // readably whatever bytes it holds.
    SCOPED_TRACE(json(text).dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_EQ(written_string(text), dumped(json(text)));
  }
}

TEST(ItemJsonTest, PlainRunsStopAtEveryKindOfByteWhereverItFalls) {
  // Plain ASCII is passed over several bytes at a time; a byte that needs
  // care is found at every offset within and across those steps, and at the
  // edges of each kind's range.
  const std::vector<std::string> stops = {"\"",   "\\",   std::string(1, '\0'), "\x1f", "\n",
                                          "\x7f", "\x80", "\xc3\xa9",           "\xff", "\xe2\x82"};
  // The plain neighbours of the special bytes: space follows 0x1f, ! and # surround the quote, [
  // and ] surround the backslash, and ~ comes before 0x7f. A range check off by one would escape
  // or replace one of them.
  const std::vector<std::string> plain_edges = {" ", "!", "#", "[", "]", "~"};
  for (std::size_t at = 0; at < 20; ++at) {
    for (const std::string& stop : stops) {
      // The padding shrinks as the offset grows, so a one-byte stop always makes 20 bytes: at 3 it
      // is three a's, the stop and sixteen b's. At 19 nothing follows, which puts the cut-off e2
      // 82 at the very end of the text.
      const std::string text = std::string(at, 'a') + stop + std::string(19 - at, 'b');
      SCOPED_TRACE(json(text).dump(-1, ' ', true, json::error_handler_t::replace));
      EXPECT_EQ(written_string(text), dumped(json(text)));
    }
    for (const std::string& edge : plain_edges) {
      const std::string text = std::string(at, 'a') + edge + std::string(19 - at, 'b');
      // Compared with the text itself in quotes, not with the library, since nothing in it may
      // change.
      EXPECT_EQ(written_string(text), '"' + text + '"');
    }
  }
}

// A braced list whose elements are all pairs starting with a string becomes an object, not an
// array.
json part_json(const PartRow& part) {
  return {
      {"part_name", part.part_name}, {"part_path", part.part_path}, {"part_size", part.part_size}};
}

TEST(ItemJsonTest, AnItemIsLaidOutAsADumpAtEveryDepth) {
  // The item's keys and values themselves are checked against the index by
  // the command tests; here the layout is: nulls and values of every kind,
  // empty and filled parts, nested objects, negative and large numbers.
  ItemRow whole;
  whole.id = 1;
  whole.name = "whole\t\"one\".iso";
  whole.stored_path = "/r/whole.iso";
  whole.storage_mode = "whole";
  whole.file_size = 0;
  whole.status = "stored";
  whole.created_at = "2026-01-01T00:00:00Z";
  whole.updated_at = "2026-01-02T00:00:00Z";
  // Copied from the whole item, so the status and timestamps carry over and only what is set below
  // differs.
  ItemRow split = whole;
  // The largest 64-bit signed value; a writer going through a narrower type or a double would
  // change its digits.
  split.id = 9223372036854775807;
  split.name = "split\xff.iso";
  split.source_url = "https://example.invalid/s.iso";
  split.original_path = "/src/s.iso";
  split.category = "linux";
  split.sha256 = std::string(64, 'a');
  split.file_size = -1;
  split.split_size_mb = 2000;
  split.part_count = 2;
  const std::vector<PartRow> parts = {{"s.001", "/r/s.001", 2097152000}, {"s\n002", "/r/s.002", 7}};
  // The fields left unset take their defaults, expected below as null, or as "none" for the
  // signature.
  ProvenanceRecord origin;
  origin.checksum = "matched";
  origin.published_name = "s.iso";
  origin.signer_user_id = "Signer <s@example.invalid>";
  origin.checked_at = "2026-01-03T00:00:00Z";

  IdentityRecord identity;
  identity.format = "iso9660";
  identity.volume_id = "Debian 11.7.0 amd64 n";
  identity.application = "xorriso \"1.5\"";
  identity.created = "2023-04-29T08:12:34Z";
  // This is 2 to the 32nd, one more than 32 bits can hold.
  identity.volume_size = 4294967296;
  identity.uefi = true;
  identity.loopback_cfg = true;
  identity.disc_info = "Debian GNU/Linux\n11";
  identity.os = IdentifiedOs{"debian11", "Debian 11", "11", "x86_64", "installer"};
  // Neither this hash nor the time after it has a key in identity_json, so the comparison fails if
  // the writer ever puts them out.
  identity.head_sha256 = std::string(64, 'b');
  identity.identified_at = "2026-01-04T00:00:00Z";
  const json identity_json = {{"format", "iso9660"},
                              {"volume_id", "Debian 11.7.0 amd64 n"},
                              {"system_id", nullptr},
                              {"volume_set", nullptr},
                              {"publisher", nullptr},
                              {"preparer", nullptr},
                              {"application", "xorriso \"1.5\""},
                              {"created", "2023-04-29T08:12:34Z"},
                              {"volume_size", 4294967296},
                              {"boot", {{"bios", false}, {"uefi", true}}},
                              {"hybrid", false},
                              {"loopback_cfg", true},
                              {"disc_info", "Debian GNU/Linux\n11"},
                              {"os",
                               {{"id", "debian11"},
                                {"name", "Debian 11"},
                                {"version", "11"},
                                {"arch", "x86_64"},
                                {"kind", "installer"}}}};
  // Only the time is set, so this covers a record made of defaults: the format reads "unknown",
  // the flags are false, and the missing system is null rather than an empty object.
  IdentityRecord unknown;
  unknown.identified_at = "2026-01-04T00:00:00Z";
  const json unknown_json = {{"format", "unknown"},    {"volume_id", nullptr},
                             {"system_id", nullptr},   {"volume_set", nullptr},
                             {"publisher", nullptr},   {"preparer", nullptr},
                             {"application", nullptr}, {"created", nullptr},
                             {"volume_size", nullptr}, {"boot", {{"bios", false}, {"uefi", false}}},
                             {"hybrid", false},        {"loopback_cfg", false},
                             {"disc_info", nullptr},   {"os", nullptr}};

  // Pairs the rows given to the writer with the three nested values expected from them. The
  // identity defaults to null, so cases without one leave it out.
  struct Case {
    ListedItem listed;
    json last_verification;
    json origin;
    json identity = nullptr;
  };
  // Together these cover the three results. Without error text the flag decides between PASS and
  // FAIL, and there is no "error" key at all; with error text the result is ERROR, the key appears
  // and the digest is null.
  const std::vector<Case> cases = {
      {{whole, {}, std::nullopt, std::nullopt, std::nullopt}, nullptr, nullptr},
      {{split, parts, VerificationRow{1, "2026-02-01T00:00:00Z", true, "d1", std::nullopt}, origin,
        identity},
       {{"verified_at", "2026-02-01T00:00:00Z"}, {"result", "PASS"}, {"digest", "d1"}},
       {{"checksum", "matched"},
        {"published_name", "s.iso"},
        {"sums_source", nullptr},
        {"sums_name", nullptr},
        {"expected_sha256", nullptr},
        {"signature", "none"},
        {"signer_fingerprint", nullptr},
        {"signer_user_id", "Signer <s@example.invalid>"},
        {"kept_sums_path", nullptr},
        {"kept_signature_path", nullptr},
        {"checked_at", "2026-01-03T00:00:00Z"}},
       identity_json},
      {{whole,
        {},
        VerificationRow{1, "2026-02-02T00:00:00Z", false, "", "I/O \"error\""},
        {},
        unknown},
       {{"verified_at", "2026-02-02T00:00:00Z"},
        {"result", "ERROR"},
        {"digest", nullptr},
        {"error", "I/O \"error\""}},
       nullptr,
       unknown_json},
      {{whole, {}, VerificationRow{1, "2026-02-03T00:00:00Z", false, "d2", std::nullopt}, {}, {}},
       {{"verified_at", "2026-02-03T00:00:00Z"}, {"result", "FAIL"}, {"digest", "d2"}},
       nullptr},
  };
  for (const Case& c : cases) {
    const ItemRow& item = c.listed.item;
    SCOPED_TRACE("item " + std::to_string(item.id));
    // Both branches are wrapped in json because the conditional operator needs one common type.
    const auto text_or_null = [](const std::optional<std::string>& value) {
      return value ? json(*value) : json(nullptr);
    };
    const auto number_or_null = [](const std::optional<std::int64_t>& value) {
      return value ? json(*value) : json(nullptr);
    };
    // part_count comes from the item's own column, not from the number of parts listed.
    // volume_label repeats the identity's volume_id and is null both when there is no identity and
    // when its volume_id is unset. "parts" starts as an explicit array so that an item without
    // parts gives [] and not null.
    json expected = {{"id", item.id},
                     {"name", item.name},
                     {"source_url", text_or_null(item.source_url)},
                     {"original_path", text_or_null(item.original_path)},
                     {"stored_path", item.stored_path},
                     {"storage_mode", item.storage_mode},
                     {"category", text_or_null(item.category)},
                     {"sha256", text_or_null(item.sha256)},
                     {"file_size", item.file_size},
                     {"split_size_mb", number_or_null(item.split_size_mb)},
                     {"part_count", number_or_null(item.part_count)},
                     {"status", item.status},
                     {"created_at", item.created_at},
                     {"updated_at", item.updated_at},
                     {"parts", json::array()},
                     {"last_verification", c.last_verification},
                     {"volume_label", text_or_null(c.listed.identity ? c.listed.identity->volume_id
                                                                     : std::nullopt)},
                     {"origin", c.origin},
                     {"identity", c.identity}};
    for (const PartRow& part : c.listed.parts)
      expected["parts"].push_back(part_json(part));

    std::string at_top;
    append_item_json(at_top, c.listed, 0);
    EXPECT_EQ(at_top, dumped(expected));

    // Inside a document, two levels down, as list writes every item.
    std::string nested = "{\n  \"items\": [\n    ";
    // The caller has already indented the first line, so the writer must not do so again, but
    // every later line needs the depth added: at depth 2 the keys stand at six spaces and the
    // closing brace at four.
    append_item_json(nested, c.listed, 2);
    nested += "\n  ]\n}";
    // The same item wrapped by the library, which checks the indentation and that the text already
    // in the string was kept.
    EXPECT_EQ(nested, dumped(json{{"items", json::array({expected})}}));
  }
}

}  // namespace
}  // namespace kestrum::cli
