/*
 * Finds the SHA-256 that a checksum text gives for one file, and takes URLs apart to name the
 * files beside an image. The digest search offers each line to the GNU parser, then the BSD one,
 * and last accepts a lone bare digest. It does not unwrap clear-signed text; clear_signed_body is
 * a separate step. The URL functions build on url_path, and nothing is kept between calls.
 */
#include "engine/published_sums.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/unicode_text.h"

namespace kestrum {
namespace {

constexpr std::string_view CLEAR_SIGNED_HEADER = "-----BEGIN PGP SIGNED MESSAGE-----";
constexpr std::string_view SIGNATURE_HEADER = "-----BEGIN PGP SIGNATURE-----";
constexpr std::size_t HEX_LENGTH = 64;

// The lines of `text`, without their "\n" or "\r\n" ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them. Blank lines are kept, but a final
  // line feed adds none: "a\r\n\nb\n" gives "a", "" and "b".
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

// sha256sum writes a name holding "\" or a line feed with those escaped and
// the line starting with "\".
std::string unescape_gnu_name(std::string_view name) {
  // Only "\n" becomes a line feed; any other escaped character stands for itself, and a lone
  // backslash at the end is kept.
  std::string plain;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 1 < name.size()) {
      const char next = name[++i];
      plain += next == 'n' ? '\n' : next;
    } else {
      plain += name[i];
    }
  }
  return plain;
}

bool names_match(std::string_view written, std::string_view published) {
  if (written.starts_with("./"))
    written.remove_prefix(2);
  return written == published;
}

// "{hex}  {name}" or "{hex} *{name}", optionally escaped: the digest when the
// line names `published`.
std::optional<std::string> gnu_line_digest(std::string_view line, std::string_view published) {
  const bool escaped = line.starts_with('\\');
  if (escaped)
    line.remove_prefix(1);
  // The length test comes first so that indexes 64 and 65 exist: 64 digits and two separator
  // characters make 66.
  if (line.size() < HEX_LENGTH + 2 || !is_sha256_hex(line.substr(0, HEX_LENGTH)) ||
      line[HEX_LENGTH] != ' ' || (line[HEX_LENGTH + 1] != ' ' && line[HEX_LENGTH + 1] != '*')) {
    return std::nullopt;
  }
  const std::string_view name = line.substr(HEX_LENGTH + 2);
  const std::string plain = escaped ? unescape_gnu_name(name) : std::string(name);
  if (!names_match(plain, published))
    return std::nullopt;
  return ascii_lower(line.substr(0, HEX_LENGTH));
}

// "SHA256 ({name}) = {hex}": the digest when the line names `published`.
std::optional<std::string> bsd_line_digest(std::string_view line, std::string_view published) {
  constexpr std::string_view prefix = "SHA256 (";
  constexpr std::string_view middle = ") = ";
  // At least 8 + 4 + 64 = 76 characters, so that prefix, middle and digest cannot overlap and the
  // name's length below cannot wrap under zero. The digest is cut from the end, so a name may
  // itself contain ") = ".
  if (!line.starts_with(prefix) || line.size() < prefix.size() + middle.size() + HEX_LENGTH)
    return std::nullopt;
  const std::string_view hex = line.substr(line.size() - HEX_LENGTH);
  const std::string_view before_hex = line.substr(0, line.size() - HEX_LENGTH);
  if (!is_sha256_hex(hex) || !before_hex.ends_with(middle))
    return std::nullopt;
  const std::string_view name =
      before_hex.substr(prefix.size(), before_hex.size() - prefix.size() - middle.size());
  if (!names_match(name, published))
    return std::nullopt;
  return ascii_lower(hex);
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
    // A "%" without two hex digits after it stays as written. Decoding is a single pass: "%2541"
    // gives "%41", not "A".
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

// The image name is used as given, so find_sums_online passes the still-encoded segment, ready for
// sibling_url.
std::vector<std::string> sums_file_names(const std::string& image_name) {
  return {"SHA256SUMS", "SHA256SUMS.txt", "sha256sum.txt", "CHECKSUM", image_name + ".sha256"};
}

bool is_clear_signed(std::string_view text) {
  // The first 64 characters are enough for the 34-character header, and a large text is not split
  // for nothing.
  const std::vector<std::string_view> lines = split_lines(text.substr(0, 64));
  return !lines.empty() && trim(lines.front()) == CLEAR_SIGNED_HEADER;
}

std::string clear_signed_body(std::string_view text) {
  if (!is_clear_signed(text))
    return {};
  const std::vector<std::string_view> lines = split_lines(text);
  std::size_t i = 1;
  while (i < lines.size() && !trim(lines[i]).empty())
    ++i;  // armor headers such as "Hash: SHA256"
  std::string body;
  // The first ++i steps over the blank line that ends the armor headers; without one the body
  // stays empty. The end marker is compared before unescaping, so a signed line "- -----BEGIN PGP
  // SIGNATURE-----" does not end the body.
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
                                                 std::string_view published_name) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string_view> filled;
  for (const std::string_view line : lines) {
    // The GNU parser gets the untrimmed line, because blanks at its end may belong to the name; a
    // BSD line ends in its digest, so outer blanks can go.
    if (auto digest = gnu_line_digest(line, published_name))
      return digest;
    if (auto digest = bsd_line_digest(trim(line), published_name))
      return digest;
    if (!trim(line).empty())
      filled.push_back(trim(line));
  }
  if (filled.size() == 1 && is_sha256_hex(filled.front()))
    return ascii_lower(filled.front());
  return std::nullopt;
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
  // Cutting comes before decoding, so an encoded "?" stays in the name: "a%3Fb.iso" gives
  // "a?b.iso".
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
