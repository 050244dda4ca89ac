/*
 * Downloads one page into memory over HTTP, HTTPS or FTP with libcurl, blocking the calling thread
 * until it ends. The request carries the validators from an earlier answer, so an unchanged page
 * costs no body. While curl_easy_perform runs, the callbacks fill one PageTransfer on the stack:
 * headers, body, and a flag for an oversized body. Callbacks can only abort by return value, so
 * the reason is worked out afterwards, in a fixed order: stop, size, missing file, other curl
 * failure, HTTP status.
 */
#include "engine/fetching/page_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "archive/errors.h"
#include "archive/unicode_text.h"
#include "engine/basics/progress.h"
#include "engine/fetching/transfer_settings.h"
#include "engine/fetching/url_name.h"

namespace kestrum {
namespace {

using transfer::ALLOWED_PROTOCOLS;
using transfer::CONNECT_TIMEOUT_S;
using transfer::MAX_REDIRECTS;
using transfer::USER_AGENT;

// Limits the whole transfer, connecting included, so a server that trickles bytes cannot hold the
// thread for longer.
constexpr long TRANSFER_TIMEOUT_S = 120;

// libcurl is set up once per process before any handle is made; the
// library's own initialisation is safe to call from several threads.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// CURL is void, which std::unique_ptr cannot delete by default; with this deleter the handle is
// released on every throw in fetch_page.
struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// What the callbacks share during one transfer.
struct PageTransfer {
  std::string body;
  std::string etag;
  std::string last_modified;
  // The default 0 refuses any non-empty body, so it is set before the transfer.
  std::size_t max_bytes = 0;
  bool too_large = false;
  // Borrowed from the caller of fetch_page; check_stop dereferences it without a test, so it must
  // be set before the transfer starts.
  const std::stop_token* stop = nullptr;
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks ends here, because substr from npos would throw.
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Gets one header line per call, not null-terminated. Only the first colon splits it, so the
// colons in a date's time stay in the value. `ETag: "abc"` yields the name etag and the value
// "abc" with its quotes, ready to be sent back unchanged.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<PageTransfer*>(user);
  const std::string_view line(data, size * count);
  // A redirect's headers come first; the last response's win.
  if (line.starts_with("HTTP/")) {
    transfer.etag.clear();
    transfer.last_modified.clear();
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string name = ascii_lower(line.substr(0, colon));
    if (name == "etag")
      transfer.etag = trimmed(line.substr(colon + 1));
    else if (name == "last-modified")
      transfer.last_modified = trimmed(line.substr(colon + 1));
  }
  return size * count;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<PageTransfer*>(user);
  // Checked before appending, so the body never exceeds the limit: with a limit of 10 and 8 bytes
  // held, 2 more are taken and 3 are refused.
  if (transfer.body.size() + size * count > transfer.max_bytes) {
    transfer.too_large = true;
    return 0;  // aborts the transfer
  }
  transfer.body.append(data, size * count);
  return size * count;
}

// A non-zero return makes libcurl abort the transfer.
int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<PageTransfer*>(user)->stop->stop_requested() ? 1 : 0;
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// expects: hence 1L rather than 1. Taking the value by copy also turns arrays and functions into
// pointers.
template <typename T>
void set_option(CURL* curl, CURLoption option, T value, const std::string& shown) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK)
    throw KestrumError("Cannot fetch " + shown + ": cannot set up the request");
}

}  // namespace

PageAnswer fetch_page(const PageRequest& request, std::size_t max_bytes,
                      const std::stop_token& stop) {
  const std::string shown = redact_url(request.url);
  const std::string scheme = url_scheme(request.url);
  if (scheme != "http" && scheme != "https" && scheme != "ftp")
    throw KestrumError("Unsupported URL scheme: " + scheme);
  throw_if_stopped(stop);
  init_curl_once();
  const std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle)
    throw KestrumError("Cannot fetch " + shown + ": cannot start a transfer");
  CURL* curl = handle.get();

  curl_slist* headers = nullptr;
  const auto add_header = [&headers](const std::string& line) {
    // On failure the append returns null and leaves the list as it was, so the old pointer is
    // kept.
    if (curl_slist* more = curl_slist_append(headers, line.c_str()))
      headers = more;
  };
  // A server that has an entity tag decides on it alone and ignores the
  // date, so the date is sent only when there is no tag.
  if (!request.etag.empty())
    add_header("If-None-Match: " + request.etag);
  else if (!request.last_modified.empty())
    add_header("If-Modified-Since: " + request.last_modified);
  // libcurl does not copy the list, so it has to live until the transfer is over.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(
      headers, &curl_slist_free_all);

  PageTransfer transfer;
  transfer.max_bytes = max_bytes;
  transfer.stop = &stop;
  char error_text[CURL_ERROR_SIZE] = {};
  set_option(curl, CURLOPT_ERRORBUFFER, error_text, shown);
  set_option(curl, CURLOPT_URL, request.url.c_str(), shown);
  set_option(curl, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS, shown);
  set_option(curl, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS, shown);
  set_option(curl, CURLOPT_FOLLOWLOCATION, 1L, shown);
  set_option(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS, shown);
  set_option(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S, shown);
  set_option(curl, CURLOPT_TIMEOUT, TRANSFER_TIMEOUT_S, shown);
  set_option(curl, CURLOPT_USERAGENT, USER_AGENT, shown);
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  set_option(curl, CURLOPT_NOSIGNAL, 1L, shown);
  if (headers != nullptr)
    set_option(curl, CURLOPT_HTTPHEADER, header_list.get(), shown);
  set_option(curl, CURLOPT_HEADERFUNCTION, read_header, shown);
  set_option(curl, CURLOPT_HEADERDATA, static_cast<void*>(&transfer), shown);
  set_option(curl, CURLOPT_WRITEFUNCTION, write_body, shown);
  set_option(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer), shown);
  set_option(curl, CURLOPT_XFERINFOFUNCTION, check_stop, shown);
  set_option(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer), shown);
  // Progress calls are off by default; without this check_stop would not run.
  set_option(curl, CURLOPT_NOPROGRESS, 0L, shown);

  const CURLcode code = curl_easy_perform(curl);
  // Comes before the curl code is examined, since a stop would otherwise be reported as a failed
  // fetch.
  throw_if_stopped(stop);
  if (transfer.too_large)
    throw KestrumError("Cannot fetch " + shown + ": larger than " + std::to_string(max_bytes) +
                       " bytes");
  // An FTP server has no 404; libcurl reports its missing file by this code, which must be caught
  // before the general failure below.
  if (code == CURLE_REMOTE_FILE_NOT_FOUND)
    return PageAnswer{};
  if (code != CURLE_OK)
    throw KestrumError("Cannot fetch " + shown + ": " +
                       (error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  // HTTP error statuses still arrive with CURLE_OK, so they are sorted out from here on.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  PageAnswer answer;
  if (status == 304) {
    answer.status = PageAnswer::Status::not_modified;
    return answer;
  }
  if (status == 404 || status == 410) {
    answer.status = PageAnswer::Status::missing;
    return answer;
  }
  // An ftp answer is 226 on success.
  if (scheme != "ftp" && (status < 200 || status > 299))
    throw KestrumError("Cannot fetch " + shown + ": HTTP " + std::to_string(status));
  answer.status = PageAnswer::Status::fetched;
  answer.body = std::move(transfer.body);
  answer.etag = std::move(transfer.etag);
  answer.last_modified = std::move(transfer.last_modified);
  return answer;
}

}  // namespace kestrum
