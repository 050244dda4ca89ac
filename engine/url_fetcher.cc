#include "engine/url_fetcher.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "archive/errors.h"
#include "archive/path_text.h"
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

// The target file, opened when the body starts.
class TargetFile {
 public:
  bool is_open() const { return static_cast<bool>(_fd); }

  // Creates the file or truncates the one there.
  void open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
      throw_system_error(errno, path);
    }
    _fd = std::move(fd);
    _path = path;
  }

  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(_fd.get(), data, size);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw_system_error(errno, _path);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void close() { _fd.reset(); }

 private:
  UniqueFd _fd;
  std::string _path;
};

// Everything the libcurl callbacks share during one transfer. Callbacks must
// not let exceptions cross libcurl's C frames, so they park the first one here
// and make libcurl abort; fetch_url rethrows it afterwards.
struct Transfer {
  CURL* curl = nullptr;
  std::string target;
  TargetFile file;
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

// Called once the final response's body starts: its length is known then (for
// a redirect chain, libcurl only hands over the last response's body).
void start_body(Transfer& transfer) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    transfer.total = length;
    // A file already at the target is truncated first, so its room counts.
    require_free_space(parent_path(transfer.target), length, transfer.target);
  }
  transfer.file.open(transfer.target);
}

extern "C" size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  try {
    if (!transfer.file.is_open()) {
      start_body(transfer);
    }
    transfer.file.write_all(data, bytes);
    transfer.hash.update(data, bytes);
    transfer.written += static_cast<std::int64_t>(bytes);
    return bytes;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;  // anything but `bytes` makes libcurl stop with CURLE_WRITE_ERROR
  }
}

extern "C" int report_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.file.is_open()) {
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

FileDigest fetch_url(const std::string& url, const std::string& target,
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

  Transfer transfer;
  transfer.curl = curl;
  transfer.target = target;
  transfer.progress = &progress;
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

  if (!transfer.file.is_open()) {
    start_body(transfer);  // an empty body: the target must still be replaced
  }
  transfer.file.close();
  transfer.report();  // the last block may have come after libcurl's last progress call
  return FileDigest{transfer.written, transfer.hash.hex_digest()};
}

}  // namespace kestrum
