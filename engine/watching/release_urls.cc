/*
 * Takes release URLs and folder listing pages apart as plain text, without making requests.
 * watch_target splits a URL around its deepest version folder. listed_entries passes each link of
 * a page from hrefs through decode_entities and reduces it to a single entry of that folder, which
 * entry_name turns into a name. has_shape_of and is_iso_name filter names, and escape_segment
 * prepares one for use in a URL. Nothing is kept between calls.
 */
#include "engine/watching/release_urls.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "archive/errors.h"
#include "archive/unicode_text.h"
#include "engine/media/media_text.h"
#include "engine/origin/published_sums.h"

namespace kestrum {
namespace {

// Accepts digits separated by single dots: "12" and "24.04.1" pass, "v12", "24." and "24..04" do
// not.
bool is_version_segment(std::string_view segment) {
  if (segment.empty() || segment.front() == '.' || segment.back() == '.')
    return false;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    // Reading one past `i` stays in range, because the last character is known not to be a dot.
    if (c == '.' && segment[i + 1] == '.')
      return false;
    if (c != '.' && (c < '0' || c > '9'))
      return false;
  }
  return true;
}

// The URL without its query and fragment.
std::string_view without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Where the path of `url` starts (its first "/" after the host), or npos.
std::size_t path_start(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return std::string_view::npos;
  return url.find('/', scheme_end + 3);
}

// The character an HTML entity stands for, written as UTF-8 into `out`;
// false when the entity is not one read here.
bool decode_entity(std::string_view entity, std::string& out) {
  static const std::pair<std::string_view, char> named[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [name, c] : named)
    if (entity == name) {
      out += c;
      return true;
    }
  if (entity.size() < 2 || entity[0] != '#')
    return false;
  const bool hex = entity[1] == 'x' || entity[1] == 'X';
  const std::string_view digits = entity.substr(hex ? 2 : 1);
  // Six hex digits reach at most 0xFFFFFF, so `code` cannot overflow below.
  if (digits.empty() || digits.size() > 6)
    return false;
  std::uint32_t code = 0;
  for (const char c : digits) {
    const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
    if (value < 0)
      return false;
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
  }
  // Zero, surrogates and values beyond Unicode's range are refused before anything is appended, so
  // `out` is unchanged on false.
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return false;
  // UTF-8 by length: "&#233;" is 0xE9, which takes two bytes, 0xC3 and 0xA9.
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
  return true;
}

// Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and not "<". An "&" that starts no entity
// read here is copied as it stands.
std::string decode_entities(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      const std::size_t end = text.find(';', i);
      if (end != std::string_view::npos && end - i <= 10 &&
          decode_entity(text.substr(i + 1, end - i - 1), plain)) {
        i = end;
        continue;
      }
    }
    plain += text[i];
  }
  return plain;
}

// The href values of the page's <a> tags, as written between their quotes
// (or up to the next blank or ">" when unquoted).
std::vector<std::string> hrefs(std::string_view page) {
  std::vector<std::string> found;
  // Tags are searched in lower case but values are cut from `page` at the same offsets, so both
  // texts must have the same length.
  const std::string lower = ascii_lower(page);
  for (std::size_t at = lower.find("<a"); at != std::string::npos; at = lower.find("<a", at + 2)) {
    const std::size_t close = lower.find('>', at);
    if (close == std::string::npos)
      break;
    const std::string_view tag = std::string_view(lower).substr(at, close - at);
    // The attribute itself: after a blank, followed by "=" ("data-href" is another).
    std::size_t href = tag.find("href");
    while (href != std::string_view::npos) {
      std::size_t i = href + 4;
      while (i < tag.size() && tag[i] == ' ')
        ++i;
      // `href` is at least 2, since the tag starts with "<a", so the character before it exists.
      const char before = tag[href - 1];
      if (i < tag.size() && tag[i] == '=' &&
          (before == ' ' || before == '\t' || before == '\n' || before == '\r'))
        break;
      href = tag.find("href", href + 4);
    }
    if (href == std::string_view::npos)
      continue;
    std::size_t i = tag.find('=', href) + 1;
    while (i < tag.size() && tag[i] == ' ')
      ++i;
    std::size_t end = 0;
    // A quoted value ends at the same kind of quote it began with; if that is missing, it runs to
    // the end of the tag.
    if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
      end = tag.find(tag[i], i + 1);
      ++i;
    } else {
      end = tag.find_first_of(" \t\r\n", i);
    }
    if (end == std::string_view::npos)
      end = tag.size();
    found.push_back(std::string(page.substr(at + i, end - i)));
  }
  return found;
}

}  // namespace

