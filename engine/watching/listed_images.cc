/*
 * Lists the disc images a checksum text names, each with its digest. listed_digests cuts the text
 * into lines and named_file extracts a file name from each; names that pass the filters are then
 * looked up in the whole text by find_published_digest.
 */
#include "engine/watching/listed_images.h"

#include <optional>
#include <set>

#include "engine/origin/published_sums.h"
#include "engine/watching/release_urls.h"

namespace kestrum {
namespace {

// The name a checksum line names, or nullopt for a line that names none.
std::optional<std::string> named_file(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
    line.remove_prefix(1);
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.empty() || line.front() == '#')
    return std::nullopt;
  if (line.front() == '\\')
    line.remove_prefix(1);  // an escaped name: read whole by the digest lookup below
  std::string name;
  // The last ")" closes the name, so "SHA256 (a(1).iso) = ..." gives "a(1).iso".
  if (line.starts_with("SHA256")) {
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return std::nullopt;
    name = std::string(line.substr(open + 1, close - open - 1));
  } else {
    // The digest ends at the first blank; one more blank or "*" before the name is the mode
    // marker, so "<digest>  a.iso" and "<digest> *a.iso" both give "a.iso".
    const std::size_t blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos)
      return std::nullopt;
    std::string_view rest = line.substr(blank + 1);
    if (!rest.empty() && (rest.front() == ' ' || rest.front() == '*'))
      rest.remove_prefix(1);
    name = std::string(rest);
  }
  while (name.starts_with("./"))
    name.erase(0, 2);
  if (name.empty() || name.find('/') != std::string::npos)
    return std::nullopt;
  return name;
}

}  // namespace

std::vector<ListedDigest> listed_digests(std::string_view text, std::string_view file_name,
                                         const std::string& pattern) {
  std::vector<ListedDigest> listed;
  std::set<std::string> seen;
  std::size_t start = 0;
  // A last line without a newline is read too.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    const std::optional<std::string> name = named_file(text.substr(start, end - start));
    start = end + 1;
    // The insert comes last, so only names that pass the other tests are remembered, and a
    // repeated name is looked up once.
    if (!name || !is_iso_name(*name) || !has_shape_of(*name, pattern) || !seen.insert(*name).second)
      continue;
    if (const auto digest = find_published_digest(text, *name, file_name))
      listed.push_back(ListedDigest{*name, *digest});
  }
  return listed;
}

}  // namespace kestrum
