#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/basics/file_ops.h"
#include "engine/origin/signature_check.h"
#include "engine/origin/sums_search.h"
#include "index/provenance_table.h"
#include "index/records.h"

namespace kestrum {

namespace sqlite {
class Connection;
}

// The provenance check's word for a published checksum that matched.
inline constexpr const char* CHECKSUM_MATCHED = "matched";

// The signature over a checksum file, and the text in which its image line
// is looked for: a clear-signed file's signed text, else the file itself.
struct SignedSums {
  SignatureResult signature;
  std::string text;
};

// Checks the signature of the checksum file `content` against `keyring`: a
// clear-signed file's own, else the detached signature `detached` when
// given, else none. Throws GPGME's message. Any thread.
SignedSums check_signature(const std::string& content, const std::optional<std::string>& detached,
                           const Keyring& keyring);

// "Bad signature on {file}", or the reason a verified signature still does
// not count (a key expired before it was made, a revoked key).
std::string bad_signature_message(const SignatureResult& signature, const std::string& file_name);

// The GnuPG home of the archive's own keyring: the folder "keys" in the
// archive root, so that a copied archive carries the keys it trusts.
std::string keyring_home(const KestrumPaths& paths);

// What an image's origin check settled: the row to record, and the checksum
// file (with its signature) to keep when one was used.
struct OriginProof {
  ProvenanceRecord record;
  std::optional<PublishedSums> evidence;
};

// Compares `digest`, computed by the ingest, with what `claim` publishes for
// the image, after checking the checksum file's signature against `keyring`
// (a clear-signed file's image line is taken from the signed text only).
// Returns "not found" when the claim holds no checksum. Throws "Bad
// signature on {file}" or "Published checksum does not match: expected
// {hex}, got {hex}". Reads no image. The worker thread.
OriginProof check_origin(const OriginClaim& claim, const std::string& digest,
                         const Keyring& keyring);

// The whole step of an ingest: check_origin; on failure deletes the image
// the ingest has just stored (the file at `stored_path`, or the parts, the
// manifest at `stored_path` and their container when `parts` is not empty)
// and rethrows, so that nothing the publisher contradicts stays. On a match,
// keeps the checksum file and its detached signature in `paths.meta` beside
// the item's checksum file ("{name}.sha256.sums", "{name}.sha256.sums{suffix}"
// or the first free numbered names) and sends "Published checksum matched
// ({file}), signature: {outcome}" to `log`. Throws the file system's message
// when the evidence cannot be written. Files are written and removed through
// `ops`. The worker thread.
OriginProof settle_origin(const OriginClaim& claim, const std::string& digest,
                          const KestrumPaths& paths, const std::string& item_name,
                          const std::string& stored_path, const std::vector<PartRecord>& parts,
                          const std::function<void(const std::string&)>& log, const FileOps& ops);

// Writes the proof's row for a new item, inside the transaction that records
// the item (KestrumDB::add_item_with_parts).
std::function<void(sqlite::Connection&, std::int64_t)> record_origin(const OriginProof& proof);

// The lines the detail text gains for an item: "Published Checksum: matched
// ({where})" or "Published Checksum: not found", then "Signature: good,
// {user id} [{fingerprint}]", "Signature: unknown key [{fingerprint}]" or
// "Signature: none"; for an item without a record, the one line "Published
// Checksum: not checked". Joined by "\n", none after the last.
std::string origin_detail_lines(const std::optional<ProvenanceRecord>& record);

}  // namespace kestrum