WatchTarget watch_target(std::string_view url) {
  const std::string_view plain = without_query(url);
  const std::size_t start = path_start(plain);
  // A URL without a path, or with only "/", has no folder to watch.
  if (start == std::string_view::npos || start + 1 >= plain.size())
    throw KestrumError("Not a release folder or image URL: " + std::string(url));
  WatchTarget target;
  const std::size_t last_slash = plain.rfind('/');
  target.folder = std::string(plain.substr(0, last_slash + 1));
  target.image = published_name_from_url(plain);
  // Folder segments, deepest first.
  std::size_t end = last_slash;
  while (end > start) {
    const std::size_t begin = plain.rfind('/', end - 1);
    const std::string_view segment = plain.substr(begin + 1, end - begin - 1);
    if (is_version_segment(segment)) {
      target.listing = std::string(plain.substr(0, begin + 1));
      target.version = std::string(segment);
      target.below = std::string(plain.substr(end, last_slash + 1 - end));
      break;
    }
    end = begin;
  }
  return target;
}

// The comparison is tried both ways, so older names pass as well as newer ones; names that compare
// in neither direction fail unless equal. An empty pattern accepts every name.
bool has_shape_of(const std::string& name, const std::string& pattern) {
  return pattern.empty() || name == pattern || is_newer_version(name, pattern) ||
         is_newer_version(pattern, name);
}

// A bare ".iso" is refused, as it has nothing before the extension.
bool is_iso_name(std::string_view name) {
  return name.size() > 4 && ascii_lower(name.substr(name.size() - 4)) == ".iso";
}

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". "/" and "%" are escaped too: the result
// stays one segment, and a name already escaped would be escaped twice.
std::string escape_segment(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += HEX[byte >> 4];
      escaped += HEX[byte & 0xF];
    }
  }
  return escaped;
}

// Expects the path of `page_url` to end in "/"; without it, a link written in full keeps a leading
// slash after the prefix is cut and is dropped.
std::vector<std::string> listed_entries(std::string_view page, std::string_view page_url) {
  const std::string_view folder = without_query(page_url);
  const std::string_view folder_path =
      path_start(folder) == std::string_view::npos ? "" : folder.substr(path_start(folder));
  std::vector<std::string> entries;
  std::set<std::string> seen;
  for (const std::string& written : hrefs(page)) {
    std::string href = decode_entities(written);
    // A query or fragment (the servers' sorting links), or a control
    // character no file name of a release folder has.
    if (href.find_first_of("?#") != std::string::npos ||
        std::any_of(href.begin(), href.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      continue;
    if (href.starts_with(folder))
      href.erase(0, folder.size());
    else if (!folder_path.empty() && href.starts_with(folder_path))
      href.erase(0, folder_path.size());
    else if (href.find("://") != std::string::npos || href.starts_with("/"))
      continue;
    while (href.starts_with("./"))
      href.erase(0, 2);
    // A slash is allowed only at the end, where it marks a folder; it stays in the entry, so "12"
    // and "12/" count as different.
    const std::size_t slash = href.find('/');
    // One segment, a file or a folder; ".." and "." lead elsewhere.
    if (href.empty() || (slash != std::string::npos && slash + 1 != href.size()) || href == "../" ||
        href == ".." || href == "./" || href == ".")
      continue;
    if (seen.insert(href).second)
      entries.push_back(href);
  }
  return entries;
}

// The trailing slash goes first, so that a folder's name is the last segment; the added "/" gives
// the bare entry the form of a path.
std::string entry_name(std::string_view href) {
  if (href.ends_with('/'))
    href.remove_suffix(1);
  return published_name_from_url("/" + std::string(href));
}

}  // namespace kestrum
