/*
 * Checks OpenPGP signatures through GPGME and manages the public keys they are judged against, all
 * within one GnuPG home folder. Each keyring operation opens a fresh context on that home, so
 * calls share nothing in memory but the one-time GPGME start-up; what lasts is on disk. Both
 * verify calls run GPGME first and then let judge read the result from the same context, turning a
 * list of signatures into one outcome. Failures of the machinery are thrown, while a signature
 * that does not hold comes back as a result.
 */
#include "engine/origin/signature_check.h"

#include <errno.h>
#include <fcntl.h>
#include <gpgme.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"

namespace kestrum {
namespace {

// The three release types let unique_ptr own GPGME's C handles, so a check that throws midway
// still frees what was opened before it. unique_ptr skips the deleter for a null handle.
struct ContextRelease {
  void operator()(gpgme_ctx_t context) const { gpgme_release(context); }
};
using Context = std::unique_ptr<std::remove_pointer_t<gpgme_ctx_t>, ContextRelease>;

struct DataRelease {
  void operator()(gpgme_data_t data) const { gpgme_data_release(data); }
};
using Data = std::unique_ptr<std::remove_pointer_t<gpgme_data_t>, DataRelease>;

// Drops one reference instead of destroying the key outright, as GPGME counts the references to
// its keys.
struct KeyRelease {
  void operator()(gpgme_key_t key) const { gpgme_key_unref(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gpgme_key_t>, KeyRelease>;

constexpr std::string_view GPG_CONF = "no-autostart\n";

bool failed(gpgme_error_t error) {
  return gpgme_err_code(error) != GPG_ERR_NO_ERROR;
}

// The thrown text is what was attempted followed by GPGME's own reason, as in "Cannot list the
// keys: ...".
void check(gpgme_error_t error, const std::string& what) {
  if (failed(error))
    throw KestrumError(what + ": " + gpgme_strerror(error));
}

// GPGME must learn its version before anything else, once per process.
void init_gpgme_once() {
  static std::once_flag once;
  // When the engine check throws, call_once does not count the call as done, so the next operation
  // tries again and reports the problem anew.
  std::call_once(once, [] {
    gpgme_check_version(nullptr);
    check(gpgme_engine_check_version(GPGME_PROTOCOL_OpenPGP), "OpenPGP is not available");
  });
}

// Creates the home with a gpg.conf that keeps gpg from starting an agent:
// public keys and signature checks need none, and a kestrum run must not
// leave a daemon behind.
void ensure_home(const std::string& home) {
  if (::mkdir(home.c_str(), 0700) != 0) {
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // An existing folder is accepted, also through a symbolic link since stat follows it. Anything
    // else of that name is reported as ENOTDIR, which tells more than "exists". Missing parent
    // folders are not created.
    if (err != EEXIST || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw_system_error(err == EEXIST ? ENOTDIR : err, home);
  }
  const std::string conf = join_path(home, "gpg.conf");
  const FileOps direct;  // GnuPG's own settings, no image byte: outside the seam
  // O_EXCL makes creation and the test for an existing file one step: a gpg.conf already there is
  // left as it is, and of two threads arriving together only one writes.
  UniqueFd file(::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EEXIST)
      return;
    throw_system_error(errno, conf);
  }
  write_all(file.get(), GPG_CONF.data(), GPG_CONF.size(), conf, direct);
}

// A context on the keyring's own home that never goes to the network.
Context open_context(const std::string& home) {
  init_gpgme_once();
  ensure_home(home);
  gpgme_ctx_t raw = nullptr;
  check(gpgme_new(&raw), "Cannot start OpenPGP");
  // Owned before the next check, so that a throw below releases it.
  Context context(raw);
  check(gpgme_set_protocol(raw, GPGME_PROTOCOL_OpenPGP), "Cannot start OpenPGP");
  // The null file name keeps GPGME's default engine program; only the home is replaced, so the
  // user's own GnuPG keyring is not consulted.
  check(gpgme_ctx_set_engine_info(raw, GPGME_PROTOCOL_OpenPGP, nullptr, home.c_str()),
        "Cannot use the keyring " + home);
  gpgme_set_offline(raw, 1);
  return context;
}

Data data_of(std::string_view bytes) {
  gpgme_data_t raw = nullptr;
  // The last argument asks GPGME to copy the bytes, so the handle does not depend on the caller's
  // buffer staying alive.
  check(gpgme_data_new_from_mem(&raw, bytes.data(), bytes.size(), 1), "Out of memory");
  return Data(raw);
}

Data empty_data() {
  gpgme_data_t raw = nullptr;
  check(gpgme_data_new(&raw), "Out of memory");
  return Data(raw);
}

std::string contents_of(gpgme_data_t data) {
  std::string bytes;
  // After the verification has written the text, the position is at its end; without the rewind
  // the first read would return nothing.
  if (gpgme_data_seek(data, 0, SEEK_SET) != 0)
    throw KestrumError("Cannot read the signed text");
  char buffer[4096];
  for (;;) {
    const ssize_t n = gpgme_data_read(data, buffer, sizeof buffer);
    if (n < 0)
      throw KestrumError("Cannot read the signed text");
    // Zero marks the end, a short read does not: 5000 bytes arrive for instance as 4096, then 904,
    // then 0.
    if (n == 0)
      return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// The first subkey in GPGME's list is the primary key, so this gives the primary fingerprint even
// when the key was looked up by a subkey. Fields the key lacks keep their defaults.
KeyInfo info_of(gpgme_key_t key) {
  KeyInfo info;
  if (key->subkeys != nullptr && key->subkeys->fpr != nullptr)
    info.fingerprint = key->subkeys->fpr;
  if (key->uids != nullptr && key->uids->uid != nullptr)
    info.user_id = key->uids->uid;
  return info;
}

// Looks among public keys only (the final 0). Null stands for every kind of failure, so callers
// cannot tell a missing key from a lookup that went wrong.
Key find_key(gpgme_ctx_t context, const std::string& fingerprint) {
  gpgme_key_t raw = nullptr;
  if (failed(gpgme_get_key(context, fingerprint.c_str(), &raw, 0)))
    return nullptr;
  return Key(raw);
}

// A signature verifies when GnuPG checked it with a key of the keyring. Keys
// added by the user are the only trust there is, so GnuPG's own validity
// (which needs owner trust) is not asked for; nor does GnuPG's expiry verdict
// count, which is about today: whether the key was valid when it signed is
// decided by key_problem.
bool verifies(gpgme_signature_t signature) {
  const gpgme_err_code_t code = gpgme_err_code(signature->status);
  return code == GPG_ERR_NO_ERROR || code == GPG_ERR_KEY_EXPIRED;
}

// GnuPG may report revocation as the signature's status or as a summary bit, so either one counts.
bool is_revoked(gpgme_signature_t signature) {
  return gpgme_err_code(signature->status) == GPG_ERR_CERT_REVOKED ||
         (signature->summary & GPGME_SIGSUM_KEY_REVOKED) != 0;
}

bool is_unknown_key(gpgme_signature_t signature) {
  return gpgme_err_code(signature->status) == GPG_ERR_NO_PUBKEY;
}

// An expiry of 0 means the key never expires, hence the first test. The expiry second itself still
// counts as valid: with expires 1000, a signature made at 1000 passes and one made at 1001 does
// not.
bool expired_before(const _gpgme_subkey& subkey, unsigned long made) {
  return subkey.expires > 0 && made > static_cast<unsigned long>(subkey.expires);
}

// Why the key behind a verified signature did not vouch for it when it was
// made ("" when it did): a revoked key or subkey, or a signature made after
// the primary key or the signing subkey expired.
std::string key_problem(gpgme_ctx_t context, gpgme_signature_t signature) {
  const std::string signer = signature->fpr != nullptr ? signature->fpr : "";
  const Key key = find_key(context, signer);
  if (!key || key->subkeys == nullptr)
    return "Signature by a key that cannot be read: " + signer;
  const std::string fingerprint = info_of(key.get()).fingerprint;
  if (key->revoked || is_revoked(signature))
    return "Signature by a revoked key: " + fingerprint;
  const _gpgme_subkey* signing = nullptr;
  for (gpgme_subkey_t sub = key->subkeys; sub != nullptr; sub = sub->next) {
    // A signature names its subkey by fingerprint, or by key id in older ones.
    if (sub->fpr != nullptr && signer.size() >= 16 && std::string_view(sub->fpr).ends_with(signer))
      signing = sub;
  }
  if (signing == nullptr)
    return "Signature by a key that cannot be read: " + signer;
  if (signing->revoked)
    return "Signature by a revoked key: " + fingerprint;
  // Both are tested because a signing subkey can carry a later expiry than the primary key it
  // belongs to.
  if (expired_before(*key->subkeys, signature->timestamp) ||
      expired_before(*signing, signature->timestamp)) {
    return "Signature made after the key expired: " + fingerprint;
  }
  return "";
}

SignatureResult judge(gpgme_ctx_t context, gpgme_error_t verify_error) {
  SignatureResult result;
  // Starting from bad makes every early return below a refusal; only the end of the function sets
  // anything milder.
  result.outcome = SignatureOutcome::bad;
  const gpgme_verify_result_t verified = gpgme_op_verify_result(context);
  if (failed(verify_error) || verified == nullptr || verified->signatures == nullptr)
    return result;
  gpgme_signature_t good = nullptr;
  gpgme_signature_t unknown = nullptr;
  // One signature that fails is enough to distrust the file.
  for (gpgme_signature_t s = verified->signatures; s != nullptr; s = s->next) {
    // An unknown key neither helps nor harms: one good and one unknown signature give good, while
    // one good and one failed give bad, in whichever order they come.
    if (is_unknown_key(s)) {
      unknown = unknown != nullptr ? unknown : s;
      continue;
    }
    // A revoked key is let through here only so that key_problem can refuse it with a reason,
    // where a plain failure returns without one.
    if (!verifies(s) && !is_revoked(s))
      return result;
    result.reason = key_problem(context, s);
    if (!result.reason.empty())
      return result;
    good = good != nullptr ? good : s;
  }
  if (good != nullptr) {
    result.outcome = SignatureOutcome::good;
    result.fingerprint = good->fpr != nullptr ? good->fpr : "";
    // The signature may name a subkey; the primary fingerprint replaces it when the key can be
    // read.
    if (const Key key = find_key(context, result.fingerprint)) {
      result.fingerprint = info_of(key.get()).fingerprint;
      result.user_id = info_of(key.get()).user_id;
    }
  } else {
    // The list was not empty and each signature that was not unknown has returned or set good, so
    // unknown cannot be null here.
    result.outcome = SignatureOutcome::unknown_key;
    result.fingerprint = unknown->fpr != nullptr ? unknown->fpr : "";
  }
  return result;
}

// Accepts a fingerprint as people paste it: "ab12 CD34" becomes "AB12CD34", the upper-case form
// that remove compares with GnuPG's.
std::string normalized_fingerprint(std::string_view text) {
  std::string plain;
  for (const char c : text) {
    if (c != ' ')
      plain += c;
  }
  std::transform(plain.begin(), plain.end(), plain.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return plain;
}

// Expects normalized text, as lower-case digits are refused. Short key ids and user ids fail here,
// so they cannot select a key for removal.
bool is_full_fingerprint(const std::string& text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

std::string outcome_text(SignatureOutcome outcome) {
  switch (outcome) {
    case SignatureOutcome::good:
      return "good";
    case SignatureOutcome::bad:
      return "bad";
    case SignatureOutcome::unknown_key:
      return "unknown key";
    case SignatureOutcome::none:
      return "none";
  }
  return "none";
}

// Inverts outcome_text by trying each outcome, so the words are spelled in one place; a new
// outcome must also join this list to be read back.
SignatureOutcome outcome_from_text(std::string_view text) {
  for (const SignatureOutcome outcome : {SignatureOutcome::good, SignatureOutcome::bad,
                                         SignatureOutcome::unknown_key, SignatureOutcome::none}) {
    if (outcome_text(outcome) == text)
      return outcome;
  }
  throw KestrumError("Unknown signature outcome: " + std::string(text));
}

// Only stores the path; the folder is created by the first operation that opens a context.
Keyring::Keyring(std::string home) : home(std::move(home)) {}

std::vector<KeyInfo> Keyring::add(std::string_view key_data, const std::string& source) const {
  const Context context = open_context(home);
  const Data keys = data_of(key_data);
  check(gpgme_op_import(context.get(), keys.get()), "Cannot import " + source);
  const gpgme_import_result_t imported = gpgme_op_import_result(context.get());
  std::vector<std::string> fingerprints;
  for (gpgme_import_status_t s = imported != nullptr ? imported->imports : nullptr; s != nullptr;
       s = s->next) {
    // One key can appear several times in the import result, so each fingerprint is kept once, in
    // order of first appearance.
    if (!failed(s->result) && s->fpr != nullptr &&
        std::find(fingerprints.begin(), fingerprints.end(), s->fpr) == fingerprints.end()) {
      fingerprints.emplace_back(s->fpr);
    }
  }
  std::vector<KeyInfo> keys_added;
  for (const std::string& fingerprint : fingerprints) {
    if (const Key key = find_key(context.get(), fingerprint))
      keys_added.push_back(info_of(key.get()));
  }
  // Data without a usable key can import without an error, so the empty list is what reveals it.
  if (keys_added.empty())
    throw KestrumError("No OpenPGP public key in " + source);
  return keys_added;
}

std::vector<KeyInfo> Keyring::list() const {
  const Context context = open_context(home);
  check(gpgme_op_keylist_start(context.get(), nullptr, 0), "Cannot list the keys");
  std::vector<KeyInfo> keys;
  for (;;) {
    gpgme_key_t raw = nullptr;
    const gpgme_error_t error = gpgme_op_keylist_next(context.get(), &raw);
    // The end of the list arrives as an error code and must be told apart from a real failure
    // before check sees it.
    if (gpgme_err_code(error) == GPG_ERR_EOF)
      break;
    check(error, "Cannot list the keys");
    const Key key(raw);
    keys.push_back(info_of(key.get()));
  }
  gpgme_op_keylist_end(context.get());
  return keys;
}

KeyInfo Keyring::remove(std::string_view fingerprint) const {
  const std::string wanted = normalized_fingerprint(fingerprint);
  const Context context = open_context(home);
  const Key key = is_full_fingerprint(wanted) ? find_key(context.get(), wanted) : nullptr;
  // A subkey's fingerprint also finds its key, but the comparison with the primary fingerprint
  // refuses it.
  if (!key || info_of(key.get()).fingerprint != wanted)
    throw KestrumError("No key with fingerprint " + std::string(fingerprint));
  const KeyInfo removed = info_of(key.get());
  // The force flag skips GnuPG's confirmation. Deleting secret keys is not allowed by it, so a key
  // with a secret part makes this throw.
  check(gpgme_op_delete_ext(context.get(), key.get(), GPGME_DELETE_FORCE),
        "Cannot remove the key " + wanted);
  return removed;
}

SignatureResult Keyring::verify_detached(std::string_view signed_data,
                                         std::string_view signature) const {
  const Context context = open_context(home);
  const Data signature_data = data_of(signature);
  const Data text = data_of(signed_data);
  // For a detached signature the signed bytes go in as the third argument and no output is wanted;
  // the clear-signed call does the reverse.
  const gpgme_error_t error =
      gpgme_op_verify(context.get(), signature_data.get(), text.get(), nullptr);
  return judge(context.get(), error);
}

ClearSignedCheck Keyring::verify_clear_signed(std::string_view message) const {
  const Context context = open_context(home);
  const Data signed_message = data_of(message);
  const Data plain = empty_data();
  const gpgme_error_t error =
      gpgme_op_verify(context.get(), signed_message.get(), nullptr, plain.get());
  ClearSignedCheck checked;
  checked.result = judge(context.get(), error);
  // A bad signature leaves signed_text unset, but an unknown key still yields the text, so callers
  // must look at the outcome before relying on it.
  if (checked.result.outcome != SignatureOutcome::bad)
    checked.signed_text = contents_of(plain.get());
  return checked;
}

}  // namespace kestrum
