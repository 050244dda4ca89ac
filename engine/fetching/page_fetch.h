#pragma once

#include <cstddef>
#include <stop_token>
#include <string>

namespace kestrum {

// A small document fetched again only when it changed: what was kept of the
// last answer goes with the request as If-None-Match and If-Modified-Since.
struct PageRequest {
  std::string url;
  std::string etag;           // empty: not sent
  std::string last_modified;  // empty: not sent
};

// The answer to a PageRequest.
struct PageAnswer {
  enum class Status { fetched, not_modified, missing };
  Status status = Status::missing;
  std::string body;           // fetched only
  std::string etag;           // as the server sent it (fetched only)
  std::string last_modified;  // as the server sent it (fetched only)
};

// Asks for `request.url` (http, https or ftp, redirects followed, TLS
// verified, no decoding) and returns its body when it is at most `max_bytes`
// long. A 304 answer is not_modified, a 404 or 410 (or a file that an ftp server
// does not have) missing; anything else
// that is not a 2xx answer throws KestrumError("Cannot fetch {url}: HTTP
// {code}"), as does a failed transfer ("Cannot fetch {url}: {curl's
// message}") and a body above `max_bytes` ("Cannot fetch {url}: larger than
// {max_bytes} bytes"); the URL is shown as redact_url shows it. A stop
// requested on `stop` throws KestrumCancelled within about a second.
// Any thread.
PageAnswer fetch_page(const PageRequest& request, std::size_t max_bytes,
                      const std::stop_token& stop);

}  // namespace kestrum
