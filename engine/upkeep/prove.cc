/*
 * Proves again, from evidence kept on disk, that an item's stored bytes have the digest its
 * publisher signed. prove_item runs from the cheapest test to the dearest: the provenance record,
 * the kept files, the signature, the line for the image, and last the hashing of the stored bytes.
 * Each step uses what the one before it found, and the first to fail ends the run with an UNPROVEN
 * reason. An unknown item and a stop leave as exceptions instead.
 */
#include "engine/upkeep/prove.h"

#include <optional>
#include <string>

#include "archive/errors.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_calls.h"
#include "engine/origin/provenance.h"
#include "engine/origin/published_sums.h"
#include "engine/origin/signature_check.h"
#include "engine/origin/sums_search.h"
#include "engine/reading/rebuild_verify.h"
#include "index/provenance_table.h"

namespace kestrum {
namespace {

ProveResult unproven(const std::string& reason) {
  return {false, "UNPROVEN: " + reason};
}

// A message as a reason inside an UNPROVEN line, which starts in lower case.
std::string as_reason(std::string message) {
  // Only an ASCII capital is changed, so "Bad signature" becomes "bad signature"; an empty message
  // or one starting with a digit comes back as it was.
  if (!message.empty() && message.front() >= 'A' && message.front() <= 'Z')
    message.front() = static_cast<char>(message.front() - 'A' + 'a');
  return message;
}

}  // namespace

ProveResult prove_item(const KestrumPaths& paths, const KestrumDB& db, const FileOps& ops,
                       std::int64_t item_id, const ProgressFn& progress, const CancelToken& stop) {
  if (!db.get_item(item_id))
    throw item_not_found(item_id);
  const std::optional<ProvenanceRecord> record = get_provenance(db, item_id);
  if (!record)
    return unproven("the published checksum was not checked when the item was stored");
  if (record->checksum != CHECKSUM_MATCHED)
    return unproven("no published checksum was found when the item was stored");
  if (!record->kept_sums_path)
    return unproven("the expected digest was given by hand; no signed checksum file was kept");

  const std::string sums_name = record->sums_name.value_or("");
  std::string content;
  // Stays unset when the record names no separate signature file, and check_signature is then
  // given the checksum file's content alone.
  std::optional<std::string> detached;
  try {
    // Kept evidence is only ever a regular file; anything else is refused
    // before it is read, so a FIFO cannot hold the proof up.
    open_stored_file(*record->kept_sums_path, ops);
    if (record->kept_signature_path)
      open_stored_file(*record->kept_signature_path, ops);
    content = read_small_file(*record->kept_sums_path);
    if (record->kept_signature_path)
      detached = read_small_file(*record->kept_signature_path);
  } catch (const KestrumError& error) {
    return unproven(std::string("kept evidence cannot be read: ") + error.what());
  }

  const SignedSums checked = check_signature(content, detached, Keyring(keyring_home(paths)));
  const SignatureResult& signature = checked.signature;
  switch (signature.outcome) {
    case SignatureOutcome::bad:
      return unproven(as_reason(bad_signature_message(signature, sums_name)));
    case SignatureOutcome::none:
      return unproven(sums_name + " is not signed");
    case SignatureOutcome::unknown_key:
      return unproven(sums_name + " is signed by a key that is not in the archive's keyring [" +
                      signature.fingerprint + "]");
    // The only outcome that goes on to the digest; the others have returned above.
    case SignatureOutcome::good:
      break;
  }
  const std::string published_name = record->published_name.value_or(std::string());
  std::optional<std::string> expected;
  try {
    // The search reads checked.text, which the signature check handed back, and not the raw
    // content, so the digest comes from the text that check answered for.
    expected = find_published_digest(checked.text, published_name, sums_name);
  } catch (const KestrumError& error) {
    return unproven(as_reason(error.what()));
  }
  if (!expected)
    return unproven(sums_name + " has no line for " + published_name);
  // Ties the kept file to the digest recorded at storing. A record without one compares as empty
  // text, so a digest found in the file then ends as UNPROVEN.
  if (*expected != record->expected_sha256.value_or(""))
    return unproven(sums_name + " no longer publishes the digest that was checked");

  std::string current;
  try {
    // Only the digest is taken from the result: it is compared below with the published one, so
    // the proof does not rest on the match that verify_stored_item reports.
    current = verify_stored_item(db, item_id, progress, stop, ops).digest;
  } catch (const KestrumCancelled&) {
    // Caught ahead of KestrumError so that a stop reaches the caller and is not reported as
    // unreadable bytes.
    throw;
  } catch (const KestrumError& error) {
    return unproven(std::string("stored bytes cannot be read: ") + error.what());
  }
  if (current != *expected) {
    return unproven("stored bytes do not match " + sums_name + ": expected " + *expected +
                    ", got " + current);
  }
  return {true, "PROVEN: " + sums_name + ", signed by " + signature.user_id + " [" +
                    signature.fingerprint + "]"};
}

}  // namespace kestrum
