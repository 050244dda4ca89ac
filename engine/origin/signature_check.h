#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_records.h"

namespace kestrum {

// What an OpenPGP signature check found.
enum class SignatureOutcome {
  good,         // a valid signature by a key of the keyring
  bad,          // a signature that does not verify, or a signature file that holds none
  unknown_key,  // signed, by a key that is not in the keyring
  none,         // nothing was signed
};

// "good", "bad", "unknown key" or "none".
std::string outcome_text(SignatureOutcome outcome);

// The outcome named by outcome_text; throws KestrumError for any other text.
SignatureOutcome outcome_from_text(std::string_view text);

struct SignatureResult {
  SignatureOutcome outcome = SignatureOutcome::none;
  std::string fingerprint;  // the signer's primary key (good), or the issuer (unknown key)
  std::string user_id;      // the signer's first user id (good only)
  // Why a signature that verifies still does not count (bad only): "Signature
  // made after the key expired: {fingerprint}" or "Signature by a revoked
  // key: {fingerprint}". Empty for a signature that does not verify.
  std::string reason;
};

// A clear-signed message checked: the outcome and the text that was signed.
struct ClearSignedCheck {
  SignatureResult result;
  std::string signed_text;  // empty when the outcome is bad
};

// An OpenPGP keyring in a GnuPG home folder of its own, used through GPGME.
// Only the keys added to it count: no other keyring, key server or trust
// setting is consulted, so the user's own GnuPG setup is never read or
// changed. The folder is created (mode 0700) by the first operation. Every
// failure throws KestrumError with one message. GnuPG locks its own files,
// so any thread, and several processes, may use the same folder.
class Keyring {
 public:
  // Touches nothing.
  explicit Keyring(std::string home);

  // Imports the armored or binary public keys in `key_data` and returns each
  // one imported (or already there). Throws "No OpenPGP public key in
  // {source}" when the data holds none, or GPGME's message.
  std::vector<KeyInfo> add(std::string_view key_data, const std::string& source) const;

  // Every key, in GnuPG's order.
  std::vector<KeyInfo> list() const;

  // Removes the key whose full fingerprint is `fingerprint` (either case,
  // spaces ignored) and returns its details. Throws "No key with fingerprint
  // {fingerprint}" when there is none.
  KeyInfo remove(std::string_view fingerprint) const;

  // Checks a detached `signature` over `signed_data`. A signature counts as
  // good only when its key, and the subkey that made it, were valid when it
  // was made: one made before an expiry that has passed since is good, one
  // made after it, or by a revoked key, is bad with a reason.
  SignatureResult verify_detached(std::string_view signed_data, std::string_view signature) const;

  // Checks a clear-signed message, judged as verify_detached judges.
  ClearSignedCheck verify_clear_signed(std::string_view message) const;

  const std::string home;
};

}  // namespace kestrum
