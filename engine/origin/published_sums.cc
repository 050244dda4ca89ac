#include "engine/origin/published_sums.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.h"
#include "archive/unicode_text.h"
#include "engine/engine_calls.h"

namespace kestrum {
namespace {

constexpr std::string_view CLEAR_SIGNED_HEADER = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view SIGNATURE_HEADER = "-----BEGIN PGP SIGNATURE-----";
constexpr std::string_view SIGNATURE_FOOTER = "-----END PGP SIGNATURE-----";
constexpr std::size_t HEX_LENGTH = 64;

// The lines of `text`, without their "\n" or "\r\n" ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// sha256sum's escapes in a name whose line starts with "\": "\\", "\n" and
// "\r"; nullopt for any other, which makes the line unreadable.
std::optional<std::string> unescape_name(std::string_view name) {
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      plain += name[i];
      continue;
    }
    if (++i == name.size())
      return std::nullopt;
    switch (name[i]) {
      case '\\':
        plain += '\\';
        break;
      case 'n':
        plain += '\n';
        break;
      case 'r':
        plain += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return plain;
}

bool names_match(std::string_view written, std::string_view published) {
  if (written.starts_with("./"))
    written.remove_prefix(2);
  return written == published;
}

bool is_hex_run(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

// Whether a file's GNU lines have the one-blank ("reversed") form. sha256sum
// lets the first GNU line decide and refuses the other form after it, so that
// a name cannot gain or lose a leading blank between lines.
enum class GnuForm { undecided, standard, one_blank };

// One line as sha256sum reads it: the name and the digest as written, and
// the algorithm tag of a BSD line ("" for GNU lines).
struct ReadLine {
  std::string tag;
  std::string digest;
  std::string name;
};

// "SHA256 ({name}) = {hex}" from just after "(": the name runs to the last
// ")" of the line.
std::optional<ReadLine> read_bsd_rest(std::string_view rest, bool escaped, std::string tag) {
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos)
    return std::nullopt;
  std::size_t i = close + 1;
  while (i < rest.size() && is_blank(rest[i]))
    ++i;
  if (i == rest.size() || rest[i] != '=')
    return std::nullopt;
  ++i;
  while (i < rest.size() && is_blank(rest[i]))
    ++i;
  const std::string_view written = rest.substr(0, close);
  const auto name = escaped ? unescape_name(written) : std::optional<std::string>(written);
  if (!name)
    return std::nullopt;
  return ReadLine{std::move(tag), std::string(rest.substr(i)), *name};
}

// The line as `sha256sum -c` reads it, or nullopt when it would report the
// line as improperly formatted. `form` carries the file's GNU form from line
// to line.
std::optional<ReadLine> read_strictly(std::string_view line, GnuForm& form) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i]))
    ++i;
  const bool escaped = i < line.size() && line[i] == '\\';
  if (escaped)
    ++i;
  constexpr std::string_view TAG = "SHA256";
  if (line.substr(i).starts_with(TAG)) {
    i += TAG.size();
    if (i < line.size() && line[i] == ' ')
      ++i;
    if (i < line.size() && line[i] == '(')
      return read_bsd_rest(line.substr(i + 1), escaped, std::string(TAG));
    return std::nullopt;
  }
  const std::string_view digest = line.substr(i, HEX_LENGTH);
  i += HEX_LENGTH;
  if (digest.size() < HEX_LENGTH || i >= line.size() || !is_blank(line[i]))
    return std::nullopt;
  ++i;
  const std::size_t left = line.size() - i;
  if (left == 0)
    return std::nullopt;  // too short to name anything
  if (left == 1 || (line[i] != ' ' && line[i] != '*')) {
    if (form == GnuForm::standard)
      return std::nullopt;
    form = GnuForm::one_blank;
  } else if (form != GnuForm::one_blank) {
    form = GnuForm::standard;
    ++i;  // the mode mark, " " for text or "*" for binary
  }
  const auto name = escaped ? unescape_name(line.substr(i)) : std::string(line.substr(i));
  if (!name)
    return std::nullopt;
  return ReadLine{"", std::string(digest), *name};
}

// Every name a line could be meant to carry, read loosely: any tag, any run
// of hex, with or without a mode mark. Used only to notice lines about a file
// that the strict reading cannot use.
std::vector<ReadLine> read_loosely(std::string_view line) {
  std::vector<ReadLine> readings;
  std::string_view rest = trim(line);
  const bool escaped = rest.starts_with('\\');
  if (escaped)
    rest.remove_prefix(1);
  const std::size_t open = rest.find('(');
  if (open != std::string_view::npos && open > 0) {
    const std::string_view tag = trim(rest.substr(0, open));
    if (!tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
      if (auto read = read_bsd_rest(rest.substr(open + 1), escaped, std::string(tag)))
        readings.push_back(std::move(*read));
    }
  }
  const std::size_t end = rest.find_first_of(" \t");
  if (end == std::string_view::npos || !is_hex_run(rest.substr(0, end)))
    return readings;
  const std::string_view digest = rest.substr(0, end);
  const std::string_view after = trim(rest.substr(end));
  for (std::string_view written : {after, after.starts_with('*') ? after.substr(1) : after}) {
    const auto name = escaped ? unescape_name(written) : std::optional<std::string>(written);
    if (name)
      readings.push_back(ReadLine{"", std::string(digest), *name});
  }
  return readings;
}

