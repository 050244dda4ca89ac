#pragma once

#include <cstdint>
#include <string>

#include "engine/progress.h"

namespace kestrum {

// What a finished fetch saw: the body's size and its SHA-256, computed while
// the body arrived.
struct FetchResult {
  std::int64_t size = 0;
  std::string sha256;
};

// Saves the body at `url` into `target` (replacing a file there), hashing it on
// the way. Accepts only http, https and ftp, for the first request and every
// redirect (at most 10); verifies TLS certificates; connect time-out 30 s;
// fails a transfer below 1 KiB/s for 60 s. Throws KestrumError with
// "Unsupported URL scheme: {scheme}" (before any request), "Download failed:
// HTTP {code}", or "Download failed: {curl's message}". Any thread.
FetchResult fetch_url(const std::string& url, const std::string& target,
                      const ProgressFn& progress = {});

}  // namespace kestrum
