#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// The file name under which a URL is fetched into tmp: the last non-empty,
// non-"." segment of the URL's path (query, fragment and, for http, https and
// ftp, ";" parameters of the last segment cut; no percent-decoding), or
// "download.iso"; then sanitize_name; then ".iso" appended unless the name
// ends in ".iso" in any letter case. Never fails.
std::string file_name_from_url(std::string_view url);

// The URL's scheme, lower-cased; empty when the text has none.
std::string url_scheme(std::string_view url);

// The URL as it may be logged, shown and stored: the password of its user
// information replaced by "***" ("https://user:***@host/x.iso"), and so is
// the value of every query parameter named token, key, signature, sig, auth,
// password or secret, or starting with "X-Amz-", in any letter case
// ("?token=***&id=7"). Everything else is unchanged.
std::string redact_url(std::string_view url);

}  // namespace kestrum
