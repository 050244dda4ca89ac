// Watches of publishers' release folders, end to end through the built
// `kestrum` against a loopback mirror whose checksum files are signed with
// keys made for the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "index/kestrum_db.h"
#include "index/media_table.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/release_mirror.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"
#include "tests/support/test_signer.h"

namespace kestrum {
namespace {

using quillfen_test::ReleaseMirror;
using quillfen_test::TempDir;
using quillfen_test::TestKey;

using quillfen_test::sha256_of;

// The standard fixes the output of mt19937 for a given seed, so a seed stands for the same image
// on every run and platform. Tests use different seeds to get images with different digests.
std::string image_bytes(unsigned seed, std::size_t size = 70000) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random() & 0xff);
  return bytes;
}

using quillfen_test::lines_of;

// How a release's checksum file is signed.
enum class Signing { publisher, stranger, none, tampered };

// Each test gets its own archive, scratch folder and mirror. The archive knows the publisher's key
// and not the stranger's, which is what separates the Signing cases.
class WatchTest : public quillfen_test::WithTestKeys<::testing::Test> {
 protected:
  // The scratch folder must exist before the first run, which is handed its path. The checks are
  // EXPECT because googletest's ASSERT macros return from the function, which a constructor does
  // not allow.
  WatchTest() {
    std::filesystem::create_directory(dir / "scratch");
    EXPECT_EQ(kestrum({"init"}).status, 0);
    const cli_test::KestrumRun added = kestrum({"keys", "add", publisher->public_key_path});
    EXPECT_EQ(added.status, 0) << added.err;
  }

  // The root goes in front of the command, so callers pass only the command and its options. The
  // exit status is left to the caller, since many tests expect a failure.
  cli_test::KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    const cli_test::KestrumRun run = cli_test::run_kestrum(args, dir / "scratch", dir.path());
    EXPECT_EQ(run.signal, 0);
    return run;
  }

  // Puts the images into `folder` with a SHA256SUMS beside them, and its
  // detached signature as `signing` says.
  void publish(const std::string& folder, const std::map<std::string, std::string>& images,
               Signing signing = Signing::publisher) {
    std::string sums;
    for (const auto& [name, bytes] : images) {
      mirror.put(folder + name, bytes);
      // One line per image: digest, two spaces, name. The signature covers exactly this text, so
      // any change to the format has to happen before signing.
      sums += sha256_of(bytes) + "  " + name + "\n";
    }
    mirror.put(folder + "SHA256SUMS", sums);
    // With Signing::none nothing is stored, and a signature already in the folder stays there. The
    // tampered case is a real signature by the publisher, but over the text with one more newline
    // than the mirror serves, so the key is known and the check of the content fails.
    if (signing == Signing::publisher)
      mirror.put(folder + "SHA256SUMS.gpg", signer->detach_sign(*publisher, sums));
    else if (signing == Signing::stranger)
      mirror.put(folder + "SHA256SUMS.gpg", signer->detach_sign(*stranger, sums));
    else if (signing == Signing::tampered)
      mirror.put(folder + "SHA256SUMS.gpg", signer->detach_sign(*publisher, sums + "\n"));
  }

  // Compares the exit status and returns standard output only; standard error shows up just in the
  // failure message. A test that needs to read it calls kestrum() itself.
  std::vector<std::string> check(std::vector<std::string> more, int status) {
    more.insert(more.begin(), {"watch", "check"});
    const cli_test::KestrumRun run = kestrum(more);
    EXPECT_EQ(run.status, status) << run.out << run.err;
    return lines_of(run.out);
  }

  // The ids and names of the listed items, by id.
  std::map<std::int64_t, std::string> items() {
    std::map<std::int64_t, std::string> found;
    // The database is opened anew on each call, so the result shows what the last finished run of
    // the program wrote.
    for (const ListRow& row : KestrumDB(root + "/kestrum.sqlite").list_items())
      found[row.id] = row.name;
    return found;
  }

  TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  std::string root = dir / "archive";
  ReleaseMirror mirror;
};

