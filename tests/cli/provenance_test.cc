// The origin of downloaded and ingested images, end to end through the built
// `kestrum`: published checksums served from a loopback server or lying
// beside a local image, signed with keys made for the test.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "index/kestrum_db.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"
#include "tests/support/test_signer.h"

namespace kestrum {
namespace {

using quillfen_test::read_file;
using quillfen_test::TempDir;
using quillfen_test::TestKey;
using quillfen_test::TestSigner;
using quillfen_test::write_file;

using quillfen_test::sha256_of;

// The engine's fixed seed gives the same bytes on every run, so digests and failure messages stay
// comparable between runs. The size matters too: the BSD texts below state 70000 bytes for this
// image, and 70006 once "fedora" is appended.
std::string image_bytes() {
  std::mt19937 random(16);
  std::string bytes(70000, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random() & 0xff);
  return bytes;
}

using quillfen_test::listing_if_folder;

// Turns a hex digest into capitals, to show that a digest given by hand matches in either case.
// The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
// char values.
std::string upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The detail lines after "Updated: ..." in `kestrum show`'s output.
std::string origin_lines(const std::string& shown) {
  // The leading newline ties the match to the start of a line. With the match at 10 and "\nLast
  // Written: " at 50, the result starts at 11 and is 40 characters long, so it ends with the
  // newline at 50. Without a "Last Written:" line it runs to the end of the output.
  const std::size_t at = shown.find("\nPublished Checksum: ");
  // Returning the whole output as text, rather than failing here, lets the caller's EXPECT_EQ show
  // what was printed instead.
  if (at == std::string::npos)
    return "(none in: " + shown + ")";
  // The "Last Written:" line that follows is about the drives, not the origin.
  const std::size_t written = shown.find("\nLast Written: ", at);
  return shown.substr(at + 1, written == std::string::npos ? std::string::npos : written - at);
}

// Each test gets its own folder, archive root and server, since googletest builds a new fixture
// object per test. The commands run as separate processes, so state passes between them only
// through the files under `root`.
class ProvenanceTest : public quillfen_test::WithTestKeys<::testing::Test> {
 protected:
  // The members are initialised before this body runs, so `dir` already exists. The scratch folder
  // has to be there before the first kestrum() call, which hands it to the process runner.
  ProvenanceTest() { std::filesystem::create_directory(dir / "scratch"); }

  // Prepends the archive root as it is at the time of the call, so a test that reassigns `root`
  // sends its later commands to another archive. The signal check catches a crash even in cases
  // that expect a failing status. It is an EXPECT because an ASSERT cannot be used in a function
  // that returns a value.
  cli_test::KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    const cli_test::KestrumRun run = cli_test::run_kestrum(args, dir / "scratch", dir.path());
    EXPECT_EQ(run.signal, 0);
    return run;
  }

  // Adds the key to the archive at the current `root` only; a test that switches to another root
  // has to add its keys again. The output check pins the "fingerprint user-id" form of the line.
  void add_publisher_key() {
    const cli_test::KestrumRun added = kestrum({"keys", "add", publisher->public_key_path});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, publisher->fingerprint + " " + publisher->user_id + "\n");
  }

  // Serves `files` (path -> body) and answers 404 for any other path.
  void serve(std::map<std::string, std::string> files) {
    // The handler looks files up in this map through `this`, without a lock, so the map is filled
    // before the server starts and must not change afterwards.
    served = std::move(files);
    // `[\s\S]*` also matches line breaks, which `.` would not, so this one handler answers
    // whatever path is asked for.
    server.Get(R"([\s\S]*)", [this](const httplib::Request& request, httplib::Response& response) {
      const auto file = served.find(request.path);
      if (file == served.end()) {
        // A 404 stands for a checksum or signature file the publisher does not have. A case
        // therefore only lists the files that exist, and the downloader has to cope with the rest
        // being absent.
        response.status = 404;
        return;
      }
      response.set_content(file->second, "application/octet-stream");
    });
    server.start();
  }

  // Nothing of a refused image is left: no item, no stored or staged file,
  // nothing kept in meta.
  void expect_nothing_stored() {
    const cli_test::KestrumRun list = kestrum({"list"});
    // The list starts with a heading line. An item would add a second line, and the first newline
    // would then no longer be the last character.
    EXPECT_EQ(list.out.find('\n'), list.out.size() - 1) << "an item was listed:\n" << list.out;
    EXPECT_EQ(listing_if_folder(root + "/isos"), std::set<std::string>{});
    EXPECT_EQ(listing_if_folder(root + "/shards"), std::set<std::string>{});
    EXPECT_EQ(listing_if_folder(root + "/meta"), std::set<std::string>{});
    EXPECT_EQ(listing_if_folder(root + "/tmp"), std::set<std::string>{});
  }

