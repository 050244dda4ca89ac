#include "engine/url_fetcher.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/unicode_text.h"
#include "engine/free_space.h"
#include "engine/unique_fd.h"
#include "engine/url_name.h"

namespace kestrum {
namespace {

constexpr const char* ALLOWED_PROTOCOLS = "http,https,ftp";
constexpr const char* USER_AGENT = "Quillfen/0.1.0";
constexpr long MAX_REDIRECTS = 10;
constexpr long CONNECT_TIMEOUT_S = 30;
constexpr long LOW_SPEED_BYTES_PER_S = 1024;
constexpr long LOW_SPEED_TIME_S = 60;

// curl_global_init sets up the TLS and name-resolver libraries and is not
// safe to run concurrently with any other libcurl call; curl_easy_init would
// otherwise run it implicitly and unsynchronised on whichever thread fetches
// first. One call per process, made under call_once, keeps it safe; it is
// never undone because other threads may still be fetching at exit.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw KestrumError(std::string("Download failed: ") + curl_easy_strerror(code));
    }
  });
}

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// Whether a Content-Type value names an HTML page.
bool is_web_page(const char* content_type) {
  if (content_type == nullptr)
    return false;
  std::string type = content_type;
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
    type.pop_back();
  return ascii_lower(type) == "text/html";
}

// The header's value when `line` is a "Content-Length:" header line, in any
// letter case.
std::optional<std::string> content_length_value(std::string_view line) {
  constexpr std::string_view NAME = "content-length:";
  if (line.size() < NAME.size() || ascii_lower(line.substr(0, NAME.size())) != NAME)
    return std::nullopt;
  return std::string(line.substr(NAME.size()));
}

// Everything the libcurl callbacks share during one transfer. Callbacks must
// not let exceptions cross libcurl's C frames, so they park the first one here
// and make libcurl abort; fetch_url rethrows it afterwards.
struct Transfer {
  CURL* curl = nullptr;
  std::string target;
  std::string shown_url;
  int out = -1;
  bool started = false;   // the final response's body has begun
  std::int64_t room = 0;  // what the body may take, known once it starts
  std::int64_t available = 0;
  // The Content-Length values of the response being received; a new
  // response (after a redirect) starts over.
  std::set<std::string> lengths;
  Sha256 hash;
  std::int64_t written = 0;
  std::int64_t total = -1;  // the announced length of the body, once known
  const ProgressFn* progress = nullptr;
  std::int64_t reported_done = -1;
  std::int64_t reported_total = -2;
  std::exception_ptr failure;

  void report() {
    if (*progress && (written != reported_done || total != reported_total)) {
      reported_done = written;
      reported_total = total;
      (*progress)(Progress{Phase::downloading, written, total});
    }
  }
};

// Checks the final response's headers: run once, when its body starts or,
// for an empty body, after the transfer.
void check_response(Transfer& transfer) {
  if (transfer.lengths.size() > 1)
    throw KestrumError("Download failed: conflicting Content-Length headers");
  char* content_type = nullptr;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      is_web_page(content_type)) {
    throw KestrumError("The server sent a web page, not a disc image: " + transfer.shown_url);
  }
}

// Called once the final response's body starts: its length is known then (for
// a redirect chain, libcurl only hands over the last response's body).
void start_body(Transfer& transfer) {
  check_response(transfer);
  const std::string folder = parent_path(transfer.target);
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    transfer.total = length;
    require_free_space(folder, length + INGEST_MARGIN);
  }
  transfer.available = available_space(folder);
  transfer.room = transfer.available - INGEST_MARGIN;
  transfer.started = true;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw_system_error(errno, path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

extern "C" size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  try {
    if (!transfer.started)
      start_body(transfer);
    const std::int64_t after = transfer.written + static_cast<std::int64_t>(bytes);
    // A body of unannounced (or understated) length stops as soon as it
    // cannot fit, before it fills the disk.
    if (after > transfer.room)
      throw_no_space(parent_path(transfer.target), after + INGEST_MARGIN, transfer.available);
    write_all(transfer.out, data, bytes, transfer.target);
    transfer.hash.update(data, bytes);
    transfer.written = after;
    return bytes;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;  // anything but `bytes` makes libcurl stop with CURLE_WRITE_ERROR
  }
}