// What a checksum text says of one file.
struct Statements {
  std::set<std::string> digests;    // readable SHA-256 lines, lower case
  bool unreadable_sha256 = false;   // a line meant as SHA-256 that cannot be read
  bool other_algorithm = false;     // a line with another algorithm's tag
  std::optional<std::string> bare;  // the text is one bare digest
};

bool is_sha256_reading(const ReadLine& read) {
  return (read.tag.empty() || read.tag == "SHA256") && is_sha256_hex(read.digest);
}

Statements statements_about(std::string_view text, std::string_view published) {
  Statements said;
  GnuForm form = GnuForm::undecided;
  std::vector<std::string_view> filled;
  for (const std::string_view line : split_lines(text)) {
    if (!trim(line).empty())
      filled.push_back(trim(line));
    if (line.empty() || line.front() == '#')
      continue;
    const auto strict = read_strictly(line, form);
    if (strict && is_sha256_reading(*strict) && names_match(strict->name, published)) {
      said.digests.insert(ascii_lower(strict->digest));
      continue;
    }
    for (const ReadLine& loose : read_loosely(line)) {
      if (!names_match(loose.name, published))
        continue;
      if (loose.tag.empty() || loose.tag == "SHA256")
        said.unreadable_sha256 = true;
      else
        said.other_algorithm = true;
    }
  }
  if (filled.size() == 1 && is_sha256_hex(filled.front()))
    said.bare = ascii_lower(filled.front());
  return said;
}

// The path of a URL: after scheme and authority, before "?" or "#".
std::string_view url_path(std::string_view url) {
  std::size_t start = 0;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && url.find_first_of("/?#") > scheme_end) {
    start = url.find_first_of("/?#", scheme_end + 3);
    if (start == std::string_view::npos)
      return url.substr(url.size());  // empty, and still pointing into `url`
  }
  const std::string_view rest = url.substr(start);
  return rest.substr(0, rest.find_first_of("?#"));
}

std::string percent_decode(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      plain += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

}  // namespace

std::vector<std::string> sums_file_names(const std::string& image_name) {
  return {"SHA256SUMS", "SHA256SUMS.txt", "sha256sum.txt", "CHECKSUM", image_name + ".sha256"};
}

bool is_clear_signed(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  return std::any_of(lines.begin(), lines.end(),
                     [](std::string_view line) { return trim(line) == CLEAR_SIGNED_HEADER; });
}

std::string clear_signed_block(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::size_t i = 0;
  while (i < lines.size() && trim(lines[i]) != CLEAR_SIGNED_HEADER)
    ++i;
  std::string block;
  for (; i < lines.size(); ++i) {
    block.append(lines[i]);
    block += '\n';
    if (trim(lines[i]) == SIGNATURE_FOOTER)
      return block;
  }
  return {};
}

std::string clear_signed_body(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::size_t i = 0;
  while (i < lines.size() && trim(lines[i]) != CLEAR_SIGNED_HEADER)
    ++i;
  if (i == lines.size())
    return {};
  ++i;
  while (i < lines.size() && !trim(lines[i]).empty())
    ++i;  // armor headers such as "Hash: SHA256"
  std::string body;
  for (++i; i < lines.size() && trim(lines[i]) != SIGNATURE_HEADER; ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("- "))
      line.remove_prefix(2);
    body.append(line);
    body += '\n';
  }
  return body;
}

std::optional<std::string> find_published_digest(std::string_view text,
                                                 std::string_view published_name,
                                                 std::string_view file_name) {
  const Statements said = statements_about(text, published_name);
  if (said.digests.size() > 1)
    throw KestrumError("Published checksums disagree for " + std::string(published_name));
  if (said.unreadable_sha256 || (said.digests.empty() && said.other_algorithm)) {
    throw KestrumError("Unreadable checksum line for " + std::string(published_name) + " in " +
                       std::string(file_name));
  }
  if (!said.digests.empty())
    return *said.digests.begin();
  return said.bare;
}

bool mentions_file(std::string_view text, std::string_view published_name) {
  const Statements said = statements_about(text, published_name);
  return !said.digests.empty() || said.unreadable_sha256 || said.other_algorithm ||
         said.bare.has_value();
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != HEX_LENGTH)
    return false;
  for (const char c : text) {
    if (hex_value(c) < 0)
      return false;
  }
  return true;
}

std::string raw_last_segment(std::string_view url) {
  const std::string_view path = url_path(url);
  const std::size_t slash = path.rfind('/');
  return std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

std::string published_name_from_url(std::string_view url) {
  return percent_decode(raw_last_segment(url));
}

std::string sibling_url(std::string_view url, std::string_view name) {
  const std::string_view path = url_path(url);
  const std::size_t path_start = path.data() - url.data();
  const std::size_t slash = path.rfind('/');
  std::string sibling(url.substr(0, path_start));
  if (slash == std::string_view::npos) {
    sibling += '/';
  } else {
    sibling += path.substr(0, slash + 1);
  }
  sibling += name;
  return sibling;
}

}  // namespace kestrum