  // Serves case i's image `name` and its `files` in the folder "/{i}/".
  template <typename Case>
  void serve_in_folders(const std::string& name, const std::vector<Case>& cases) {
    // A template because each test declares its own local Case; all it needs is a `files` member
    // of name and body pairs. The numbered folders let all cases use the same file names on one
    // server without one case's checksum file being found for another: case 2's image is at "/2/"
    // + name.
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      files["/" + std::to_string(i) + "/" + name] = image;
      for (const auto& [file, body] : cases[i].files)
        files["/" + std::to_string(i) + "/" + file] = body;
    }
    serve(std::move(files));
  }

  // The run failed with `refusal` as its last line and stored nothing.
  void expect_refused(const cli_test::KestrumRun& run, const std::string& refusal) {
    // The newline before "kestrum: " makes the refusal a whole line that follows earlier output,
    // and ends_with makes it the last one. The check for leftovers looks at the whole archive at
    // `root`, so an item stored there earlier by the same test would fail it.
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with("\nkestrum: " + refusal + "\n")) << run.err;
    expect_nothing_stored();
  }

  // Keys whose signatures of `sums` do not count, made for one test (`tag`
  // keeps their user ids apart from other tests' keys): one made in 2020
  // that expired in June 2021, with a signature from 2022 (after its expiry)
  // and one from 2020 (before it); and one revoked since it signed.
  struct InvalidKeys {
    TestKey expired;
    std::string signed_late;
    std::string signed_early;
    TestKey revoked;
    std::string signed_revoked;
  };
  // The order of the steps matters. Each key signs while it is still usable, and the expiry or
  // revocation is put on it afterwards. Callers add the public keys to an archive after this
  // returns, when the keys are in their final state.
  static InvalidKeys make_invalid_keys(const std::string& sums, const std::string& tag) {
    InvalidKeys keys;
    keys.expired =
        signer->make_key("Old Key " + tag + " <old-" + tag + "@example.org>", "20200101T000000");
    // The signing times lie on either side of the expiry set below: one year from 1 June 2020 ends
    // in June 2021, so January 2022 is too late and March 2020 is in time. Both signatures cover
    // the same text, which leaves the time as their only difference.
    keys.signed_late = signer->detach_sign(keys.expired, sums, "20220101T000000");
    keys.signed_early = signer->detach_sign(keys.expired, sums, "20200301T000000");
    signer->set_expiry(keys.expired, "1y", "20200601T000000");
    keys.revoked = signer->make_key("Revoked Key " + tag + " <revoked-" + tag + "@example.org>");
    keys.signed_revoked = signer->detach_sign(keys.revoked, sums);
    signer->revoke(keys.revoked);
    return keys;
  }

  TempDir dir;
  // Not const, because some tests give each case a fresh archive by pointing this at another
  // folder. The initialisers here use members declared above them, so the declaration order has to
  // be kept: `dir` before `root`, and `image` before its digests.
  std::string root = dir / "root";
  const std::string image = image_bytes();
  const std::string digest = sha256_of(image);
  // A well-formed digest that the image does not have, since it is taken over one byte more. Cases
  // that use it test a contradiction, not an unreadable value.
  const std::string wrong = sha256_of(image + "x");
  std::map<std::string, std::string> served;
  quillfen_test::LoopbackServer server;  // after what its handler uses
};

