#pragma once

// OpenPGP keys made for a test with the gpg program in batch mode, in a
// GnuPG home of their own, and files signed with them.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace quillfen_test {

// Runs gpg (or gpgconf) with `args` on the home `home`; returns whether it
// exited with 0, and puts its output into `output` when given.
inline bool run_gpg(const std::string& program, const std::string& home,
                    const std::vector<std::string>& args, std::string* output = nullptr) {
  TempDir scratch;
  std::vector<std::string> words = {"--homedir", home};
  words.insert(words.end(), args.begin(), args.end());
  const pid_t pid = spawn_program(program, words, {}, scratch / "out", scratch / "err");
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
    return false;
  if (output != nullptr)
    *output = read_file(scratch / "out");
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok)
    ADD_FAILURE() << program << " failed: " << read_file(scratch / "err");
  return ok;
}

// One signing key: ed25519, so that making it takes well under a second.
struct TestKey {
  std::string user_id;
  std::string fingerprint;
  std::string public_key_path;  // armored
};

// A GnuPG home holding test keys; its agent is stopped at the end.
class TestSigner {
 public:
  TestSigner() = default;
  ~TestSigner() { run_gpg("/usr/bin/gpgconf", _home.path(), {"--kill", "all"}); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // Makes a key for `user_id` and exports its public half. With `at` (a
  // gpg time such as "20200101T000000"), the key is made as if at that time.
  TestKey make_key(const std::string& user_id, const std::string& at = "") {
    TestKey key;
    key.user_id = user_id;
    std::vector<std::string> args = {"--batch", "--passphrase", "",     "--quick-gen-key",
                                     user_id,   "ed25519",      "sign", "never"};
    add_time(args, at);
    run_gpg(GPG, _home.path(), args);
    std::string listing;
    run_gpg(GPG, _home.path(), {"--batch", "--with-colons", "--list-keys", user_id}, &listing);
    // The first "fpr" record follows the "pub" record: the primary key's
    // fingerprint is its tenth field.
    std::size_t field = listing.find("\nfpr:");
    for (int i = 0; i < 9 && field != std::string::npos; ++i)
      field = listing.find(':', field + 1);
    if (field != std::string::npos)
      key.fingerprint = listing.substr(field + 1, listing.find(':', field + 1) - field - 1);
    EXPECT_EQ(key.fingerprint.size(), 40u) << listing;
    key.public_key_path = _home / (key.fingerprint + ".asc");
    export_key(key);
    return key;
  }

  // Sets the key to expire `period` (such as "1y") after `at`, as if done at
  // that time, and exports it again.
  void set_expiry(const TestKey& key, const std::string& period, const std::string& at) {
    std::vector<std::string> args = {
        "--batch", "--pinentry-mode",    "loopback",      "--passphrase",
        "",        "--quick-set-expire", key.fingerprint, period};
    add_time(args, at);
    run_gpg(GPG, _home.path(), args);
    export_key(key);
  }

  // Revokes the key with the certificate gpg made beside it, and exports it
  // again.
  void revoke(const TestKey& key) {
    std::string certificate = read_file(_home / ("openpgp-revocs.d/" + key.fingerprint + ".rev"));
    // gpg guards the certificate against a careless import with a ":".
    const std::size_t guard = certificate.find(":-----BEGIN");
    if (guard != std::string::npos)
      certificate.erase(guard, 1);
    write_file(_home / "revocation", certificate);
    run_gpg(GPG, _home.path(), {"--batch", "--import", _home / "revocation"});
    export_key(key);
  }

  // The armored detached signature of `content` by `key`, made as if at `at`
  // when given.
  std::string detach_sign(const TestKey& key, const std::string& content,
                          const std::string& at = "") {
    return sign(key, content, "--detach-sign", at);
  }

  // `content` clear-signed by `key`.
  std::string clear_sign(const TestKey& key, const std::string& content) {
    return sign(key, content, "--clearsign");
  }

 private:
  static constexpr const char* GPG = "/usr/bin/gpg";

  // gpg's clock stands still at `at` for this call.
  static void add_time(std::vector<std::string>& args, const std::string& at) {
    if (!at.empty())
      args.insert(args.begin(), {"--faked-system-time", at + "!"});
  }

  void export_key(const TestKey& key) {
    run_gpg(GPG, _home.path(),
            {"--batch", "--yes", "--armor", "--output", key.public_key_path, "--export",
             key.fingerprint});
  }

  std::string sign(const TestKey& key, const std::string& content, const std::string& mode,
                   const std::string& at = "") {
    write_file(_home / "in", content);
    std::vector<std::string> args = {"--batch",       "--yes",    "--pinentry-mode", "loopback",
                                     "--passphrase",  "",         "--armor",         "--local-user",
                                     key.fingerprint, "--output", _home / "out",     mode,
                                     _home / "in"};
    add_time(args, at);
    run_gpg(GPG, _home.path(), args);
    return read_file(_home / "out");
  }

  TempDir _home;
};

// Gives the test suite of `Base` two keys made once for the whole suite: the
// publisher's, which its tests add to keyrings, and a stranger's, which they
// never add. They are gone, and gpg's agent stopped, after the suite.
template <typename Base>
class WithTestKeys : public Base {
 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    signer = std::make_unique<TestSigner>();
    publisher = std::make_unique<TestKey>(signer->make_key("Release Team <release@example.org>"));
    stranger = std::make_unique<TestKey>(signer->make_key("Somebody Else <else@example.net>"));
  }
  static void TearDownTestSuite() {
    stranger.reset();
    publisher.reset();
    signer.reset();
    Base::TearDownTestSuite();
  }

  static inline std::unique_ptr<TestSigner> signer;
  static inline std::unique_ptr<TestKey> publisher;
  static inline std::unique_ptr<TestKey> stranger;
};

}  // namespace quillfen_test