TEST_F(WatchTest, ACurrentFolderWhoseContentMovesIsFetchedProvenAndRotated) {
  const std::string old_name = "debian-12.8.0-amd64-netinst.iso";
  const std::string new_name = "debian-12.9.0-amd64-netinst.iso";
  publish("/debian/current/", {{old_name, image_bytes(1)}});
  const std::string folder = mirror.url("/debian/current/");

  const cli_test::KestrumRun added = kestrum({"watch", "add", folder, "--keep", "1"});
  ASSERT_EQ(added.status, 0) << added.err;
  // The output of a successful add is the id of the watch alone, which other tests read back to
  // address it.
  EXPECT_EQ(added.out, "1\n");
  const std::vector<std::string> listed = lines_of(kestrum({"watch", "list"}).out);
  ASSERT_EQ(listed.size(), 1U);
  // A watch already has a check time right after it is added. The time itself varies, so only the
  // text before it is compared.
  EXPECT_TRUE(listed[0].starts_with("1  " + folder + "  keep 1  last checked ")) << listed[0];

  // Without --fetch a check only reports. Nothing enters the archive, so the next check lists the
  // same image as NEW again.
  EXPECT_EQ(check({}, 0), std::vector<std::string>{"NEW " + old_name + ": " + folder + old_name});
  EXPECT_EQ(check({"--fetch"}, 0),
            (std::vector<std::string>{"NEW " + old_name + ": " + folder + old_name,
                                      "Fetched " + old_name + ": item 1"}));
  EXPECT_EQ(check({}, 0), std::vector<std::string>{"CURRENT " + old_name + ": item 1"});
  const std::string shown = kestrum({"show", "1"}).out;
  EXPECT_NE(shown.find("\nWatched: " + folder + " (last checked "), std::string::npos) << shown;

  // The release moves on: the folder now holds the next one only.
  mirror.remove("/debian/current/");
  publish("/debian/current/", {{new_name, image_bytes(2)}});
  // GONE says that the folder no longer lists the image; it does not remove anything. The removal
  // comes from --keep 1, and only after the new image is in as item 2.
  EXPECT_EQ(check({"--fetch"}, 0),
            (std::vector<std::string>{
                "NEW " + new_name + ": " + folder + new_name, "GONE " + old_name + ": item 1",
                "Fetched " + new_name + ": item 2", "Removed " + old_name + ": item 1"}));
  EXPECT_EQ(items(), (std::map<std::int64_t, std::string>{{2, new_name}}));
  // The proof is made after the fetch from the checksum file's signature, so it must name the
  // publisher whose key the constructor added.
  const cli_test::KestrumRun proven = kestrum({"prove", "2"});
  EXPECT_EQ(proven.status, 0) << proven.out << proven.err;
  EXPECT_TRUE(proven.out.starts_with("PROVEN: SHA256SUMS, signed by " + publisher->user_id))
      << proven.out;
}

