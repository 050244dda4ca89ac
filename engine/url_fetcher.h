#pragma once

#include <cstdint>
#include <string>

#include "archive/sha256.h"
#include "engine/progress.h"

namespace kestrum {

// Saves the body at `url` into the open file `out` (emptied first; named
// `target` in messages, whose folder is the one whose free space counts),
// hashing it on the way, and returns the body's size and digest. Accepts only
// http, https and ftp, for the first request and every redirect (at most 10);
// verifies TLS certificates; asks for the identity encoding and decodes
// nothing; connect time-out 30 s; fails a transfer below 1 KiB/s for 60 s.
// The body must fit in the folder's free space with INGEST_MARGIN to spare:
// an announced length is checked before anything is written, and a body
// without one fails as soon as it grows past that. Throws KestrumError with
// "Unsupported URL scheme: {scheme}" (before any request), "Download failed:
// HTTP {code}", "The server sent a web page, not a disc image: {url}" (the
// URL as redact_url shows it), "Download failed: conflicting Content-Length
// headers", "Not enough free space in {folder}: {needed} needed, {available}
// available", or "Download failed: {curl's message}". Any thread.
FileDigest fetch_url(const std::string& url, int out, const std::string& target,
                     const ProgressFn& progress = {});

}  // namespace kestrum
