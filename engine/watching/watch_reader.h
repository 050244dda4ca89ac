#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/origin/signature_check.h"
#include "engine/origin/sums_search.h"
#include "engine/watching/release_urls.h"
#include "index/watch_table.h"

namespace kestrum {

// One image that a publisher lists now, with the checksum file (and its
// signature) that lists it.
struct PublishedImage {
  std::string name;  // its file name as published
  std::string url;
  std::string sha256;
  PublishedSums sums;
};

// What a watch sees at its publisher.
struct PublisherView {
  // The watch's folder first, then its newer sibling folders, oldest first;
  // each name once.
  std::vector<PublishedImage> images;
  // Every answer this reading used, to be kept for the next one.
  std::vector<WatchPage> pages;
  // The line that stops the watch: "UNSIGNED {url}", "UNSIGNED {url}: signed
  // by unknown key [{fingerprint}]" (only when `require_good`), or the
  // signature's own refusal ("Bad signature on {file}", …). Nothing of a
  // stopped watch is fetched.
  std::optional<std::string> refusal;
};

// Reads what the watch on `target` sees: the checksum file of its folder
// (the first of "SHA256SUMS", "SHA256SUMS.txt", "sha256sum.txt", "CHECKSUM"
// that lists an image, else "{image}.sha256" for an image URL, else each
// "{image}.sha256" of the watch's shape that the folder's index page lists) with the
// first detached signature of SIGNATURE_SUFFIXES beside it, unless it is
// clear-signed; and, for a folder below a version-shaped segment, the listing
// of the folder above it and the checksum file of each newer sibling folder
// at the same relative place. Each request sends the
// validators of its page in `known` and takes that page's content on a 304.
// The watch's own folder may have gone once a sibling exists. Signatures are
// checked with `keyring`. Throws KestrumError("No checksum file in
// {folder}"), fetch_page's failures, find_published_digest's refusals, or
// KestrumCancelled. The calling thread.
PublisherView read_publisher(const WatchTarget& target, const std::vector<WatchPage>& known,
                             const Keyring& keyring, bool require_good,
                             const std::stop_token& stop);

}  // namespace kestrum
