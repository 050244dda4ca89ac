#pragma once

#include <cstdint>
#include <string>

#include "archive/sha256.h"
#include "engine/progress.h"

namespace kestrum {

// Saves the body at `url` into `target` (replacing a file there), hashing it on
// the way, and returns the body's size and digest. Accepts only http, https and ftp, for the first request and every
// redirect (at most 10); verifies TLS certificates; connect time-out 30 s;
// fails a transfer below 1 KiB/s for 60 s. Throws KestrumError with
// "Unsupported URL scheme: {scheme}" (before any request), "Download failed:
// HTTP {code}", or "Download failed: {curl's message}". Any thread.
FileDigest fetch_url(const std::string& url, const std::string& target,
                      const ProgressFn& progress = {});

}  // namespace kestrum
