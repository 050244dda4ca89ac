#include "engine/fetching/url_fetcher.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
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
#include "engine/basics/free_space.h"
#include "engine/basics/hash_write_queue.h"
#include "engine/engine_records.h"
#include "engine/fetching/transfer_settings.h"
#include "engine/fetching/url_name.h"
#include "engine/storing/write_behind.h"

namespace kestrum {
namespace {

using transfer::ALLOWED_PROTOCOLS;
using transfer::CONNECT_TIMEOUT_S;
using transfer::MAX_REDIRECTS;
using transfer::USER_AGENT;

constexpr long LOW_SPEED_BYTES_PER_S = 1024;
constexpr long LOW_SPEED_TIME_S = 60;
// The longest a transfer waits without looking at its stop token; a stop
// request also wakes it at once.
constexpr int STOP_POLL_MS = 200;
// libcurl's receive buffer: larger reads mean fewer callbacks per byte.
constexpr long DOWNLOAD_BUFFER_BYTES = 1024 * 1024;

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

// The header's value when `line` is a `name` header line ("content-length:"),
// in any letter case.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || ascii_lower(line.substr(0, name.size())) != name)
    return std::nullopt;
  return std::string(line.substr(name.size()));
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::int64_t> parse_count(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    return std::nullopt;
  return value;
}

// A Content-Range "bytes {first}-{last}/{length}"; the length is -1 for "*".
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t length = -1;
};

std::optional<ContentRange> parse_content_range(const std::string& value) {
  const std::string text = trimmed(value);
  if (!text.starts_with("bytes "))
    return std::nullopt;
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash)
    return std::nullopt;
  const std::string_view view = text;
  const auto first = parse_count(view.substr(6, dash - 6));
  const auto last = parse_count(view.substr(dash + 1, slash - dash - 1));
  const std::string_view total = view.substr(slash + 1);
  const auto length = total == "*" ? std::optional<std::int64_t>(-1) : parse_count(total);
  if (!first || !last || !length)
    return std::nullopt;
  return ContentRange{*first, *last, *length};
}

// The validator that If-Range may send back: a strong ETag, else the
// Last-Modified date; a weak ETag ("W/...") may not be used for ranges.
std::string range_validator(const std::string& etag, const std::string& last_modified) {
  return !etag.empty() && !etag.starts_with("W/") ? etag : last_modified;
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
  // The Content-Length values and the validators and range of the response
  // being received; a new response (after a redirect) starts over.
  std::set<std::string> lengths;
  std::string etag;
  std::string last_modified;
  std::string content_range;
  std::unique_ptr<Sha256> hash = std::make_unique<Sha256>();
  // Starts the disk's write-back as the body arrives, as an ingest's copy does.
  std::optional<WriteBehind> behind;
  std::int64_t offset = 0;  // bytes of the body already on disk when the request went out
  // A resume asks again for the last bytes it keeps and compares them before
  // it appends: `overlap` bytes from `offset - overlap`, `compared` so far.
  std::int64_t overlap = 0;
  std::int64_t compared = 0;
  std::optional<std::string> kept_tail;  // the overlap's bytes, when not in `out`
  std::int64_t resume_length = -1;       // the body's length when it began
  const std::stop_token* stop = nullptr;
  const std::function<void(const BodyStart&)>* on_start = nullptr;
  const std::function<BlockSink(const BodyStart&)>* body_sink = nullptr;
  std::int64_t written = 0;
  std::int64_t total = -1;  // the announced length of the body, once known
  const ProgressFn* progress = nullptr;
  const FileOps* ops = nullptr;
  std::int64_t reported_done = -1;
  std::int64_t reported_total = -2;
  std::int64_t received_at_last_call = -1;  // `written` at the previous progress call
  std::exception_ptr failure;
  // Hashes and writes the body on threads of its own. Last, so that its
  // workers stop before what they use goes.
  std::optional<HashWriteQueue> queue;

  void report() {
    throw_if_stopped(*stop);
    if (*progress && (written != reported_done || total != reported_total)) {
      reported_done = written;
      reported_total = total;
      (*progress)(Progress{Phase::downloading, written, total});
    }
  }
};

// Throws "The server announced an impossible length: {n}" when the
// Content-Length `text` is a number of bytes that no file can have: more
// than 2^63 - 1, the largest file size Linux allows. libcurl takes such a
// length for none at all, and the body would be stored as complete however
// short it is.
void refuse_impossible_length(const std::string& text) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (digits && !parse_count(text))
    throw KestrumError("The server announced an impossible length: " + text);
}

