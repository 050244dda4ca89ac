#include "cli/item_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "archive/unicode_text.h"
#include "engine/kestrum_archive.h"

namespace kestrum::cli {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// How many bytes the well-formed UTF-8 character started by `lead` has, and
// the range its second byte must fall in (narrower than 80..BF after E0, ED,
// F0 and F4, which rules out overlong forms, surrogates and values above
// U+10FFFF); 0 for a byte that starts none.
struct Utf8Lead {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80)
    return {1, 0, 0};
  if (lead >= 0xc2 && lead <= 0xdf)
    return {2, 0x80, 0xbf};
  if (lead == 0xe0)
    return {3, 0xa0, 0xbf};
  if (lead == 0xed)
    return {3, 0x80, 0x9f};
  if (lead >= 0xe1 && lead <= 0xef)
    return {3, 0x80, 0xbf};
  if (lead == 0xf0)
    return {4, 0x90, 0xbf};
  if (lead >= 0xf1 && lead <= 0xf3)
    return {4, 0x80, 0xbf};
  if (lead == 0xf4)
    return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

// Appends ",\n" (only "\n" for the first line of a block) and `indent`
// spaces, in one piece for the usual depths.
void start_line(std::string& out, bool first, std::size_t indent) {
  static constexpr std::string_view kLines = ",\n                                ";
  constexpr std::size_t kMost = kLines.size() - 2;
  out.append(kLines.substr(first ? 1 : 0, (first ? 1 : 2) + std::min(indent, kMost)));
  if (indent > kMost)
    out.append(indent - kMost, ' ');
}

// True for the bytes a JSON string holds as they are and that are ASCII.
bool plain_ascii(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// The end of the run of plain ASCII bytes at `from`. Eight bytes are tested
// at once: a byte with its top bit set, below 0x20, '"' or '\\' in the word
// stops the word test, and the bytes are then looked at one by one.
std::size_t plain_ascii_end(const unsigned char* bytes, std::size_t from, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto has_zero_byte = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  while (from + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, bytes + from, 8);
    const std::uint64_t stops = (word & kHighs) | ((word - kOnes * 0x20) & ~word & kHighs) |
                                has_zero_byte(word ^ (kOnes * '"')) |
                                has_zero_byte(word ^ (kOnes * '\\'));
    if (stops != 0)
      break;
    from += 8;
  }
  while (from < size && plain_ascii(bytes[from]))
    ++from;
  return from;
}

// Writes the members of one object in the layout of a two-space dump.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, int depth) : _out(out), _depth(depth) { _out += '{'; }

  // Starts the next member: its line, its indent and its key, which needs no
  // escaping. The value is appended to the returned text.
  std::string& key(std::string_view name) {
    start_line(_out, _empty, static_cast<std::size_t>(2 * (_depth + 1)));
    _empty = false;
    _out += '"';
    _out.append(name);
    _out.append(std::string_view("\": "));
    return _out;
  }

  void text(std::string_view name, std::string_view value) { append_json_string(key(name), value); }

  void text_or_null(std::string_view name, const std::optional<std::string>& value) {
    if (value)
      text(name, *value);
    else
      null(name);
  }

  void number(std::string_view name, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    key(name).append(digits, end);
  }

  void number_or_null(std::string_view name, const std::optional<std::int64_t>& value) {
    if (value)
      number(name, *value);
    else
      null(name);
  }

  void null(std::string_view name) { key(name).append(std::string_view("null")); }

  void close() {
    if (!_empty)
      start_line(_out, true, static_cast<std::size_t>(2 * _depth));
    _out += '}';
  }

 private:
  std::string& _out;
  int _depth;
  bool _empty = true;
};

void append_parts(std::string& out, const std::vector<PartRow>& parts, int depth) {
  if (parts.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const PartRow& part : parts) {
    start_line(out, first, static_cast<std::size_t>(2 * (depth + 1)));
    first = false;
    ObjectWriter object(out, depth + 1);
    object.text("part_name", part.part_name);
    object.text("part_path", part.part_path);
    object.number("part_size", part.part_size);
    object.close();
  }
  start_line(out, true, static_cast<std::size_t>(2 * depth));
  out += ']';
}

void append_verification(ObjectWriter& item, const std::optional<VerificationRow>& last,
                         std::string& out, int depth) {
  if (!last) {
    item.null("last_verification");
    return;
  }
  item.key("last_verification");
  ObjectWriter object(out, depth);
  object.text("verified_at", last->verified_at);
  if (last->error) {
    object.text("result", "ERROR");
    object.null("digest");
    object.text("error", *last->error);
  } else {
    object.text("result", last->passed ? "PASS" : "FAIL");
    object.text("digest", last->digest);
  }
  object.close();
}

void append_origin(ObjectWriter& item, const std::optional<ProvenanceRecord>& origin,
                   std::string& out, int depth) {
  if (!origin) {
    item.null("origin");
    return;
  }
  item.key("origin");
  ObjectWriter object(out, depth);
  object.text("checksum", origin->checksum);
  object.text_or_null("published_name", origin->published_name);
  object.text_or_null("sums_source", origin->sums_source);
  object.text_or_null("sums_name", origin->sums_name);
  object.text_or_null("expected_sha256", origin->expected_sha256);
  object.text("signature", origin->signature);
  object.text_or_null("signer_fingerprint", origin->signer_fingerprint);
  object.text_or_null("signer_user_id", origin->signer_user_id);
  object.text_or_null("kept_sums_path", origin->kept_sums_path);
  object.text_or_null("kept_signature_path", origin->kept_signature_path);
  object.text("checked_at", origin->checked_at);
  object.close();
}

