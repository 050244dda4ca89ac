// The URL rules. Any text gives a usable file name and a well-formed scheme;
// a URL assembled here from fuzzed parts, whose pieces are known, gives the
// exact file name, scheme and redacted text that the rules prescribe.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/rules.h"
#include "engine/fetching/url_name.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/text_reference.h"

namespace {

constexpr std::string_view kSecret = "SECRETxyz";

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

void check_any_text(std::string_view text) {
  const std::string name = kestrum::file_name_from_url(text);
  // Only the 65 name characters, so never a "/", and a ".iso" ending, so
  // never "." or "..".
  FUZZ_CHECK(name.size() >= 4);
  for (char c : name)
    FUZZ_CHECK(fuzz_reference::is_name_char(c));
  FUZZ_CHECK(fuzz_reference::ascii_lower(name).ends_with(".iso"));

  const std::string scheme = kestrum::url_scheme(text);
  if (!scheme.empty()) {
    FUZZ_CHECK(scheme[0] >= 'a' && scheme[0] <= 'z');
    for (char c : scheme)
      FUZZ_CHECK(is_scheme_char(c));
    FUZZ_CHECK(fuzz_reference::ascii_lower(text).find(scheme + ":") != std::string::npos);
  }

  // Without an "@" there is no user information to hide, and without a "?"
  // no query whose secrets are hidden.
  if (text.find('@') == std::string_view::npos && text.find('?') == std::string_view::npos) {
    FUZZ_CHECK(kestrum::redact_url(text) == text);
  }
}

std::string take_chars(FuzzedDataProvider& fdp, std::string_view alphabet, std::size_t min_length,
                       std::size_t max_length) {
  const std::size_t length = fdp.ConsumeIntegralInRange(min_length, max_length);
  std::string result;
  for (std::size_t i = 0; i < length; ++i) {
    result += alphabet[fdp.ConsumeIntegralInRange<std::size_t>(0, alphabet.size() - 1)];
  }
  return result;
}

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::string_view kPasswordChars = "abcXYZ019-._~!$&'()*+,;=%";
constexpr std::string_view kHostChars = "abcdefghijklmnopqrstuvwxyz0123456789.-";
// Path characters of the generic syntax, with ";" and "." well represented.
constexpr std::string_view kSegmentChars = "aZ09-._~%!$&'()*+,;=:@..;;";
constexpr std::string_view kQueryChars = "aZ09-._~%!$&'()*+,;=:@/?";

struct Url {
  std::string scheme;
  std::string user;  // empty for a URL without user information
  std::string password;
  std::string host;
  std::string path;
  std::string tail;  // query and fragment
  std::string text() const {
    std::string text = scheme + "://";
    if (!user.empty())
      text += user + ":" + password + "@";
    return text + host + path + tail;
  }
};

Url build_url(FuzzedDataProvider& fdp) {
  Url url;
  switch (fdp.ConsumeIntegralInRange(0, 4)) {
    case 0:
      url.scheme = "http";
      break;
    case 1:
      url.scheme = "https";
      break;
    case 2:
      url.scheme = "ftp";
      break;
    case 3:
      url.scheme = "file";
      break;
    default:
      url.scheme = take_chars(fdp, kLetters, 1, 1) + take_chars(fdp, "az09+-.", 0, 6);
  }
  if (fdp.ConsumeBool()) {
    url.user = take_chars(fdp, kUnreserved, 1, 8);
    url.password = std::string(kSecret) + take_chars(fdp, kPasswordChars, 0, 6);
  }
  url.host = fdp.ConsumeIntegralInRange(0, 7) == 0 ? "[::1]" : take_chars(fdp, kHostChars, 1, 10);
  if (fdp.ConsumeBool())
    url.host += ":" + take_chars(fdp, "0123456789", 0, 5);
  const std::size_t segments = fdp.ConsumeIntegralInRange(0, 5);
  for (std::size_t i = 0; i < segments; ++i) {
    url.path += "/" + take_chars(fdp, kSegmentChars, 0, 8);
  }
  if (fdp.ConsumeBool())
    url.tail += "?" + take_chars(fdp, kQueryChars, 0, 8);
  if (fdp.ConsumeBool())
    url.tail += "#" + take_chars(fdp, kQueryChars, 0, 8);
  return url;
}

std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

void check_built_url(const Url& url) {
  const std::string text = url.text();
  // The secret must appear once, in the password, for the redaction check
  // to mean anything.
  if (text.find(kSecret) != text.rfind(kSecret))
    return;

  FUZZ_CHECK(kestrum::url_scheme(text) == url.scheme);

  const std::string redacted = kestrum::redact_url(text);
  FUZZ_CHECK(redacted.find(kSecret) == std::string::npos);
  if (url.user.empty()) {
    FUZZ_CHECK(redacted == text);
  } else {
    FUZZ_CHECK(redacted ==
               url.scheme + "://" + url.user + ":***@" + url.host + url.path + url.tail);
  }

  // The file name: for http, https and ftp a ";" in the last segment starts
  // parameters; then the last segment that is neither empty nor ".".
  std::vector<std::string> segments = split_segments(url.path);
  const bool parameters = url.scheme == "http" || url.scheme == "https" || url.scheme == "ftp";
  if (parameters) {
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      // A ";" before the last segment: whether it is cut from a segment that
      // ends up last once empty ones are dropped is not settled; leave it out.
      if (segments[i].find(';') != std::string::npos)
        return;
    }
    std::string& last = segments.back();
    const std::size_t semicolon = last.find(';');
    if (semicolon != std::string::npos) {
      last.erase(semicolon);
      // Likewise when the cut leaves the last segment empty or ".".
      if (last.empty() || last == ".")
        return;
    }
  }
  std::string name = "download.iso";
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (!it->empty() && *it != ".") {
      name = *it;
      break;
    }
  }
  name = fuzz_reference::sanitize(name);
  if (!fuzz_reference::ascii_lower(name).ends_with(".iso"))
    name += ".iso";
  FUZZ_CHECK(kestrum::file_name_from_url(text) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_any_text(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider fdp(data, size);
  check_built_url(build_url(fdp));
  return 0;
}