// Checks the final response's headers: run once, when its body starts or,
// for an empty body, after the transfer.
void check_response(Transfer& transfer) {
  if (transfer.lengths.size() > 1)
    throw KestrumError("Download failed: conflicting Content-Length headers");
  if (transfer.lengths.size() == 1)
    refuse_impossible_length(*transfer.lengths.begin());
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
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  const bool resumed = transfer.offset > 0 && status == 206;
  if (transfer.offset > 0 && !resumed) {
    // The whole body comes again: what is on disk goes.
    if (::ftruncate(transfer.out, 0) != 0 || ::lseek(transfer.out, 0, SEEK_SET) != 0)
      throw_system_error(errno, transfer.target);
    transfer.hash = std::make_unique<Sha256>();
    transfer.behind.emplace(transfer.out, transfer.target);
    transfer.offset = 0;
    transfer.overlap = 0;
    transfer.written = 0;
  }
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    require_free_space(folder, saturating_add(length - transfer.overlap, INGEST_MARGIN),
                       *transfer.ops);
    transfer.total = saturating_add(transfer.offset - transfer.overlap, length);
  }
  if (resumed) {
    // The rest must continue exactly the body begun: from the byte asked
    // for, to the end of the length recorded then.
    const std::int64_t asked = transfer.offset - transfer.overlap;
    const auto range = parse_content_range(transfer.content_range);
    if (!range || range->first != asked || range->length < 0 ||
        range->length != transfer.resume_length || range->last != range->length - 1 ||
        (length >= 0 && length != range->last - range->first + 1)) {
      throw KestrumError("Download failed: the server resumed at the wrong place");
    }
    transfer.total = range->length;
  }
  transfer.available = available_space(folder, *transfer.ops);
  // The bytes already on disk take no new room.
  transfer.room = saturating_add(transfer.available - INGEST_MARGIN, transfer.offset);
  transfer.started = true;
  const BodyStart body{range_validator(transfer.etag, transfer.last_modified), transfer.total,
                       resumed};
  if (*transfer.on_start)
    (*transfer.on_start)(body);
  BlockSink sink = *transfer.body_sink ? (*transfer.body_sink)(body) : BlockSink{};
  if (!sink) {
    sink = [&transfer, end = transfer.written](const std::byte* data, std::size_t size) mutable {
      write_all(transfer.out, data, size, transfer.target, *transfer.ops);
      end += static_cast<std::int64_t>(size);
      transfer.behind->advance(end);
    };
  }
  transfer.queue.emplace(std::move(transfer.hash), std::move(sink));
}

// Compares the start of a resumed body with the bytes kept at its place;
// returns how many bytes of `data` it took.
std::size_t compare_overlap(Transfer& transfer, const char* data, std::size_t size) {
  const auto take = static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(size), transfer.overlap - transfer.compared));
  std::string kept(take, '\0');
  const off_t at = transfer.offset - transfer.overlap + transfer.compared;
  std::size_t got = 0;
  if (transfer.kept_tail) {
    kept = transfer.kept_tail->substr(static_cast<std::size_t>(transfer.compared), take);
    got = take;
  }
  while (got < take) {
    const ssize_t n = transfer.ops->pread(transfer.out, kept.data() + got, take - got, at + got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw_system_error(n < 0 ? errno : EIO, transfer.target);
    got += static_cast<std::size_t>(n);
  }
  if (kept.compare(0, take, data, take) != 0)
    throw KestrumResumeMismatch("The server's file changed since the download began");
  transfer.compared += static_cast<std::int64_t>(take);
  return take;
}

// Appends a block of the body: counted, and queued to be hashed and written.
std::size_t store_body(Transfer& transfer, const char* data, std::size_t bytes) {
  const std::int64_t after = transfer.written + static_cast<std::int64_t>(bytes);
  if (transfer.total >= 0 && after > transfer.total)
    throw KestrumError("Download failed: the body is longer than announced");
  // A body of unannounced (or understated) length stops as soon as it
  // cannot fit, before it fills the disk.
  if (after > transfer.room)
    throw_no_space(parent_path(transfer.target), saturating_add(after, INGEST_MARGIN),
                   transfer.available);
  transfer.queue->append(data, bytes);
  transfer.written = after;
  return bytes;
}

extern "C" size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  try {
    throw_if_stopped(*transfer.stop);
    if (!transfer.started)
      start_body(transfer);
    std::size_t taken = 0;
    if (transfer.compared < transfer.overlap)
      taken = compare_overlap(transfer, data, bytes);
    if (taken < bytes)
      taken += store_body(transfer, data + taken, bytes - taken);
    return taken;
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
      transfer.etag.clear();
      transfer.last_modified.clear();
      transfer.content_range.clear();
    } else if (const auto etag = header_value(line, "etag:")) {
      transfer.etag = trimmed(*etag);
    } else if (const auto modified = header_value(line, "last-modified:")) {
      transfer.last_modified = trimmed(*modified);
    } else if (const auto range = header_value(line, "content-range:")) {
      transfer.content_range = *range;
    } else if (const auto value = header_value(line, "content-length:")) {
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
    // Still connecting or following redirects: only a stop matters.
    return transfer.stop->stop_requested() ? 1 : 0;
  }
  try {
    transfer.report();
    // Nothing came since the last call: what did come is written now rather
    // than when its block fills, so that the disk holds it should the
    // process be killed while the server stalls.
    if (transfer.queue && transfer.written == transfer.received_at_last_call)
      transfer.queue->hand_on_partial();
    transfer.received_at_last_call = transfer.written;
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

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the transfer of `curl` through a multi handle, so that a stop request
// wakes the wait at once; returns the transfer's result.
CURLcode perform_stoppable(CURL* curl, const std::stop_token& stop) {
  const std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK)
    throw KestrumError("Download failed: cannot start a transfer");
  const std::stop_callback wake(stop, [&multi] { curl_multi_wakeup(multi.get()); });
  int running = 1;
  while (running > 0) {
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code == CURLM_OK && running > 0) {
      if (stop.stop_requested())
        break;
      code = curl_multi_poll(multi.get(), nullptr, 0, STOP_POLL_MS, nullptr);
    }
    if (code != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), curl);
      throw KestrumError(std::string("Download failed: ") + curl_multi_strerror(code));
    }
  }
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl)
      result = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), curl);
  throw_if_stopped(stop);
  return result;
}

