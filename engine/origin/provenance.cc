/*
 * Settles whether a stored image matches what was published for it, and keeps the proof.
 * settle_origin compares the image's digest with a given digest, or with a checksum file whose
 * signature is checked beforehand; it removes the image when that fails, and after a match keeps
 * the checksum file and its signature in the meta folder. The resulting record goes into the index
 * through the function that record_origin returns, and origin_detail_lines turns such a record
 * into text.
 */
#include "engine/origin/provenance.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "archive/errors.h"
#include "archive/free_path.h"
#include "archive/path_text.h"
#include "archive/rules.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "engine/origin/published_sums.h"
#include "index/sqlite.h"

namespace kestrum {
namespace {

constexpr const char* NOT_FOUND = "not found";
constexpr const char* GIVEN_DIGEST = "given digest";

std::string mismatch_message(const std::string& expected, const std::string& got) {
  return "Published checksum does not match: expected " + expected + ", got " + got;
}

void remove_stored_image(const std::string& stored_path, const std::vector<PartRecord>& parts,
                         const FileOps& ops) {
  // Parts go before the container, since rmdir removes nothing but an empty folder; its result is
  // ignored because a folder with other content may stay.
  for (const PartRecord& part : parts)
    remove_file(part.part_path, ops);
  remove_file(stored_path, ops);
  if (!parts.empty())
    ::rmdir(parent_path(stored_path).c_str());  // the split container, when nothing else is in it
}

// Writes `content` to the first free name for `path`; returns the name used.
std::string keep_file(const std::string& path, const std::string& content, const FileOps& ops) {
  const std::string kept = unique_path(path);
  UniqueFd file = create_file(kept, 0666, true, ops);
  write_all(file.get(), content.data(), content.size(), kept, ops);
  // The content is flushed here; keep_evidence flushes the folder entries once for both files.
  sync_file(file.get(), kept, ops);
  return kept;
}

void keep_evidence(const std::string& meta, const std::string& item_name, OriginProof& proof,
                   const FileOps& ops) {
  // A match with a given digest has no checksum file to keep.
  if (!proof.evidence)
    return;
  // Named after the checksum file that the ingest writes next.
  const std::string checksum_file = unique_path(join_path(meta, item_name + ".sha256"));
  const PublishedSums& sums = *proof.evidence;
  const std::string kept_sums = keep_file(checksum_file + ".sums", sums.content, ops);
  proof.record.kept_sums_path = kept_sums;
  // The signature is named after the name really used for the sums, so the pair stays
  // recognisable: "a.iso.sha256.sums" and, with the suffix ".asc", "a.iso.sha256.sums.asc" when
  // both names are free.
  if (sums.signature) {
    proof.record.kept_signature_path =
        keep_file(kept_sums + sums.signature_suffix, *sums.signature, ops);
  }
  sync_directory(meta, ops);
}

}  // namespace

// The text returned is the part a digest may be read from: the signed text of a clear-signed file,
// else the whole content. A clear-signed file is checked by its own block even when a detached
// signature is also given.
SignedSums check_signature(const std::string& content, const std::optional<std::string>& detached,
                           const Keyring& keyring) {
  if (is_clear_signed(content)) {
    // Only the block goes to the check, and only its signed text is read.
    ClearSignedCheck checked = keyring.verify_clear_signed(clear_signed_block(content));
    return {checked.result, std::move(checked.signed_text)};
  }
  if (detached)
    return {keyring.verify_detached(content, *detached), content};
  return {SignatureResult{}, content};
}

std::string bad_signature_message(const SignatureResult& signature, const std::string& file_name) {
  return signature.reason.empty() ? "Bad signature on " + file_name : signature.reason;
}

std::string keyring_home(const KestrumPaths& paths) {
  return join_path(paths.base, "keys");
}

OriginProof check_origin(const OriginClaim& claim, const std::string& digest,
                         const Keyring& keyring) {
  OriginProof proof;
  proof.record.published_name = claim.published_name;
  proof.record.checked_at = utc_now();
  // A given digest wins over a checksum file, which is then not looked at. Digests are compared as
  // text, so both sides need the same letter case.
  if (claim.given_sha256) {
    if (*claim.given_sha256 != digest)
      throw KestrumError(mismatch_message(*claim.given_sha256, digest));
    proof.record.checksum = CHECKSUM_MATCHED;
    proof.record.sums_source = GIVEN_DIGEST;
    proof.record.sums_name = GIVEN_DIGEST;
    proof.record.expected_sha256 = *claim.given_sha256;
    return proof;
  }
  if (!claim.sums) {
    proof.record.checksum = NOT_FOUND;
    return proof;
  }
  const PublishedSums& sums = *claim.sums;
  const SignedSums checked = check_signature(sums.content, sums.signature, keyring);
  // Only a bad outcome stops the check here; a file without a signature goes on, and the outcome
  // is written in the record.
  if (checked.signature.outcome == SignatureOutcome::bad)
    throw KestrumError(bad_signature_message(checked.signature, sums.file_name));
  const auto expected = find_published_digest(checked.text, claim.published_name, sums.file_name);
  if (!expected)  // the line was there, but outside what the signature covers
    throw KestrumError("Bad signature on " + sums.file_name);
  if (*expected != digest)
    throw KestrumError(mismatch_message(*expected, digest));

  proof.record.checksum = CHECKSUM_MATCHED;
  proof.record.sums_source = sums.where;
  proof.record.sums_name = sums.file_name;
  proof.record.expected_sha256 = *expected;
  proof.record.signature = outcome_text(checked.signature.outcome);
  // A fingerprint is kept for any outcome but none, the user id only for a good signature.
  if (checked.signature.outcome != SignatureOutcome::none)
    proof.record.signer_fingerprint = checked.signature.fingerprint;
  if (checked.signature.outcome == SignatureOutcome::good)
    proof.record.signer_user_id = checked.signature.user_id;
  // Set once all checks have passed; keep_evidence writes files only when this is present.
  proof.evidence = sums;
  return proof;
}

OriginProof settle_origin(const OriginClaim& claim, const std::string& digest,
                          const KestrumPaths& paths, const std::string& item_name,
                          const std::string& stored_path, const std::vector<PartRecord>& parts,
                          const std::function<void(const std::string&)>& log, const FileOps& ops) {
  OriginProof proof;
  try {
    // The keyring is opened inside the try, so a failure there also removes the image.
    proof = check_origin(claim, digest, Keyring(keyring_home(paths)));
  } catch (const std::exception&) {
    remove_stored_image(stored_path, parts, ops);
    throw;
  }
  // Having nothing published to compare with is no failure: the image stays.
  if (proof.record.checksum != CHECKSUM_MATCHED)
    return proof;
  // This fills the kept paths in the record, so it must run before record_origin copies that
  // record.
  keep_evidence(paths.meta, item_name, proof, ops);
  log("Published checksum matched (" + proof.record.sums_name.value_or("") +
      "), signature: " + proof.record.signature);
  return proof;
}

std::function<void(sqlite::Connection&, std::int64_t)> record_origin(const OriginProof& proof) {
  // The record is captured by value, so the function can run after the proof is gone, once the
  // item has its id.
  return [record = proof.record](sqlite::Connection& db, std::int64_t item_id) {
    insert_provenance(db, item_id, record);
  };
}

std::string origin_detail_lines(const std::optional<ProvenanceRecord>& record) {
  if (!record)
    return "Published Checksum: not checked";
  // Without a match the stored text is shown as it is, as in "Published Checksum: not found".
  std::string text = record->checksum == CHECKSUM_MATCHED
                         ? "Published Checksum: matched (" + record->sums_source.value_or("") + ")"
                         : "Published Checksum: " + record->checksum;
  const std::string fingerprint = record->signer_fingerprint.value_or("");
  // These texts must equal what outcome_text wrote into the record; any other text is shown
  // without a fingerprint.
  if (record->signature == "good") {
    text += "\nSignature: good, " + record->signer_user_id.value_or("") + " [" + fingerprint + "]";
  } else if (record->signature == "unknown key") {
    text += "\nSignature: unknown key [" + fingerprint + "]";
  } else {
    text += "\nSignature: " + record->signature;
  }
  return text;
}

}  // namespace kestrum