// A download checked against each kind of published checksum file.
TEST_F(ProvenanceTest, DownloadsAreCheckedAgainstWhatThePublisherServes) {
  const std::string name = "distro-1.0.iso";
  // The line for another image comes first and carries a different digest, so the check passes
  // only if the line is chosen by file name and not by position.
  const std::string gnu = wrong + "  other.iso\n" + digest + "  " + name + "\n";
  // The "#" line names the image as well, but holds no digest. It must be skipped, not reported as
  // an unreadable line for the image.
  const std::string bsd = "# " + name + ": 70000 bytes\nSHA256 (" + name + ") = " + digest + "\n";
  const std::string good = "good, " + publisher->user_id + " [" + publisher->fingerprint + "]";
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;  // besides the image
    std::string sums_file;                     // "" when none is found
    std::string outcome;                       // as logged
    std::string signature;                     // as the detail text shows it
    std::map<std::string, std::string> kept;   // in meta: name -> the served file it copies
  };
  // All of these downloads are stored. A signature by a key that is not in the archive, no
  // signature, or no usable checksum line does not stop a download; it only changes what is
  // recorded. In the last case the image's correct line stands after the signed block, so it
  // counts as not found although its digest would match.
  const std::vector<Case> cases = {
      {"GNU lines, detached .sign by an added key",
       {{"SHA256SUMS", gnu}, {"SHA256SUMS.sign", signer->detach_sign(*publisher, gnu)}},
       "SHA256SUMS",
       "good",
       good,
       {{name + ".sha256.sums", "SHA256SUMS"}, {name + ".sha256.sums.sign", "SHA256SUMS.sign"}}},
      {"BSD lines, clear-signed CHECKSUM",
       {{"CHECKSUM", signer->clear_sign(*publisher, bsd)}},
       "CHECKSUM",
       "good",
       good,
       {{name + ".sha256.sums", "CHECKSUM"}}},
      {"a file without the image's line is passed over; unknown key",
       {{"SHA256SUMS", wrong + "  other.iso\n"},
        {"sha256sum.txt", digest + " *" + name + "\n"},
        {"sha256sum.txt.asc", signer->detach_sign(*stranger, digest + " *" + name + "\n")}},
       "sha256sum.txt",
       "unknown key",
       "unknown key [" + stranger->fingerprint + "]",
       {{name + ".sha256.sums", "sha256sum.txt"},
        {name + ".sha256.sums.asc", "sha256sum.txt.asc"}}},
      {"{image}.sha256 holding only the digest, unsigned",
       {{name + ".sha256", digest + "\n"}},
       name + ".sha256",
       "none",
       "none",
       {{name + ".sha256.sums", name + ".sha256"}}},
      {"no published checksums", {}, "", "", "none", {}},
      {"checksums without the image's line",
       {{"SHA256SUMS", wrong + "  other.iso\n"}},
       "",
       "",
       "none",
       {}},
      {"a line appended outside a clear signature is not trusted",
       {{"CHECKSUM", signer->clear_sign(*publisher, "SHA256 (other.iso) = " + wrong + "\n") +
                         digest + "  " + name + "\n"}},
       "",
       "",
       "none",
       {}},
  };
  const auto folder_of = [](std::size_t i) { return "/pub/" + std::to_string(i) + "/"; };
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files[folder_of(i) + name] = image;
    for (const auto& [file, body] : cases[i].files)
      files[folder_of(i) + file] = body;
  }
  // The map is passed as a copy, because the loop below still compares the kept files with these
  // bodies.
  serve(files);
  add_publisher_key();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const cli_test::KestrumRun run = kestrum({"download", server.url(folder_of(i) + name)});
    ASSERT_EQ(run.status, 0) << run.err;
    // The download prints the new item's id and a newline, as in "1\n"; the last character is cut
    // off so that the id can be passed on as an argument.
    const std::string shown = kestrum({"show", run.out.substr(0, run.out.size() - 1)}).out;
    if (c.sums_file.empty()) {
      EXPECT_EQ(origin_lines(shown), "Published Checksum: not found\nSignature: none\n");
      // When no line for the image was found, the log must not claim a match either, not even for
      // a checksum file that was fetched and passed over.
      EXPECT_EQ(run.err.find("Published checksum"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(origin_lines(shown), "Published Checksum: matched (" +
                                         server.url(folder_of(i) + c.sums_file) +
                                         ")\nSignature: " + c.signature + "\n");
      // The log names the checksum file without its URL and gives the short outcome, while the
      // detail text above gives the full URL and, for a signed file, the key. The match is also
      // reported directly before the line that says the image was stored.
      EXPECT_NE(run.err.find("\nPublished checksum matched (" + c.sums_file +
                             "), signature: " + c.outcome + "\nStored " + name + " as direct\n"),
                std::string::npos)
          << run.err;
    }
    // The image's own ".sha256" file is expected in meta whether or not anything was published.
    // The published copy gets the longer ending ".sha256.sums", so a published "{image}.sha256"
    // can be kept next to it without a clash.
    std::set<std::string> meta = {name + ".sha256"};
    for (const auto& [kept, original] : c.kept) {
      meta.insert(kept);
      // The copies have to be byte for byte what was served. A signature covers exact bytes, so a
      // tidied-up copy could not be verified again later.
      EXPECT_EQ(read_file(root + "/meta/" + kept), files[folder_of(i) + original]) << kept;
    }
    // Comparing the whole folder also catches extra files, such as a copy of a checksum file that
    // was passed over.
    EXPECT_EQ(listing_if_folder(root + "/meta"), meta);
    EXPECT_EQ(listing_if_folder(root + "/tmp"), std::set<std::string>{});
    // The next case's files get the same names.
    std::filesystem::remove_all(root + "/meta");
    std::filesystem::create_directory(root + "/meta");
  }
}