// The watch starts from the address of one image in a version folder. Later releases appear in
// sibling folders, found through the listing of /debian-cd/, their common parent.
TEST_F(WatchTest, VersionedSiblingsAreFoundAndKeepOneSparesTheItemOnAMedium) {
  const auto name = [](const std::string& version) {
    return "debian-" + version + "-amd64-netinst.iso";
  };
  const auto folder = [](const std::string& version) {
    return "/debian-cd/" + version + "/amd64/iso-cd/";
  };
  // The arm64 image is listed in the same signed file but has another name shape, so it must not
  // turn up in any check below.
  publish(folder("12.8.0"), {{name("12.8.0"), image_bytes(1)}, {"debian-12.8.0-arm64.iso", "x"}});
  // Entries a listing holds beside the release folders, none of them one.
  mirror.add_to_index("/debian-cd/",
                      "<a href=\"../\">Up</a> <a href=\"/\">Top</a>\n"
                      "<a href=\"?C=S;O=A\">Size</a> <a href=\"13.0.0/?C=M\">sorted</a>\n"
                      "<a href=\"http://elsewhere.invalid/99.0.0/\">far</a>\n"
                      "<A HREF='12.&#56;.0/'>escaped duplicate</A>\n");
  const std::string image_url = mirror.url(folder("12.8.0") + name("12.8.0"));
  ASSERT_EQ(kestrum({"watch", "add", image_url, "--keep=1"}).out, "1\n");
  // A single NEW line also shows that the extra links led nowhere: the parent, query and
  // other-host links are no releases, and 12.&#56;.0 is 12.8.0 again, since &#56; is the character
  // 8.
  EXPECT_EQ(check({"--fetch"}, 0),
            (std::vector<std::string>{"NEW " + name("12.8.0") + ": " + image_url,
                                      "Fetched " + name("12.8.0") + ": item 1"}));

  // Item 1 is on a registered stick.
  const KestrumDB db(root + "/kestrum.sqlite");
  MediumRecord stick;
  stick.name = "stick";
  stick.uuid = "0000-STICK";
  stick.fs_type = "vfat";
  stick.added_at = stick.seen_at = "2026-01-01 00:00:00";
  // The medium has to be added first, because the placement below refers to it by the id returned
  // here.
  stick.id = add_medium(db, stick);
  record_placement(db, PlacementRecord{stick.id, 1, "isos/" + name("12.8.0"), stick.added_at,
                                       stick.added_at, "OK", ""});

  publish(folder("12.9.0"), {{name("12.9.0"), image_bytes(2)}});
  const std::string url_9 = mirror.url(folder("12.9.0") + name("12.9.0"));
  // With two items and one to keep, item 1 is surplus. Its placement on the stick overrides the
  // limit, so it is reported as Kept and stays.
  EXPECT_EQ(check({"--fetch"}, 0),
            (std::vector<std::string>{"CURRENT " + name("12.8.0") + ": item 1",
                                      "NEW " + name("12.9.0") + ": " + url_9,
                                      "Fetched " + name("12.9.0") + ": item 2",
                                      "Kept " + name("12.8.0") + ": it is on stick"}));
  // 12.10.0 is newer than 12.9.0: the numbers are compared, not the text.
  publish(folder("12.10.0"), {{name("12.10.0"), image_bytes(3)}});
  const std::string url_10 = mirror.url(folder("12.10.0") + name("12.10.0"));
  // Now items 1 and 2 are both surplus beside the newest, item 3. Only item 2 goes, as it has no
  // placement on a medium.
  EXPECT_EQ(check({"--fetch"}, 0),
            (std::vector<std::string>{
                "CURRENT " + name("12.8.0") + ": item 1", "CURRENT " + name("12.9.0") + ": item 2",
                "NEW " + name("12.10.0") + ": " + url_10, "Fetched " + name("12.10.0") + ": item 3",
                "Kept " + name("12.8.0") + ": it is on stick",
                "Removed " + name("12.9.0") + ": item 2"}));
  EXPECT_EQ(items(),
            (std::map<std::int64_t, std::string>{{1, name("12.8.0")}, {3, name("12.10.0")}}));

  // Nothing changed: every request is answered 304, with no body to read.
  mirror.clear_log();
  // The removed 12.9.0 is older than what the watch holds: not offered again.
  EXPECT_EQ(check({}, 0), (std::vector<std::string>{"CURRENT " + name("12.8.0") + ": item 1",
                                                    "CURRENT " + name("12.10.0") + ": item 3"}));
  const std::vector<ReleaseMirror::Request> requests = mirror.requests();
  std::vector<std::string> paths;
  for (const ReleaseMirror::Request& request : requests) {
    paths.push_back(request.path);
    EXPECT_EQ(request.status, 304) << request.path;
    EXPECT_FALSE(request.if_none_match.empty()) << request.path;
  }
  // The order of the requests is not part of the promise, so both lists are sorted. Comparing
  // whole lists still catches a path asked for twice or one too many.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected = {"/debian-cd/"};
  // The parent listing plus two files for each of three folders makes seven requests. 12.9.0 is
  // among them although its item was removed, because its folder is still published; no image is
  // asked for.
  for (const std::string version : {"12.8.0", "12.9.0", "12.10.0"}) {
    expected.push_back(folder(version) + "SHA256SUMS");
    expected.push_back(folder(version) + "SHA256SUMS.gpg");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
}

TEST_F(WatchTest, ARepeatCheckSendsOneValidatorAndAsksNoMoreForAMissingSignature) {
  // Without any key in the archive an unsigned checksum file is accepted. With the publisher's key
  // in place the checks below would end in UNSIGNED and status 1.
  ASSERT_EQ(kestrum({"keys", "remove", publisher->fingerprint}).status, 0);
  const std::string folder = "/tool/current/";
  publish(folder, {{"tool-1.0.iso", image_bytes(4)}}, Signing::none);
  ASSERT_EQ(kestrum({"watch", "add", mirror.url(folder)}).status, 0);
  const std::vector<std::string> listed = {"NEW tool-1.0.iso: " + mirror.url(folder) +
                                           "tool-1.0.iso"};
  EXPECT_EQ(check({}, 0), listed);

  // Unchanged: the checksum file is asked for with its tag alone, and the
  // signatures it had none of are not asked for again.
  mirror.clear_log();
  EXPECT_EQ(check({}, 0), listed);
  const std::vector<ReleaseMirror::Request> repeat = mirror.requests();
  // One request in all: neither a signature nor an image is asked for. The size is asserted first
  // because the lines below index into the list.
  ASSERT_EQ(repeat.size(), 1U);
  EXPECT_EQ(repeat[0].path, folder + "SHA256SUMS");
  EXPECT_EQ(repeat[0].status, 304);
  EXPECT_FALSE(repeat[0].if_none_match.empty());
  EXPECT_EQ(repeat[0].if_modified_since, "");

  // A checksum file that changes is looked at for a signature again.
  publish(folder, {{"tool-1.1.iso", image_bytes(5)}}, Signing::publisher);
  mirror.clear_log();
  // The file's content has changed, so the earlier finding that it had no signature no longer
  // holds. Only the request matters here, and the listed lines are ignored.
  check({}, 0);
  bool signature_asked = false;
  for (const ReleaseMirror::Request& request : mirror.requests())
    signature_asked = signature_asked || request.path == folder + "SHA256SUMS.gpg";
  EXPECT_TRUE(signature_asked);
}

TEST_F(WatchTest, AFileReplacedUnderTheSameNameIsChangedAndNeverReplaced) {
  const std::string name = "rescue-2.1.iso";
  const std::string first = image_bytes(1);
  publish("/rescue/", {{name, first}});
  ASSERT_EQ(kestrum({"watch", "add", mirror.url("/rescue/")}).out, "1\n");
  check({"--fetch"}, 0);
  // Same name, other bytes, and a valid signature over the new digest. Even so, the stored item
  // must win.
  const std::string second = image_bytes(2);
  publish("/rescue/", {{name, second}});  // re-signed by the publisher
  const std::vector<std::string> changed = {"CHANGED " + name + ": published " + sha256_of(second) +
                                            ", item 1 holds " + sha256_of(first)};
  EXPECT_EQ(check({}, 1), changed);
  // Asking to fetch changes nothing: the line and status 1 stay the same, and the checks below
  // find one item with its first digest.
  EXPECT_EQ(check({"--fetch"}, 1), changed);
  EXPECT_EQ(items(), (std::map<std::int64_t, std::string>{{1, name}}));
  EXPECT_EQ(KestrumDB(root + "/kestrum.sqlite").get_item(1)->sha256, sha256_of(first));
}

// Each case has a watch of its own that starts from a properly signed 1.0, so adding it succeeds
// and only the later 1.1 can cause the failure.
TEST_F(WatchTest, ANewReleaseWhoseSignatureDoesNotCountStopsTheWatch) {
  struct Case {
    Signing signing;
    std::string line;  // {url} stands for the new release's checksum file
  };
  const std::vector<Case> cases = {
      {Signing::none, "UNSIGNED {url}"},
      {Signing::stranger, "UNSIGNED {url}: signed by unknown key [" + stranger->fingerprint + "]"},
      {Signing::tampered, "Bad signature on SHA256SUMS"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string base = "/case" + std::to_string(i) + "/";
    publish(base + "1.0/", {{"tool-1.0.iso", image_bytes(1)}});
    const cli_test::KestrumRun added = kestrum({"watch", "add", mirror.url(base + "1.0/")});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string id = lines_of(added.out).at(0);
    publish(base + "1.1/", {{"tool-1.1.iso", image_bytes(2)}}, cases[i].signing);
    std::string line = cases[i].line;
    // The tampered line has no {url}, and replacing at npos would throw, hence the test. The 5 is
    // the length of the placeholder.
    if (line.find("{url}") != std::string::npos)
      line.replace(line.find("{url}"), 5, mirror.url(base + "1.1/SHA256SUMS"));
    mirror.clear_log();
    // The one line is all there is: even the well-signed 1.0 is not offered as NEW once 1.1 fails.
    EXPECT_EQ(check({id, "--fetch"}, 1), std::vector<std::string>{line}) << i;
    for (const ReleaseMirror::Request& request : mirror.requests())
      EXPECT_FALSE(request.path.ends_with(".iso")) << "fetched " << request.path;
  }
  EXPECT_TRUE(items().empty());
  // An archive without keys of its own cannot judge a signature: it takes
  // the file, as a download does.
  ASSERT_EQ(kestrum({"keys", "remove", publisher->fingerprint}).status, 0);
  // Watch ids start at 1 and the cases at 0, so watch 2 is /case1/, whose 1.1 is signed by the
  // stranger.
  EXPECT_EQ(check({"2"}, 0), (std::vector<std::string>{
                                 "NEW tool-1.0.iso: " + mirror.url("/case1/1.0/tool-1.0.iso"),
                                 "NEW tool-1.1.iso: " + mirror.url("/case1/1.1/tool-1.1.iso")}));
}

TEST_F(WatchTest, AnInterruptedFetchRemovesNothingAndResumesNextTime) {
  publish("/live/current/", {{"live-1.0.iso", image_bytes(1)}});
  ASSERT_EQ(kestrum({"watch", "add", mirror.url("/live/current/"), "--keep", "1"}).status, 0);
  check({"--fetch"}, 0);
  mirror.remove("/live/current/");
  const std::string bytes = image_bytes(2, 400000);
  publish("/live/current/", {{"live-2.0.iso", bytes}});
  // The connection breaks after 150000 of 400000 bytes, and only for the next request, so the
  // second run can finish the image.
  mirror.cut_next("/live/current/live-2.0.iso", 150000);

  // The lines are NEW, GONE and Failed, with no Removed: despite --keep 1 the old item stays until
  // its successor is stored.
  const std::vector<std::string> broken = check({"--fetch"}, 1);
  ASSERT_EQ(broken.size(), 3U);
  EXPECT_EQ(broken[1], "GONE live-1.0.iso: item 1");
  EXPECT_TRUE(broken[2].starts_with("Failed live-2.0.iso: Download failed")) << broken[2];
  EXPECT_EQ(items(), (std::map<std::int64_t, std::string>{{1, "live-1.0.iso"}}));

  mirror.clear_log();
  const cli_test::KestrumRun resumed = kestrum({"watch", "check", "--fetch"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Resuming download at "), std::string::npos) << resumed.err;
  EXPECT_EQ(
      lines_of(resumed.out),
      (std::vector<std::string>{"NEW live-2.0.iso: " + mirror.url("/live/current/live-2.0.iso"),
                                "GONE live-1.0.iso: item 1", "Fetched live-2.0.iso: item 2",
                                "Removed live-1.0.iso: item 1"}));
  // A request with a Range header proves the resume on the mirror's side, beyond the message on
  // standard error.
  bool ranged = false;
  for (const ReleaseMirror::Request& request : mirror.requests())
    ranged = ranged || (request.path == "/live/current/live-2.0.iso" && !request.range.empty());
  EXPECT_TRUE(ranged) << "the image was fetched again from its start";
  // The digest covers the whole image, so a gap or overlap where the two downloads join would show
  // here.
  EXPECT_EQ(KestrumDB(root + "/kestrum.sqlite").get_item(2)->sha256, sha256_of(bytes));
}

TEST_F(WatchTest, PerImageChecksumFilesAreFollowedThroughTheFolderListing) {
  // One "{image}.sha256" beside each image, with its signature, and a
  // release folder's worth of other files.
  const auto publish_one = [this](const std::string& name, const std::string& bytes) {
    // Each checksum file names a single image, so no file lists the folder's content; a new
    // release can only be found through the folder's listing.
    const std::string sums = sha256_of(bytes) + "  " + name + "\n";
    mirror.put("/tool/current/" + name, bytes);
    mirror.put("/tool/current/" + name + ".sha256", sums);
    mirror.put("/tool/current/" + name + ".sha256.asc", signer->detach_sign(*publisher, sums));
  };
  publish_one("tool-1.0-x86_64.iso", image_bytes(1));
  mirror.put("/tool/current/README", "read me");
  const std::string url = mirror.url("/tool/current/tool-1.0-x86_64.iso");
  ASSERT_EQ(kestrum({"watch", "add", url}).out, "1\n");
  EXPECT_EQ(check({"--fetch"}, 0),
            (std::vector<std::string>{"NEW tool-1.0-x86_64.iso: " + url,
                                      "Fetched tool-1.0-x86_64.iso: item 1"}));
  // The path is the common start of the image, its .sha256 and its .asc, which all have to go for
  // the item to become GONE.
  mirror.remove("/tool/current/tool-1.0");
  publish_one("tool-1.1-x86_64.iso", image_bytes(2));
  // The version in the name may change but the rest must match: x86_64 is followed from 1.0 to
  // 1.1, and aarch64 is not.
  publish_one("tool-1.1-aarch64.iso", image_bytes(3));  // another shape: not followed
  EXPECT_EQ(check({}, 0),
            (std::vector<std::string>{
                "NEW tool-1.1-x86_64.iso: " + mirror.url("/tool/current/tool-1.1-x86_64.iso"),
                "GONE tool-1.0-x86_64.iso: item 1"}));
}

TEST_F(WatchTest, RefusedWatchesAndCommandLines) {
  mirror.put("/empty/readme.txt", "nothing here");
  const cli_test::KestrumRun none = kestrum({"watch", "add", mirror.url("/empty/")});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "kestrum: No checksum file in " + mirror.url("/empty/") + "\n");
  const cli_test::KestrumRun scheme = kestrum({"watch", "add", "file:///srv/"});
  EXPECT_EQ(scheme.err, "kestrum: Unsupported URL scheme: file\n");
  // Neither refused add may leave a watch behind.
  EXPECT_EQ(kestrum({"watch", "list"}).out, "");

  // Malformed command lines end with status 2: a limit or id of zero, an id that is no number, and
  // a missing subcommand.
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"watch", "add", mirror.url("/empty/"), "--keep", "0"},
        {"watch", "remove", "x"},
        {"watch", "check", "0"},
        {"watch"}}) {
    const cli_test::KestrumRun run = kestrum(usage);
    EXPECT_EQ(run.status, 2) << usage.back() << run.err;
  }
  // These ids are well formed but belong to no watch, which is a failure with status 1 and not a
  // usage error.
  for (const std::vector<std::string>& unknown :
       {std::vector<std::string>{"watch", "remove", "9"}, {"watch", "check", "9"}}) {
    const cli_test::KestrumRun run = kestrum(unknown);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kestrum: No watch with id 9\n");
  }

  publish("/rescue/", {{"rescue-1.iso", image_bytes(1)}});
  ASSERT_EQ(kestrum({"watch", "add", mirror.url("/rescue/")}).out, "1\n");
  mirror.remove("/rescue/");
  // A folder that disappears after the add makes the check fail, but the watch itself stays, so it
  // can still be removed by its id below.
  EXPECT_EQ(check({}, 1),
            std::vector<std::string>{"Failed " + mirror.url("/rescue/") + ": No checksum file in " +
                                     mirror.url("/rescue/")});
  EXPECT_EQ(kestrum({"watch", "remove", "1"}).out, "Removed watch 1\n");
  EXPECT_EQ(kestrum({"watch", "list"}).out, "");
}

}  // namespace
}  // namespace kestrum
