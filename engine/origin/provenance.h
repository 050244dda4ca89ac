#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/origin/signature_check.h"
#include "engine/origin/sums_search.h"
#include "index/provenance_table.h"
#include "index/records.h"

namespace kestrum {

class KestrumEngine;
namespace sqlite {
class Connection;
}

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
// when the evidence cannot be written. The worker thread.
OriginProof settle_origin(const OriginClaim& claim, const std::string& digest,
                          const KestrumPaths& paths, const std::string& item_name,
                          const std::string& stored_path, const std::vector<PartRecord>& parts,
                          const std::function<void(const std::string&)>& log);

// Writes the proof's row for a new item, inside the transaction that records
// the item (KestrumDB::add_item_with_parts).
std::function<void(sqlite::Connection&, std::int64_t)> record_origin(const OriginProof& proof);

// The lines the detail text gains for an item: "Published Checksum: matched
// ({where})" or "Published Checksum: not found", then "Signature: good,
// {user id} [{fingerprint}]", "Signature: unknown key [{fingerprint}]" or
// "Signature: none"; for an item without a record, the one line "Published
// Checksum: not checked". Joined by "\n", none after the last.
std::string origin_detail_lines(const std::optional<ProvenanceRecord>& record);

// What `kestrum prove` found: whether the item is proven, and the line to
// print ("PROVEN: {file}, signed by {user id} [{fingerprint}]" or
// "UNPROVEN: {reason}").
struct ProveResult {
  bool proven = false;
  std::string line;
};

// Proves an item again from what the archive kept, without the network: the
// kept checksum file's signature against the archive's keyring, its line for
// the image against the recorded digest, and the digest of the stored bytes
// (read again) against it. Throws "Kestrum item not found" or the index's
// message; every other failure is an UNPROVEN reason. The calling thread.
ProveResult prove_item(const KestrumEngine& engine, std::int64_t item_id);

}  // namespace kestrum