// libcurl's results that mean the transfer broke off on the way rather than
// being refused: trying again may pick up where it ended.
bool is_interruption(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Throws what ended the transfer, if anything did: a callback's failure,
// libcurl's error, or a body that ended short.
void check_result(Transfer& transfer, CURLcode code, const char* error_text) {
  if (transfer.failure) {
    std::rethrow_exception(transfer.failure);
  }
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    throw KestrumError("Download failed: HTTP " + std::to_string(status));
  }
  if (code != CURLE_OK) {
    const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (is_interruption(code))
      throw KestrumDownloadInterrupted("Download failed: " + text);
    throw KestrumError("Download failed: " + text);
  }

  if (!transfer.started)
    start_body(transfer);  // an empty body: its headers are checked all the same
  if (transfer.compared < transfer.overlap ||
      (transfer.total >= 0 && transfer.written < transfer.total)) {
    // The connection closed early without libcurl noticing (a resumed
    // answer that promised more than it sent).
    throw KestrumDownloadInterrupted("Download failed: the body ended after " +
                                     std::to_string(transfer.written) + " of " +
                                     std::to_string(transfer.total) + " bytes");
  }
}

// A transfer that may be resumed keeps what it received: the blocks already
// queued are written out before the failure passes on.
void keep_received(Transfer& transfer) noexcept {
  if (transfer.queue)
    transfer.queue->write_out();
}

}  // namespace

FileDigest fetch_url(const std::string& url, int out, const std::string& target,
                     FetchControl control, const FileOps& ops) {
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
  Transfer transfer;
  if (control.resume && control.resume->offset > 0) {
    transfer.offset = control.resume->offset;
    transfer.overlap = std::min(transfer.offset, RESUME_OVERLAP);
    transfer.kept_tail = std::move(control.resume->kept_tail);
    transfer.resume_length = control.resume->length;
    transfer.written = transfer.offset;
    transfer.hash = std::move(control.resume->hash);
    if (::lseek(out, transfer.offset, SEEK_SET) != transfer.offset)
      throw_system_error(errno, target);
  } else if (S_ISREG(out_stat.st_mode) &&
             (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0)) {
    throw_system_error(errno, target);
  }
  transfer.curl = curl;
  transfer.target = target;
  transfer.shown_url = redact_url(url);
  transfer.out = out;
  transfer.behind.emplace(out, target);
  transfer.progress = &control.progress;
  transfer.ops = &ops;
  transfer.stop = &control.stop;
  transfer.on_start = &control.on_start;
  transfer.body_sink = &control.body_sink;
  curl_slist* headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
  if (headers != nullptr && transfer.offset > 0) {
    // If-Range: the rest only when the file is still the one begun; a
    // changed file comes whole.
    headers = curl_slist_append(headers, ("If-Range: " + control.resume->validator).c_str());
  }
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
  // Larger reads: fewer calls, writes and hash updates per byte.
  set_option(curl, CURLOPT_BUFFERSIZE, DOWNLOAD_BUFFER_BYTES);
  set_option(curl, CURLOPT_WRITEFUNCTION, write_body);
  set_option(curl, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  // A range rather than libcurl's resume, which refuses a 200 answer: that
  // one restarts from zero here.
  const std::string range = std::to_string(transfer.offset - transfer.overlap) + "-";
  if (transfer.offset > 0)
    set_option(curl, CURLOPT_RANGE, range.c_str());
  set_option(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
  set_option(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  set_option(curl, CURLOPT_NOPROGRESS, 0L);

  try {
    const CURLcode code = perform_stoppable(curl, control.stop);
    check_result(transfer, code, error_text);
    transfer.report();  // the last block may have come after libcurl's last progress call
    const std::string digest = transfer.queue->finish()->hex_digest();
    transfer.behind->start_rest(transfer.written);
    return FileDigest{transfer.written, digest};
  } catch (const KestrumDownloadInterrupted&) {
    keep_received(transfer);
    throw;
  } catch (const KestrumCancelled&) {
    keep_received(transfer);
    throw;
  }
}

}  // namespace kestrum
