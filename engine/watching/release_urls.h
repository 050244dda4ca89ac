#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

// Reading the URLs a watch follows and the folder listings of the common web
// servers. Pure text functions; any thread.

// Where a watch looks, taken from the URL it was given.
struct WatchTarget {
  std::string folder;  // the release folder, ending in "/"
  std::string image;   // the image name the URL ends in (decoded), or empty for a folder
  // When a folder segment of the path is shaped like a version: the URL of
  // the folder above it ("…/"), that segment, and the path after it (ending
  // in "/", "/" alone when the segment is the release folder itself). Empty
  // otherwise.
  std::string listing;
  std::string version;
  std::string below;
};

// Splits `url` (http, https or ftp, query and fragment cut) as WatchTarget
// describes; the version segment is the last folder segment made only of
// runs of digits joined by dots ("12.9.0", "41", "24.04"). Throws
// KestrumError("Not a release folder or image URL: {url}") when the URL has
// no path below its host.
WatchTarget watch_target(std::string_view url);

// True when `name` has the shape of `pattern`: the same text between its runs
// of digits (an empty pattern admits every name).
bool has_shape_of(const std::string& name, const std::string& pattern);

// True when `name` ends in ".iso" in any letter case.
bool is_iso_name(std::string_view name);

// `name` percent-escaped for a URL path segment: every byte but letters,
// digits and "-._~+" written as "%XX".
std::string escape_segment(std::string_view name);

// The entries an index page links to in its own folder, in page order and
// once each, as hrefs relative to it: "12.9.0/" for a folder, "a.iso" for a
// file. HTML entities in the href are read ("&amp;", "&#39;", …); links up
// (".."), to other folders or hosts, with a query or fragment (the servers'
// sorting links) and to the page itself are left out. An href written as an
// absolute path or URL counts when it points into `page_url`'s folder.
std::vector<std::string> listed_entries(std::string_view page, std::string_view page_url);

// The decoded name of a listed entry ("12.9.0" for "12.9.0/").
std::string entry_name(std::string_view href);

}  // namespace kestrum