// What the publisher contradicts is refused, and nothing of it stays.
TEST_F(ProvenanceTest, AContradictedDownloadFailsAndLeavesNothing) {
  const std::string name = "distro-1.0.iso";
  const std::string sums = digest + "  " + name + "\n";
  const std::string wrong_sums = wrong + "  " + name + "\n";
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::vector<std::string> options;
    std::string message;
  };
  // Each case breaks one link only. In the signature cases the digest that can be read does agree
  // with the image, so the refusal must come from the signature. In the last case nothing is
  // published and the digest given on the command line is the only thing to contradict.
  const std::vector<Case> cases = {
      {"wrong digest, signed",
       {{"SHA256SUMS", wrong_sums},
        {"SHA256SUMS.sig", signer->detach_sign(*publisher, wrong_sums)}},
       {},
       "Published checksum does not match: expected " + wrong + ", got " + digest},
      {"bad detached signature",
       {{"SHA256SUMS", sums}, {"SHA256SUMS.gpg", signer->detach_sign(*publisher, wrong_sums)}},
       {},
       "Bad signature on SHA256SUMS"},
      {"tampered clear-signed file",
       {{"CHECKSUM",
         [&] {
           std::string clear = signer->clear_sign(*publisher, wrong_sums);
           // Both digests have the same length, so the swap leaves the layout of the signed block
           // intact. The changed line now agrees with the image, and only the signature shows that
           // the text was altered.
           clear.replace(clear.find(wrong), wrong.size(), digest);
           return clear;
         }()}},
       {},
       "Bad signature on CHECKSUM"},
      {"wrong digest given with --sha256",
       {},
       {"--sha256", wrong},
       "Published checksum does not match: expected " + wrong + ", got " + digest},
  };
  serve_in_folders(name, cases);
  add_publisher_key();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"download", server.url("/" + std::to_string(i) + "/" + name)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const cli_test::KestrumRun run = kestrum(args);
    EXPECT_EQ(run.status, 1);
    // No id may be printed, since a script reading the output would take it for a stored item.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with("\nkestrum: " + c.message + "\n")) << run.err;
    EXPECT_EQ(run.err.find("Stored "), std::string::npos) << run.err;
    // The cases share one archive, so this also confirms that nothing has piled up from the cases
    // before.
    expect_nothing_stored();
  }
}

// Published checksum files are read as `sha256sum -c` reads them: a line it
// reads can refuse an image, and a line for the image that it cannot read,
// or two that disagree, refuse it rather than let it pass unchecked.
TEST_F(ProvenanceTest, PublishedLinesAreReadAsSha256sumReadsThem) {
  const std::string name = "distro-1.0.iso";
  const std::string mismatch =
      "Published checksum does not match: expected " + wrong + ", got " + digest;
  struct Case {
    std::string what;
    std::string sums_file;
    std::string content;
    std::string refusal;  // "" when the image is stored with its checksum matched
  };
  // None of these files is signed, so the reading of the lines alone decides. With the right
  // digest first, a reader that stopped at the first match would accept the image. The last case
  // repeats the one-blank line of the first, but after a two-blank line for another image: the
  // first form then holds for the file, and the line becomes unreadable instead of a mismatch.
  const std::vector<Case> cases = {
      {"one blank, contradicting", "SHA256SUMS", wrong + " " + name + "\n", mismatch},
      {"a tab, contradicting", "SHA256SUMS", wrong + "\t" + name + "\n", mismatch},
      {"leading blanks, contradicting", "SHA256SUMS", "  " + wrong + "  " + name + "\n", mismatch},
      {"BSD without blanks, contradicting", "CHECKSUM", "SHA256(" + name + ")=" + wrong + "\n",
       mismatch},
      {"one blank, agreeing", "SHA256SUMS", digest + " " + name + "\n", ""},
      {"identical lines", "SHA256SUMS", digest + "  " + name + "\n" + digest + " *" + name + "\n",
       ""},
      {"two digests, the right one first", "SHA256SUMS",
       digest + "  " + name + "\n" + wrong + "  " + name + "\n",
       "Published checksums disagree for " + name},
      {"a digest one character short", "SHA256SUMS", digest.substr(1) + "  " + name + "\n",
       "Unreadable checksum line for " + name + " in SHA256SUMS"},
      {"only another algorithm's line", "CHECKSUM",
       "SHA512 (" + name + ") = " + std::string(128, 'a') + "\n",
       "Unreadable checksum line for " + name + " in CHECKSUM"},
      {"forms mixed, the second contradicting", "SHA256SUMS",
       digest + "  other.iso\n" + wrong + " " + name + "\n",
       "Unreadable checksum line for " + name + " in SHA256SUMS"},
  };
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    files["/" + std::to_string(i) + "/" + name] = image;
    files["/" + std::to_string(i) + "/" + cases[i].sums_file] = cases[i].content;
  }
  serve(files);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A new archive per case keeps items stored by the agreeing cases out of the check for
    // leftovers, and makes the id of a stored item always 1.
    root = dir / ("root" + std::to_string(i));
    const cli_test::KestrumRun run =
        kestrum({"download", server.url("/" + std::to_string(i) + "/" + name)});
    if (c.refusal.empty()) {
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(origin_lines(kestrum({"show", "1"}).out),
                "Published Checksum: matched (" +
                    server.url("/" + std::to_string(i) + "/" + c.sums_file) +
                    ")\nSignature: none\n");
      continue;
    }
    expect_refused(run, c.refusal);
  }
}

