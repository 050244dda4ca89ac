#pragma once

#include <optional>
#include <string>

#include "engine/engine_records.h"

namespace kestrum {

// A published checksum file brought in for an image, not yet checked.
struct PublishedSums {
  std::string where;      // its URL (password hidden) or path text
  std::string file_name;  // its file name as published
  std::string content;
  std::optional<std::string> signature;  // a detached signature found beside it
  std::string signature_suffix;          // the signature's suffix (".sign"), or empty
};

// What is known about an image's origin before its digest is compared.
struct OriginClaim {
  std::string published_name;         // the image's file name as published
  std::optional<PublishedSums> sums;  // nullopt: none found
  std::optional<std::string> given_sha256;
};

// Looks for the checksums published for the image fetched from `url`: with
// choice.sha256, that digest; with choice.sums, that URL; otherwise the first
// of sums_file_names() in the URL's folder that answers with a line for the
// image. Beside the file found, the first detached signature of
// SIGNATURE_SUFFIXES that answers is taken, unless the file is clear-signed.
// Requests go through fetch_url (same schemes, redirects and time-outs) into
// a private folder under `scratch`, which is removed again; files above
// MAX_SUMS_BYTES are ignored. A candidate that cannot be fetched is skipped.
// Throws "Not a SHA-256 digest: {text}", "Cannot fetch {url}: {message}" or
// "No line for {name} in {file}" for what the user named, and the file
// system's message for `scratch`. The worker thread.
OriginClaim find_sums_online(const std::string& url, const SumsChoice& choice,
                             const std::string& scratch);

// As find_sums_online for a local image: the candidates are files in the
// folder of `source_path`, the signature files beside the one found, and
// choice.sums a path. Throws "Not a SHA-256 digest: {text}", "Cannot read
// {path}: {message}" or "No line for {name} in {file}" for what the user
// named. The worker thread.
OriginClaim find_sums_locally(const std::string& source_path, const SumsChoice& choice);

}  // namespace kestrum