void boolean(ObjectWriter& object, std::string_view name, bool value) {
  object.key(name).append(value ? std::string_view("true") : std::string_view("false"));
}

void append_identity(ObjectWriter& item, const std::optional<IdentityRecord>& identity,
                     std::string& out, int depth) {
  if (!identity) {
    item.null("identity");
    return;
  }
  item.key("identity");
  ObjectWriter object(out, depth);
  object.text("format", identity->format);
  object.text_or_null("volume_id", identity->volume_id);
  object.text_or_null("system_id", identity->system_id);
  object.text_or_null("volume_set", identity->volume_set);
  object.text_or_null("publisher", identity->publisher);
  object.text_or_null("preparer", identity->preparer);
  object.text_or_null("application", identity->application);
  object.text_or_null("created", identity->created);
  object.number_or_null("volume_size", identity->volume_size);
  object.key("boot");
  {
    ObjectWriter boot(out, depth + 1);
    boolean(boot, "bios", identity->bios);
    boolean(boot, "uefi", identity->uefi);
    boot.close();
  }
  boolean(object, "hybrid", identity->hybrid);
  boolean(object, "loopback_cfg", identity->loopback_cfg);
  object.text_or_null("disc_info", identity->disc_info);
  if (identity->os) {
    object.key("os");
    ObjectWriter os(out, depth + 1);
    os.text("id", identity->os->id);
    os.text("name", identity->os->name);
    os.text("version", identity->os->version);
    os.text("arch", identity->os->arch);
    os.text("kind", identity->os->kind);
    os.close();
  } else {
    object.null("os");
  }
  object.close();
}

}  // namespace

void append_item_json(std::string& out, const ListedItem& listed, int depth) {
  const ItemRow& item = listed.item;
  ObjectWriter object(out, depth);
  object.number("id", item.id);
  object.text("name", item.name);
  object.text_or_null("source_url", item.source_url);
  object.text_or_null("original_path", item.original_path);
  object.text("stored_path", item.stored_path);
  object.text("storage_mode", item.storage_mode);
  object.text_or_null("category", item.category);
  object.text_or_null("sha256", item.sha256);
  object.number("file_size", item.file_size);
  object.number_or_null("split_size_mb", item.split_size_mb);
  object.number_or_null("part_count", item.part_count);
  object.text("status", item.status);
  object.text("created_at", item.created_at);
  object.text("updated_at", item.updated_at);
  append_parts(object.key("parts"), listed.parts, depth + 1);
  append_verification(object, listed.last_verification, out, depth + 1);
  object.text_or_null("volume_label", listed.identity ? listed.identity->volume_id : std::nullopt);
  append_origin(object, listed.origin, out, depth + 1);
  append_identity(object, listed.identity, out, depth + 1);
  object.close();
}

std::string item_json_text(const ListedItem& listed) {
  std::string text;
  append_item_json(text, listed, 0);
  text += '\n';
  return text;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Runs of plain ASCII, the common case, are copied at once.
    const std::size_t plain = plain_ascii_end(bytes, i, size);
    out.append(text.data() + i, plain - i);
    i = plain;
    if (i == size)
      break;
    const unsigned char byte = bytes[i];
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += HEX_DIGITS[byte >> 4];
          out += HEX_DIGITS[byte & 0xf];
      }
      ++i;
      continue;
    }
    // A character cut short is replaced as far as it was well formed, and
    // the byte that broke it is read again as the start of the next one.
    const Utf8Lead lead = utf8_lead(byte);
    std::size_t valid = 1;
    while (valid < lead.length && i + valid < size) {
      const unsigned char next = bytes[i + valid];
      const bool fits = valid == 1 ? next >= lead.second_low && next <= lead.second_high
                                   : next >= 0x80 && next <= 0xbf;
      if (!fits)
        break;
      ++valid;
    }
    if (lead.length != 0 && valid == lead.length)
      out.append(text.data() + i, valid);
    else
      out += "\xef\xbf\xbd";
    i += valid;
  }
  out += '"';
}

std::string escape_cell(std::string_view cell) {
  const auto hex_byte = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return std::string{'\\', 'x', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xf]};
  };
  std::string escaped;
  escaped.reserve(cell.size());
  while (!cell.empty()) {
    const Utf8Char c = decode_utf8(cell);
    const std::string_view bytes = cell.substr(0, c.length);
    cell.remove_prefix(c.length);
    if (!c.valid) {
      escaped += hex_byte(bytes[0]);
    } else if (c.code_point == '\\') {
      escaped += "\\\\";
    } else if (c.code_point == '\t') {
      escaped += "\\t";
    } else if (c.code_point == '\n') {
      escaped += "\\n";
    } else if (c.code_point == '\r') {
      escaped += "\\r";
    } else if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0)) {
      // Other control characters would act on the terminal instead of
      // showing; C1 controls are escaped byte by byte as well.
      for (const char byte : bytes)
        escaped += hex_byte(byte);
    } else {
      escaped += bytes;
    }
  }
  return escaped;
}

}  // namespace kestrum::cli