// Only what a signature covers is read, and a signature counts only when its
// key was valid when it was made.
TEST_F(ProvenanceTest, OnlySignedBytesByAValidKeyCount) {
  const std::string name = "distro-1.0.iso";
  const std::string sums = digest + "  " + name + "\n";
  const std::string wrong_sums = wrong + "  " + name + "\n";
  // Made before the cases, because their file maps hold the finished signatures. The signatures
  // cover `sums`, which agrees with the image, so whatever is refused for them is refused because
  // of the key.
  const InvalidKeys keys = make_invalid_keys(sums, "download");
  const TestKey& expired = keys.expired;
  const TestKey& revoked = keys.revoked;

  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::string refusal;    // "" when stored
    std::string signature;  // the detail line when stored
  };
  const std::string good_by = [&](const TestKey& key) {
    return "good, " + key.user_id + " [" + key.fingerprint + "]";
  }(*publisher);
  // The first two cases put an unsigned line before a signed block that says the opposite. The
  // result follows the signed line both times: a refusal when only the unsigned line agrees, and a
  // stored image when only the signed one does.
  const std::vector<Case> cases = {
      {"an unsigned line before the block agrees, the signed one does not",
       {{"CHECKSUM", sums + signer->clear_sign(*publisher, wrong_sums)}},
       "Published checksum does not match: expected " + wrong + ", got " + digest,
       ""},
      {"an unsigned line before the block contradicts, the signed one agrees",
       {{"CHECKSUM", wrong_sums + "\n" + signer->clear_sign(*publisher, sums)}},
       "",
       good_by},
      {"signed after the key expired",
       {{"SHA256SUMS", sums}, {"SHA256SUMS.sign", keys.signed_late}},
       "Signature made after the key expired: " + expired.fingerprint,
       ""},
      {"signed before the key expired",
       {{"SHA256SUMS", sums}, {"SHA256SUMS.sign", keys.signed_early}},
       "",
       "good, " + expired.user_id + " [" + expired.fingerprint + "]"},
      {"signed by a key revoked since",
       {{"SHA256SUMS", sums}, {"SHA256SUMS.sign", keys.signed_revoked}},
       "Signature by a revoked key: " + revoked.fingerprint,
       ""},
  };
  serve_in_folders(name, cases);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    root = dir / ("root" + std::to_string(i));
    // Every case has its own archive and so an empty keyring. All three keys are added, because a
    // key missing from the keyring would be reported as unknown and not as expired or revoked.
    for (const TestKey* key : std::vector<const TestKey*>{publisher.get(), &expired, &revoked})
      ASSERT_EQ(kestrum({"keys", "add", key->public_key_path}).status, 0);
    const cli_test::KestrumRun run =
        kestrum({"download", server.url("/" + std::to_string(i) + "/" + name)});
    if (c.refusal.empty()) {
      ASSERT_EQ(run.status, 0) << run.err;
      const std::string shown = origin_lines(kestrum({"show", "1"}).out);
      EXPECT_NE(shown.find("\nSignature: " + c.signature + "\n"), std::string::npos) << shown;
      // The later proof has to come to the same judgement as the download did, including for a
      // signature made before its key expired.
      EXPECT_EQ(kestrum({"prove", "1"}).status, 0);
      continue;
    }
    expect_refused(run, c.refusal);
  }
}

