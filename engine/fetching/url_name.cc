#include "engine/fetching/url_name.h"

#include <string>
#include <string_view>

#include "archive/rules.h"
#include "archive/unicode_text.h"

namespace kestrum {
namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Length of the scheme at the start of `url` (without its ":"), or 0 when the
// text does not begin with ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
std::size_t scheme_length(std::string_view url) {
  if (url.empty() || !is_ascii_alpha(url[0])) {
    return 0;
  }
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') {
      return i;
    }
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return 0;
    }
  }
  return 0;
}

// Where a URL's authority (after "scheme:" and "//") lies, and where its path
// starts. `authority_start` is npos when the URL has no authority.
struct UrlSplit {
  std::size_t authority_start = std::string_view::npos;
  std::size_t authority_end = 0;  // also where the path starts
};

UrlSplit split_url(std::string_view url) {
  UrlSplit split;
  std::size_t pos = scheme_length(url);
  if (pos > 0) {
    pos += 1;  // the ":"
  }
  if (url.substr(pos, 2) == "//") {
    split.authority_start = pos + 2;
    const std::size_t end = url.find_first_of("/?#", split.authority_start);
    split.authority_end = end == std::string_view::npos ? url.size() : end;
  } else {
    split.authority_end = pos;
  }
  return split;
}

bool has_parameter_segments(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp";
}

}  // namespace

std::string url_scheme(std::string_view url) {
  return ascii_lower(url.substr(0, scheme_length(url)));
}

std::string file_name_from_url(std::string_view url) {
  const UrlSplit split = split_url(url);
  std::string_view path = url.substr(split.authority_end);
  path = path.substr(0, path.find_first_of("?#"));

  const std::size_t last_slash = path.rfind('/');
  const std::size_t last_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  if (has_parameter_segments(url_scheme(url))) {
    const std::size_t semicolon = path.find(';', last_start);
    if (semicolon != std::string_view::npos) {
      path = path.substr(0, semicolon);
    }
  }

  std::string_view chosen;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      chosen = segment;
    }
    start = end + 1;
  }

  std::string name = chosen.empty() ? std::string("download.iso") : sanitize_name(chosen);
  // A plain test of the last four characters, so "x.tar.iso" and ".iso" keep
  // their names and "image.img" becomes "image.img.iso".
  const std::string_view tail =
      std::string_view(name).substr(name.size() >= 4 ? name.size() - 4 : 0);
  if (ascii_lower(tail) != ".iso") {
    name += ".iso";
  }
  return name;
}

namespace {

// Query parameters whose values are secrets: these names in any letter case,
// and every name that starts with "X-Amz-" (signed storage links).
bool is_secret_parameter(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (const std::string_view secret :
       {"token", "key", "signature", "sig", "auth", "password", "secret"}) {
    if (lower == secret)
      return true;
  }
  return lower.starts_with("x-amz-");
}

// `url` with the password of its user information replaced by "***".
std::string redact_password(std::string_view url) {
  const UrlSplit split = split_url(url);
  if (split.authority_start == std::string_view::npos) {
    return std::string(url);
  }
  const std::string_view authority =
      url.substr(split.authority_start, split.authority_end - split.authority_start);
  // The last "@" ends the user information, so a password that itself holds
  // an "@" is hidden whole.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) {
    return std::string(url);
  }
  std::string redacted(url.substr(0, split.authority_start + colon + 1));
  redacted += "***";
  redacted += url.substr(split.authority_start + at);
  return redacted;
}

// `url` with the values of its secret query parameters replaced by "***".
// Parameters are separated by "&" or ";"; the fragment is left as it is.
std::string redact_query(const std::string& url) {
  const std::size_t fragment = url.find('#');
  const std::size_t query = url.find('?');
  if (query == std::string::npos || query > fragment)
    return url;
  const std::size_t query_end = fragment == std::string::npos ? url.size() : fragment;
  std::string redacted = url.substr(0, query + 1);
  std::size_t start = query + 1;
  while (start <= query_end) {
    std::size_t end = url.find_first_of("&;", start);
    if (end == std::string::npos || end > query_end)
      end = query_end;
    const std::string_view parameter = std::string_view(url).substr(start, end - start);
    const std::size_t equals = parameter.find('=');
    if (equals != std::string_view::npos && equals + 1 < parameter.size() &&
        is_secret_parameter(parameter.substr(0, equals))) {
      redacted += parameter.substr(0, equals + 1);
      redacted += "***";
    } else {
      redacted += parameter;
    }
    if (end < query_end)
      redacted += url[end];
    start = end + 1;
  }
  redacted += url.substr(query_end);
  return redacted;
}

}  // namespace

std::string redact_url(std::string_view url) {
  return redact_query(redact_password(url));
}

}  // namespace kestrum
