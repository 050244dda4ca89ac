#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "archive/errors.h"
#include "archive/sha256.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/hash_stream.h"
#include "engine/basics/progress.h"

namespace kestrum {

// A transfer that broke off on the way (connection lost or refused, stalled,
// body cut short): trying again later may pick up where it ended.
class KestrumDownloadInterrupted : public KestrumError {
 public:
  using KestrumError::KestrumError;
};

// A resume found that the server's bytes no longer match the ones kept
// under the same validator: the file changed upstream, and the download must
// start over from the first byte.
class KestrumResumeMismatch : public KestrumError {
 public:
  using KestrumError::KestrumError;
};

// What a resume asks for again of the bytes it keeps, to see that the server
// still has the same file before appending to it.
inline constexpr std::int64_t RESUME_OVERLAP = 1024 * 1024;

// Where a fetch picks up: the first `offset` bytes of the body are already
// at the start of the output file, `hash` has seen them, `validator` is the
// strong ETag or Last-Modified of the response they came from, and `length`
// the whole body's length that response announced. When the kept bytes are
// elsewhere (the parts of a split body), `kept_tail` holds their last
// min(offset, RESUME_OVERLAP) bytes, which the overlap is compared with
// instead of the output file's.
struct ResumePoint {
  std::int64_t offset = 0;
  std::string validator;
  std::unique_ptr<Sha256> hash;
  std::int64_t length = -1;
  std::optional<std::string> kept_tail;
};

// What the final response says of its body, once its headers are in: its
// validator (a strong ETag, else Last-Modified; empty when neither), the whole
// body's length (-1 when not announced) and whether it continues the bytes
// already on disk.
struct BodyStart {
  std::string validator;
  std::int64_t length = -1;
  bool resumed = false;
};

// How a fetch reports and stops, and where it may resume.
struct FetchControl {
  ProgressFn progress;
  std::stop_token stop;
  std::optional<ResumePoint> resume;
  // Called once, before the first byte of the body is written.
  std::function<void(const BodyStart&)> on_start;
  // Called once, after on_start: where the body's new bytes go instead of
  // `out` (an empty sink keeps them in `out`). The sink runs on a writing
  // thread of the fetch's own, in order, and may throw to fail the fetch.
  std::function<BlockSink(const BodyStart&)> body_sink;
};

// Saves the body at `url` into the open file `out` (named `target` in
// messages, whose folder is the one whose free space counts), hashing it on
// the way and starting its write-back to the disk as it arrives
// (WriteBehind), and returns the body's size and digest. Receiving, hashing
// and writing run on three threads with a bounded queue between them; a
// transfer that breaks off or is stopped first writes out what it received,
// so the bytes written are always the body's first bytes. Without a resume point the
// file is emptied first. With one, the request asks with Range and If-Range
// for the rest and for the last MiB kept before it: a 206 answer must start
// at the byte asked for and run to the end of the length recorded, its first
// MiB must equal the bytes kept (else KestrumResumeMismatch), and the rest
// is appended after the bytes on disk; a 200 answer (a server that ignores
// Range, or a file changed upstream) empties the file and starts over. A
// body that ends short of its announced length is an interrupted transfer. Accepts only http, https
// and ftp, for the first request and every redirect (at most 10); verifies TLS certificates; asks
// for the identity encoding and decodes nothing; connect time-out 30 s; fails
// a transfer below 1 KiB/s for 60 s. A stop requested on control.stop ends
// the transfer within a fraction of a second. The body must fit in the
// folder's free space with INGEST_MARGIN to spare. Throws KestrumCancelled;
// KestrumDownloadInterrupted("Download failed: {curl's message}", or "Download
// failed: the body ended after {n} of {length} bytes") when the transfer broke
// off; KestrumResumeMismatch; KestrumError with "Unsupported URL scheme: {scheme}"
// (before any request), "Download failed: HTTP {code}", "The server sent a
// web page, not a disc image: {url}" (as redact_url shows it), "Download
// failed: conflicting Content-Length headers", "Download failed: the server
// resumed at the wrong place", "Download failed: the body is longer than
// announced", "Not enough free space in {folder}: {needed}
// needed, {available} available", or the failure of control.on_start. The
// free space is asked for through `ops`. Any thread.
FileDigest fetch_url(const std::string& url, int out, const std::string& target,
                     FetchControl control, const FileOps& ops);

}  // namespace kestrum