// `prove` reads the kept evidence as the ingest would: kept files with any
// of the flaws an ingest refuses leave the item unproven.
TEST_F(ProvenanceTest, KeptEvidenceWithAFlawProvesNothing) {
  const std::string name = "distro-1.0.iso";
  const std::string source = dir / "src";
  std::filesystem::create_directory(source);
  write_file(source + "/" + name, image);
  const std::string sums = digest + "  " + name + "\n";
  write_file(source + "/SHA256SUMS", sums);
  write_file(source + "/SHA256SUMS.sign", signer->detach_sign(*publisher, sums));
  const InvalidKeys keys = make_invalid_keys(sums, "kept");
  const TestKey& expired = keys.expired;
  const TestKey& revoked = keys.revoked;
  for (const TestKey* key : std::vector<const TestKey*>{publisher.get(), &expired, &revoked})
    ASSERT_EQ(kestrum({"keys", "add", key->public_key_path}).status, 0);
  // The item is stored with flawless evidence, and the proof after it shows the starting point is
  // good. The UNPROVEN results below can then only come from the files each case writes over the
  // kept ones.
  ASSERT_EQ(kestrum({"ingest", source + "/" + name}).status, 0);
  ASSERT_EQ(kestrum({"prove", "1"}).out, "PROVEN: SHA256SUMS, signed by " + publisher->user_id +
                                             " [" + publisher->fingerprint + "]\n");

  const std::string kept = root + "/meta/" + name + ".sha256.sums";
  const std::string kept_signature = kept + ".sign";
  // Signs the flawed text itself, so the signature is valid and the flaw in the lines has to be
  // what is reported.
  const auto signed_by_publisher = [&](const std::string& text) {
    return std::pair{text, signer->detach_sign(*publisher, text)};
  };
  struct Case {
    std::string what;
    // An empty second text still overwrites the signature left by the case before. The case that
    // uses it carries its signature inside the sums text, so no detached one is needed.
    std::pair<std::string, std::string> files;  // the kept sums and signature
    std::string line;
  };
  const std::vector<Case> cases = {
      {"disagreeing lines", signed_by_publisher(sums + wrong + "  " + name + "\n"),
       "UNPROVEN: published checksums disagree for " + name},
      {"an unreadable line", signed_by_publisher(digest.substr(2) + "  " + name + "\n"),
       "UNPROVEN: unreadable checksum line for " + name + " in SHA256SUMS"},
      {"signed after the key expired",
       {sums, keys.signed_late},
       "UNPROVEN: signature made after the key expired: " + expired.fingerprint},
      {"signed by a revoked key",
       {sums, keys.signed_revoked},
       "UNPROVEN: signature by a revoked key: " + revoked.fingerprint},
      {"the image's line only before the signed block",
       {sums + signer->clear_sign(*publisher, wrong + "  other.iso\n"), ""},
       "UNPROVEN: SHA256SUMS has no line for " + name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both kept files are replaced for every case, so no case depends on another and nothing needs
    // restoring. The messages still name SHA256SUMS, the name the file was published under, rather
    // than the name of the kept copy.
    write_file(kept, c.files.first);
    write_file(kept_signature, c.files.second);
    const cli_test::KestrumRun run = kestrum({"prove", "1"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, c.line + "\n");
  }
}

// Flips one bit of the byte at `offset` of the file at `path`.
void flip_byte(const std::string& path, std::size_t offset) {
  // The length stays the same, and a second flip at the same offset would restore the file. The
  // range check comes before the change because indexing past the end would be undefined.
  std::string bytes = read_file(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] ^= 0x01;
  write_file(path, bytes);
}

// Sums files as two distributions publish them, made offline with a test
// key: Debian's SHA256SUMS (GNU lines for every image of the folder) with its
// armored detached SHA256SUMS.sign, found beside the image; and Fedora's
// {edition}-CHECKSUM (clear-signed, a comment and a BSD line per image),
// named with --sums. Both are proven again from the kept copies.
TEST_F(ProvenanceTest, RealDistributionFormatsAreCheckedAndProvenAgain) {
  const std::string debian_name = "debian-12.5.0-amd64-netinst.iso";
  const std::string debian = dir / "debian";
  std::filesystem::create_directory(debian);
  write_file(debian + "/" + debian_name, image);
  // The other images' names differ from the wanted one only in the middle, and their lines come
  // first. A match on part of a name could pick a wrong digest.
  const std::string debian_sums = wrong + "  debian-edu-12.5.0-amd64-netinst.iso\n" +
                                  sha256_of("mac") + "  debian-mac-12.5.0-amd64-netinst.iso\n" +
                                  digest + "  " + debian_name + "\n";
  write_file(debian + "/SHA256SUMS", debian_sums);
  write_file(debian + "/SHA256SUMS.sign", signer->detach_sign(*publisher, debian_sums));

  const std::string fedora_name = "Fedora-Workstation-Live-x86_64-39-1.5.iso";
  const std::string fedora_sums_name = "Fedora-Workstation-39-1.5-x86_64-CHECKSUM";
  const std::string fedora = dir / "fedora";
  std::filesystem::create_directory(fedora);
  // Made different from the Debian image so that the two items have different digests and evidence
  // for one cannot prove the other. The added six characters give the 70006 bytes stated in the
  // comment line.
  const std::string fedora_image = image + "fedora";
  write_file(fedora + "/" + fedora_name, fedora_image);
  write_file(
      fedora + "/" + fedora_sums_name,
      signer->clear_sign(*publisher, "# " + fedora_name + ": 70006 bytes\nSHA256 (" + fedora_name +
                                         ") = " + sha256_of(fedora_image) + "\n"));
  add_publisher_key();

  const cli_test::KestrumRun first = kestrum({"ingest", debian + "/" + debian_name});
  ASSERT_EQ(first.status, 0) << first.err;
  const cli_test::KestrumRun second =
      kestrum({"ingest", fedora + "/" + fedora_name, "--sums", fedora + "/" + fedora_sums_name});
  ASSERT_EQ(second.status, 0) << second.err;
  // The proofs below address the items by these ids: 1 is the Debian image and 2 the Fedora one.
  ASSERT_EQ(first.out + second.out, "1\n2\n");
  const std::string signed_by = publisher->user_id + " [" + publisher->fingerprint + "]";
  EXPECT_EQ(origin_lines(kestrum({"show", "1"}).out), "Published Checksum: matched (" + debian +
                                                          "/SHA256SUMS)\nSignature: good, " +
                                                          signed_by + "\n");
  EXPECT_EQ(origin_lines(kestrum({"show", "2"}).out),
            "Published Checksum: matched (" + fedora + "/" + fedora_sums_name +
                ")\nSignature: good, " + signed_by + "\n");

  struct Prove {
    std::string what;
    std::string id;
    int status;
    std::string line;
  };
  // Compares the exit status and the whole output, so 0 goes with PROVEN and 1 with UNPROVEN.
  // `what` is added to the messages because the calls are not in a loop with a trace.
  const auto expect_prove = [this](const Prove& p) {
    const cli_test::KestrumRun run = kestrum({"prove", p.id});
    EXPECT_EQ(run.status, p.status) << p.what << ": " << run.err;
    EXPECT_EQ(run.out, p.line + "\n") << p.what;
  };
  expect_prove({"Debian", "1", 0, "PROVEN: SHA256SUMS, signed by " + signed_by});
  expect_prove({"Fedora", "2", 0, "PROVEN: " + fedora_sums_name + ", signed by " + signed_by});

  // A changed byte of a stored image, or of a kept checksum file, unproves it.
  const std::string stored = root + "/isos/" + debian_name;
  const std::string before = read_file(stored);
  flip_byte(stored, 4096);
  // The "got" digest is worked out from the changed file itself, which shows that the proof hashes
  // the bytes now stored and does not repeat a recorded digest.
  expect_prove({"stored byte changed", "1", 1,
                "UNPROVEN: stored bytes do not match SHA256SUMS: expected " + digest + ", got " +
                    sha256_of(read_file(stored))});
  // Restoring the image brings the proof back, so a failed proof leaves no lasting mark on the
  // item.
  write_file(stored, before);
  expect_prove({"stored byte restored", "1", 0, "PROVEN: SHA256SUMS, signed by " + signed_by});

  const std::string kept_debian = root + "/meta/" + debian_name + ".sha256.sums";
  // Offset 3 lies in the digest on the first line, which belongs to another image. The image's own
  // line is untouched, yet the proof fails because the signature covers the whole file.
  flip_byte(kept_debian, 3);
  expect_prove({"kept GNU file changed", "1", 1, "UNPROVEN: bad signature on SHA256SUMS"});
  const std::string kept_fedora = root + "/meta/" + fedora_name + ".sha256.sums";
  const std::string fedora_kept = read_file(kept_fedora);
  // The search text with its bracket occurs in the signed checksum line, not in the block's
  // header. The offset after it turns "SHA256" into "SIA256", so the block can still be taken
  // apart and only its signature fails.
  flip_byte(kept_fedora, fedora_kept.find("SHA256 (") + 1);
  expect_prove(
      {"kept clear-signed file changed", "2", 1, "UNPROVEN: bad signature on " + fedora_sums_name});
  // Put back so that the missing key is the only thing wrong in the last check. The Debian copy
  // stays changed, which is why that check uses item 2.
  write_file(kept_fedora, fedora_kept);

  // Without the publisher's key in the archive nothing is proven.
  const cli_test::KestrumRun removed = kestrum({"keys", "remove", publisher->fingerprint});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed " + publisher->fingerprint + " " + publisher->user_id + "\n");
  EXPECT_EQ(kestrum({"keys", "list"}).out, "");
  expect_prove({"key removed", "2", 1,
                "UNPROVEN: " + fedora_sums_name +
                    " is signed by a key that is not in the archive's keyring [" +
                    publisher->fingerprint + "]"});
}

TEST_F(ProvenanceTest, LocalIngestsWithoutASignedChecksum) {
  const std::string source = dir / "src";
  std::filesystem::create_directory(source);
  write_file(source + "/plain.iso", image);
  // A text file beside the image that has no line for it. The later ingest without options must
  // still report that no published checksum was found.
  write_file(source + "/notes.txt", wrong + "  other.iso\n");

  // A digest given by hand is checked, but proves nothing later.
  const cli_test::KestrumRun given =
      kestrum({"ingest", source + "/plain.iso", "--sha256", upper(digest)});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_NE(given.err.find("\nPublished checksum matched (given digest), signature: none\n"),
            std::string::npos)
      << given.err;
  EXPECT_EQ(origin_lines(kestrum({"show", "1"}).out),
            "Published Checksum: matched (given digest)\nSignature: none\n");
  // A matching digest given by hand passes the check at ingest, but leaves no signed file from
  // which a later proof could start.
  EXPECT_EQ(kestrum({"prove", "1"}).out,
            "UNPROVEN: the expected digest was given by hand; no signed checksum file was kept\n");

  // Nothing published beside it.
  ASSERT_EQ(kestrum({"ingest", source + "/plain.iso"}).status, 0);
  EXPECT_EQ(origin_lines(kestrum({"show", "2"}).out),
            "Published Checksum: not found\nSignature: none\n");
  const cli_test::KestrumRun unproven = kestrum({"prove", "2"});
  EXPECT_EQ(unproven.status, 1);
  EXPECT_EQ(unproven.out, "UNPROVEN: no published checksum was found when the item was stored\n");

  // An item stored before origins were checked.
  {
    // The row is written straight to the database with no origin set, which has to read as "not
    // checked" and not as "not found". The inner scope ends the use of the database here before
    // the next command opens it from its own process.
    const KestrumDB db(root + "/kestrum.sqlite");
    ItemPayload old("old.iso", root + "/isos/old.iso", "direct", 1);
    db.add_item(old);
  }
  EXPECT_EQ(origin_lines(kestrum({"show", "3"}).out), "Published Checksum: not checked\n");
  EXPECT_EQ(kestrum({"prove", "3"}).out,
            "UNPROVEN: the published checksum was not checked when the item was stored\n");
  // An id that does not exist is an error on the error stream, not an UNPROVEN line, although the
  // exit status is 1 in both cases.
  const cli_test::KestrumRun missing = kestrum({"prove", "4"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kestrum: Kestrum item not found: 4\n");
}

TEST_F(ProvenanceTest, ALocalImageThePublisherContradictsIsRefusedAndTheSourceKept) {
  const std::string source = dir / "src";
  std::filesystem::create_directory(source);
  write_file(source + "/plain.iso", image);
  write_file(source + "/other.txt", wrong + "  other.iso\n");
  struct Case {
    std::string what;
    std::string sums;  // SHA256SUMS beside the image; "" for none
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  // A checksum file named with --sums has to be usable: a missing line or file is an error there,
  // whereas a download with nothing usable published is stored as "not found".
  const std::vector<Case> cases = {
      {"wrong digest beside it",
       wrong + "  plain.iso\n",
       {},
       1,
       "Published checksum does not match: expected " + wrong + ", got " + digest},
      {"named file without the image's line",
       "",
       {"--sums", source + "/other.txt"},
       1,
       "No line for plain.iso in other.txt"},
      {"named file missing",
       "",
       {"--sums", source + "/absent"},
       1,
       "Cannot read " + source + "/absent: No such file or directory: " + source + "/absent"},
      {"named file a FIFO, refused without waiting on it",
       "",
       {"--sums", source + "/fifo"},
       1,
       "Cannot read " + source + "/fifo: Not a regular file: " + source + "/fifo"},
  };
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // here does. A plain open would leave the run hanging instead of giving the expected refusal.
  ASSERT_EQ(::mkfifo((source + "/fifo").c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the file of the case before, so that a named file is not judged together with a
    // leftover one. Removing a file that is not there is no error, which covers the cases that
    // wrote none.
    std::filesystem::remove(source + "/SHA256SUMS");
    if (!c.sums.empty())
      write_file(source + "/SHA256SUMS", c.sums);
    std::vector<std::string> args = {"ingest", source + "/plain.iso"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const cli_test::KestrumRun run = kestrum(args);
    EXPECT_EQ(run.status, c.status);
    // Unlike the downloads, no newline is required before "kestrum: ", so the refusal may be the
    // only line printed.
    EXPECT_TRUE(run.err.ends_with("kestrum: " + c.message + "\n")) << run.err;
    expect_nothing_stored();
    // The refusal has to clear away the archive's own copy only. The user's file must still be
    // there with the same bytes, which also lets the next case ingest it again.
    EXPECT_EQ(read_file(source + "/plain.iso"), image) << "the user's own file was touched";
  }

  // Option mistakes are usage errors, found before anything is read.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ingest", source + "/plain.iso", "--sha256", "abc"},
        {"ingest", source + "/plain.iso", "--sums", "a", "--sha256", digest},
        {"list", "--sums", "a"},
        {"keys"},
        {"keys", "add"},
        {"keys", "drop", "x"},
        {"prove", "one"}}) {
    // Status 2 sets a mistyped command apart from a refused image or a failed proof, which give 1.
    // The list covers a digest that is too short, two options that exclude each other, an option
    // on a command that does not take it, missing or unknown subcommands, and an id that is not a
    // number.
    EXPECT_EQ(kestrum(args).status, 2) << args.back();
  }
}

}  // namespace
}  // namespace kestrum