// Collects the Content-Length values of each response; a status line starts
// a new response.
extern "C" size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  try {
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      transfer.lengths.clear();
    } else if (const auto value = content_length_value(line)) {
      // A value may itself be a list ("10, 10"); every entry counts.
      std::size_t start = 0;
      while (start <= value->size()) {
        std::size_t end = value->find(',', start);
        if (end == std::string::npos)
          end = value->size();
        std::string entry = value->substr(start, end - start);
        const auto first = entry.find_first_not_of(" \t\r\n");
        const auto last = entry.find_last_not_of(" \t\r\n");
        if (first != std::string::npos)
          transfer.lengths.insert(entry.substr(first, last - first + 1));
        start = end + 1;
      }
    }
    return bytes;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;
  }
}

extern "C" int report_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.started) {
    return 0;  // still connecting or following redirects
  }
  try {
    transfer.report();
    return 0;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 1;  // aborts the transfer
  }
}

template <typename T>
void set_option(CURL* curl, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK) {
    throw KestrumError(std::string("Download failed: ") + curl_easy_strerror(code));
  }
}

void restrict_protocols(CURL* curl) {
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0 added the text forms
  set_option(curl, CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
  set_option(curl, CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
#else
  const long mask = CURLPROTO_HTTP | CURLPROTO_HTTPS | CURLPROTO_FTP;
  set_option(curl, CURLOPT_PROTOCOLS, mask);
  set_option(curl, CURLOPT_REDIR_PROTOCOLS, mask);
#endif
}

bool is_allowed_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp";
}

}  // namespace

FileDigest fetch_url(const std::string& url, int out, const std::string& target,
                     const ProgressFn& progress) {
  // Checked here as well as by libcurl, so that nothing at all happens for a
  // refused URL, and the message names the scheme.
  const std::string scheme = url_scheme(url);
  if (!is_allowed_scheme(scheme)) {
    throw KestrumError("Unsupported URL scheme: " + (scheme.empty() ? "(none)" : scheme));
  }

  init_curl_once();
  CurlHandle handle(curl_easy_init());
  if (!handle) {
    throw KestrumError("Download failed: cannot start a transfer");
  }
  CURL* curl = handle.get();

  struct stat out_stat {};
  if (::fstat(out, &out_stat) != 0)
    throw_system_error(errno, target);
  if (S_ISREG(out_stat.st_mode) && (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0))
    throw_system_error(errno, target);
  Transfer transfer;
  transfer.curl = curl;
  transfer.target = target;
  transfer.shown_url = redact_url(url);
  transfer.out = out;
  transfer.progress = &progress;
  curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (headers == nullptr)
    throw KestrumError("Download failed: out of memory");
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(
      headers, &curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};

  set_option(curl, CURLOPT_ERRORBUFFER, error_text);
  set_option(curl, CURLOPT_URL, url.c_str());
  restrict_protocols(curl);
  set_option(curl, CURLOPT_FOLLOWLOCATION, 1L);
  set_option(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  set_option(curl, CURLOPT_FAILONERROR, 1L);
  set_option(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_S);
  set_option(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES_PER_S);
  set_option(curl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_TIME_S);
  set_option(curl, CURLOPT_USERAGENT, USER_AGENT);
  set_option(curl, CURLOPT_NOSIGNAL, 1L);
  // No CURLOPT_ACCEPT_ENCODING: the body is stored exactly as sent.
  set_option(curl, CURLOPT_HTTPHEADER, header_list.get());
  set_option(curl, CURLOPT_HEADERFUNCTION, read_header);
  set_option(curl, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set_option(curl, CURLOPT_WRITEFUNCTION, write_body);
  set_option(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (progress) {
    set_option(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
    set_option(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set_option(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  if (transfer.failure) {
    std::rethrow_exception(transfer.failure);
  }
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    throw KestrumError("Download failed: HTTP " + std::to_string(status));
  }
  if (code != CURLE_OK) {
    const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    throw KestrumError("Download failed: " + text);
  }

  if (!transfer.started)
    start_body(transfer);  // an empty body: its headers are checked all the same
  transfer.report();       // the last block may have come after libcurl's last progress call
  return FileDigest{transfer.written, transfer.hash.hex_digest()};
}

}  // namespace kestrum
