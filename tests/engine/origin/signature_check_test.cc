#include "engine/origin/signature_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/support/temp_files.h"
#include "tests/support/test_signer.h"

namespace kestrum {
namespace {

using quillfen_test::read_file;
using quillfen_test::TempDir;
using quillfen_test::TestKey;
using quillfen_test::TestSigner;

// Two keys made once for the whole suite: the publisher's, which the tests
// add to the keyring, and a stranger's, which they never add.
class SignatureCheckTest : public quillfen_test::WithTestKeys<::testing::Test> {
 protected:
  TempDir dir;
  Keyring keyring{dir / "keys"};
};

TEST_F(SignatureCheckTest, KeysAreAddedListedAndRemovedInTheirOwnHome) {
  EXPECT_TRUE(keyring.list().empty());
  const std::vector<KeyInfo> added =
      keyring.add(read_file(publisher->public_key_path), publisher->public_key_path);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].fingerprint, publisher->fingerprint);
  EXPECT_EQ(added[0].user_id, publisher->user_id);
  // Adding the same key again is no failure and keeps one copy.
  keyring.add(read_file(publisher->public_key_path), publisher->public_key_path);
  ASSERT_EQ(keyring.list().size(), 1u);
  EXPECT_EQ(keyring.list()[0].fingerprint, publisher->fingerprint);

  // The home is private to the keyring, and gpg is told not to start an agent.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(dir / "keys/gpg.conf"), "no-autostart\n");

  // Lower case and spaces are accepted; a short key id is not a fingerprint.
  std::string spaced;
  for (std::size_t i = 0; i < publisher->fingerprint.size(); i += 4)
    spaced += publisher->fingerprint.substr(i, 4) + " ";
  for (char& c : spaced)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string short_id = publisher->fingerprint.substr(24);
  try {
    keyring.remove(short_id);
    ADD_FAILURE() << "a short key id removed a key";
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()), "No key with fingerprint " + short_id);
  }
  EXPECT_EQ(keyring.remove(spaced).fingerprint, publisher->fingerprint);
  EXPECT_TRUE(keyring.list().empty());
  try {
    keyring.remove(publisher->fingerprint);
    ADD_FAILURE() << "removed a key twice";
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()), "No key with fingerprint " + publisher->fingerprint);
  }
}

TEST_F(SignatureCheckTest, DataWithoutAKeyIsRefused) {
  for (const std::string& data : {std::string("not a key\n"), std::string()}) {
    try {
      keyring.add(data, "notes.txt");
      ADD_FAILURE() << "accepted " << data;
    } catch (const KestrumError& error) {
      EXPECT_EQ(std::string(error.what()), "No OpenPGP public key in notes.txt");
    }
  }
}

TEST_F(SignatureCheckTest, DetachedAndClearSignedOutcomes) {
  keyring.add(read_file(publisher->public_key_path), publisher->public_key_path);
  const std::string sums = std::string(64, 'a') + "  distro.iso\n";
  const std::string by_publisher = signer->detach_sign(*publisher, sums);
  const std::string by_stranger = signer->detach_sign(*stranger, sums);

  struct Case {
    std::string what;
    std::string data;
    std::string signature;
    SignatureOutcome outcome;
    std::string fingerprint;
  };
  const std::vector<Case> detached = {
      {"good", sums, by_publisher, SignatureOutcome::good, publisher->fingerprint},
      {"changed data", sums + "x", by_publisher, SignatureOutcome::bad, ""},
      {"unknown key", sums, by_stranger, SignatureOutcome::unknown_key, stranger->fingerprint},
      {"not a signature", sums, "<html>404</html>", SignatureOutcome::bad, ""},
      {"empty signature", sums, "", SignatureOutcome::bad, ""},
  };
  for (const Case& c : detached) {
    const SignatureResult result = keyring.verify_detached(c.data, c.signature);
    EXPECT_EQ(outcome_text(result.outcome), outcome_text(c.outcome)) << c.what;
    if (c.outcome != SignatureOutcome::bad) {
      EXPECT_EQ(result.fingerprint, c.fingerprint) << c.what;
    }
  }
  EXPECT_EQ(keyring.verify_detached(sums, by_publisher).user_id, publisher->user_id);

  const std::string clear = signer->clear_sign(*publisher, sums);
  const ClearSignedCheck good = keyring.verify_clear_signed(clear);
  EXPECT_EQ(good.result.outcome, SignatureOutcome::good);
  EXPECT_EQ(good.result.user_id, publisher->user_id);
  EXPECT_EQ(good.signed_text, sums);

  std::string tampered = clear;
  tampered.replace(tampered.find("aaaa"), 1, "b");
  EXPECT_EQ(keyring.verify_clear_signed(tampered).result.outcome, SignatureOutcome::bad);

  const ClearSignedCheck unknown = keyring.verify_clear_signed(signer->clear_sign(*stranger, sums));
  EXPECT_EQ(unknown.result.outcome, SignatureOutcome::unknown_key);
  EXPECT_EQ(unknown.result.fingerprint, stranger->fingerprint);
  EXPECT_EQ(unknown.signed_text, sums);
}

}  // namespace
}  // namespace kestrum
