/*
 * Runs the built `kestrum` program as a child process and checks its exit status, standard output
 * and standard error, along with the folders, log and index it leaves on disk. The fixture gives
 * each test a private HOME and scratch folder, and its helpers pass argument lists through one
 * runner that also rejects a run ended by a signal. Status 0 means success, 1 an operation that
 * failed, and 2 a command line that was refused. Some tests open the index directly to compare
 * what was printed with what was recorded. The download tests extend the same fixture with a
 * loopback HTTP server, which has to be running before the command is.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "archive/rules.h"
#include "archive/sha256.h"
#include "engine/detail_text/item_details.h"
#include "engine/engine_calls.h"
#include "index/kestrum_db.h"

#include "tests/cli/kestrum_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace kestrum {
namespace {

using quillfen_test::read_file;
using quillfen_test::TempDir;
using quillfen_test::write_file;

// A path that cannot be read by stat counts as not a directory, so a missing path gives false
// rather than an error. A symbolic link is judged by its target.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// access() follows symbolic links, so a dangling link counts as absent. A relative path is looked
// up from the working folder of the test process itself.
bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

using quillfen_test::lines_of;

using quillfen_test::sha256_of;

using Outcome = cli_test::KestrumRun;

// Runs the built `kestrum` with `args`, HOME pointing at `home` and the rest of
// this process's environment, and collects what it printed and its status.
Outcome run_kestrum_binary(const std::vector<std::string>& args, const std::string& home,
                           const std::string& scratch) {
  // The runner takes the scratch folder before the home folder, the reverse of this function's own
  // parameters. Both are plain strings, so swapping them would still compile.
  const Outcome outcome = cli_test::run_kestrum(args, scratch, home);
  // An EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in
  // a function that returns one. The outcome is handed back even when this check fails.
  EXPECT_EQ(outcome.signal, 0) << "kestrum did not exit normally";
  return outcome;
}

// Shared ground for the command tests: a temporary folder holding a home, a scratch folder and
// whatever images a test makes. gtest builds a new fixture object for each test, so one test's
// archive does not carry over into another.
class KestrumCommandTest : public ::testing::Test {
 protected:
  // Makes home and scratch but leaves the default archive root uncreated, because several tests
  // assert that root() does not exist after a command was refused or was given another root.
  KestrumCommandTest() {
    std::filesystem::create_directory(_dir / "home");
    std::filesystem::create_directory(_dir / "scratch");
  }

  std::string home() const { return _dir / "home"; }
  // Where `kestrum` puts its archive when no --root is given, derived from HOME. It has to match
  // the program's own default, which the init test pins through the printed path.
  std::string root() const { return home() + "/Quillfen"; }

  Outcome kestrum(const std::vector<std::string>& args) {
    return run_kestrum_binary(args, home(), _dir / "scratch");
  }

  // Runs `kestrum` with `args` from the working folder `folder`.
  Outcome kestrum_in(const std::string& folder, const std::vector<std::string>& args) {
    // HOME stays the fixture's, so only the meaning of relative paths changes with `folder`.
    const Outcome outcome = cli_test::run_kestrum(args, _dir / "scratch", home(), folder);
    EXPECT_EQ(outcome.signal, 0) << "kestrum did not exit normally";
    return outcome;
  }

  // Runs a command that must succeed and returns its standard output.
  std::string succeed(const std::vector<std::string>& args) {
    // A nonzero status is recorded as a failure with the program's error text, but the test goes
    // on and the output is still returned for the caller's own comparison.
    const Outcome outcome = kestrum(args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
  }

  // An image file with its bytes, outside the archive.
  std::string make_image(const std::string& name, const std::string& bytes) {
    // The file lands directly in the temporary folder, so images made by one test are neighbours.
    // A second call with the same name addresses the same path.
    const std::string path = _dir / name;
    write_file(path, bytes);
    return path;
  }

  TempDir _dir;
};

TEST_F(KestrumCommandTest, InitCreatesTheDefaultArchiveUnderHome) {
  const Outcome outcome = kestrum({"init"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The path and one line end are the whole of standard output, so a script can capture the root
  // from it.
  EXPECT_EQ(outcome.out, root() + "\n");
  EXPECT_EQ(outcome.err, "");
  for (const char* folder : {"isos", "shards", "meta", "logs", "tmp"}) {
    EXPECT_TRUE(is_directory(root() + "/" + folder)) << folder;
  }
  EXPECT_TRUE(exists(root() + "/kestrum.sqlite"));
  // Opening logs nothing: only the operations do.
  EXPECT_EQ(read_file(root() + "/logs/kestrum.log"), "");
}

TEST_F(KestrumCommandTest, RootTextsAreExpandedAndNormalised) {
  struct Case {
    std::string root_text;
    std::string root;
  };
  // In turn: "~" is replaced by HOME, a trailing slash is dropped, and both a doubled slash and a
  // closing "/." are collapsed. The second root is itself named isos, so its layout folder is
  // home/isos/isos.
  const std::vector<Case> cases = {
      {"~/x", home() + "/x"},
      {"~/isos/", home() + "/isos"},
      {_dir / "plain//archive/.", _dir / "plain/archive"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = kestrum({"--root", c.root_text, "init"});
    EXPECT_EQ(outcome.status, 0) << c.root_text << ": " << outcome.err;
    EXPECT_EQ(outcome.out, c.root + "\n") << c.root_text;
    EXPECT_TRUE(is_directory(c.root + "/isos")) << c.root_text;
  }
  EXPECT_FALSE(exists(root())) << "the default root was used";
}

TEST_F(KestrumCommandTest, AnUnknownUserInTheRootFails) {
  const Outcome outcome = kestrum({"--root", "~no-such-user-quillfen/a", "init"});
  EXPECT_EQ(outcome.status, 1);
  // The message names just the "~user" part, without the "/a" after it. The status is 1, not 2:
  // the command line is well formed and it is the lookup that fails.
  EXPECT_EQ(outcome.err, "kestrum: No home directory for ~no-such-user-quillfen\n");
  EXPECT_EQ(outcome.out, "");
}

TEST_F(KestrumCommandTest, IngestListShowVerifyAndRebuildAnImage) {
  // These bytes are not a real disc image, which is why `show` later reports an unknown system and
  // no boot entry. Ingest goes by the .iso name and accepts them.
  const std::string bytes = "ISO image bytes \x01\x02\x03 for the command line";
  const std::string image = make_image("My Distro.iso", bytes);

  // ingest prints the new id and logs its steps to stderr and the log file.
  const Outcome ingest = kestrum({"ingest", image, "--split-mb", " 2_000 "});
  // The split size is given with spaces around it and an underscore between digits, and must still
  // be read as 2000. The image is far smaller than that, so it is stored whole, as "direct".
  ASSERT_EQ(ingest.status, 0) << ingest.err;
  EXPECT_EQ(ingest.out, "1\n");
  // The space in "My Distro.iso" has become an underscore in the stored name. The size is
  // formatted with the program's own human_bytes, so this test does not fix that format.
  const std::vector<std::string> logged = {
      "Ingesting My_Distro.iso (" + human_bytes(static_cast<std::int64_t>(bytes.size())) + ")",
      "Stored My_Distro.iso as direct"};
  EXPECT_EQ(lines_of(ingest.err), logged);
  const std::vector<std::string> log_lines = lines_of(read_file(root() + "/logs/kestrum.log"));
  ASSERT_EQ(log_lines.size(), logged.size());
  // A stamp such as "[2024-01-02 03:04:05] " is 22 characters: two brackets, ten for the date, a
  // space, eight for the time and a closing space. The offsets of 22 below rest on this.
  const std::regex stamp(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  for (std::size_t i = 0; i < logged.size(); ++i) {
    // Guards the substr calls: a line of 22 characters or fewer would hold a stamp and no message,
    // and substr(22) throws on a line shorter than that.
    ASSERT_GT(log_lines[i].size(), 22u);
    EXPECT_TRUE(std::regex_match(log_lines[i].substr(0, 22), stamp)) << log_lines[i];
    EXPECT_EQ(log_lines[i].substr(22), logged[i]);
  }

  const KestrumDB db(root() + "/kestrum.sqlite");
  const std::optional<ItemRow> item = db.get_item(1);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->sha256, sha256_of(bytes));

  // list: the headings, then one tab-separated row per item.
  const std::vector<ListRow> rows = db.list_items();
  ASSERT_EQ(rows.size(), 1u);
  const std::array<std::string, 8> cells = list_cells(rows[0]);
  std::string expected_list = "ID\tName\tMode\tCategory\tSize\tSHA256\tStored Path\tUpdated\n";
  // Eight cells give seven tabs and one line end: the last cell, at index 7, is the one for which
  // i + 1 is not below the size.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    expected_list += cells[i] + (i + 1 < cells.size() ? "\t" : "\n");
  }
  EXPECT_EQ(succeed({"list"}), expected_list);
  EXPECT_EQ(cells[1], "My_Distro.iso");
  // The list shows the first 24 of the 64 hex digits. The full digest is checked against the index
  // above.
  EXPECT_EQ(cells[5], sha256_of(bytes).substr(0, 24));

  // show: the detail text, the item's state lines, what was found about the
  // image's origin (no published checksum beside it), its writes to drives
  // and a final line end.
  const std::string shown = succeed({"show", "1"});
  // The first half is computed with the program's own item_detail_text, so this comparison pins
  // down just the lines added after it. The starts_with check that follows anchors the beginning
  // to literal text.
  EXPECT_EQ(shown, item_detail_text(*item, db.get_parts(1)) +
                       "\nLast Verified: never\nVolume Label: (none)"
                       "\nPublished Checksum: not found\nSignature: none\nLast Written: never\nOn "
                       "Media: none\nLast Started: never\nSystem: unknown (not an ISO 9660 or UDF "
                       "image)\nStarts: no El "
                       "Torito boot entry; not from a stick (no partition table)\n");
  EXPECT_TRUE(shown.starts_with("Name: My_Distro.iso\nMode: direct\n")) << shown;

  // verify passes, then fails once a stored byte changes.
  EXPECT_EQ(succeed({"verify", "1"}), "PASS " + sha256_of(bytes) + "\n");
  std::string damaged = bytes;
  // Index 3 is the space after "ISO", so flipping 0x20 turns it into a zero byte. The length is
  // unchanged, which leaves the digest as the sign of damage.
  damaged[3] ^= 0x20;
  write_file(item->stored_path, damaged);
  const Outcome failed = kestrum({"verify", "1"});
  EXPECT_EQ(failed.status, 1);
  // The digest printed with FAIL is that of the bytes found on disk, not the recorded one. The
  // verdict goes to standard output although the status is 1.
  EXPECT_EQ(failed.out, "FAIL " + sha256_of(damaged) + "\n");
  // The good bytes go back before `rebuild`, whose copy is compared with the original content
  // below.
  write_file(item->stored_path, bytes);

  // rebuild prints the path of a copy with the same bytes.
  const std::string out_dir = _dir / "out/nested";
  // Neither "out" nor "nested" exists yet, so `rebuild` has to create both levels.
  const std::string rebuilt = succeed({"rebuild", "1", out_dir});
  EXPECT_EQ(rebuilt, out_dir + "/My_Distro.iso\n");
  EXPECT_EQ(read_file(out_dir + "/My_Distro.iso"), bytes);

  // A second run appends to the same log file; the same content again is
  // noted as such.
  EXPECT_EQ(succeed({"ingest", image}), "2\n");
  const std::vector<std::string> appended = lines_of(read_file(root() + "/logs/kestrum.log"));
  // Two lines from the first ingest, two from the second and one about the repeated content make
  // five. The verify, show, list and rebuild runs in between add none.
  ASSERT_EQ(appended.size(), 2 * logged.size() + 1);
  // The earlier lines must still be there unchanged, stamps included, which shows that the log is
  // appended to and not rewritten. The size check above keeps this three-iterator form of
  // std::equal within `appended`.
  EXPECT_TRUE(std::equal(log_lines.begin(), log_lines.end(), appended.begin()));
  EXPECT_EQ(appended[appended.size() - 2].substr(22), "Stored My_Distro.iso as direct");
  EXPECT_EQ(appended.back().substr(22), "Same content as item 1 (My_Distro.iso)");
}

TEST_F(KestrumCommandTest, ListIsEmptyButHeadedForANewArchive) {
  // The archive has to be created first, since `list` refuses a root that holds none.
  ASSERT_EQ(kestrum({"init"}).status, 0);
  EXPECT_EQ(succeed({"list"}), "ID\tName\tMode\tCategory\tSize\tSHA256\tStored Path\tUpdated\n");
}

TEST_F(KestrumCommandTest, FailedOperationsExitWithOneAndTheirMessage) {
  ASSERT_EQ(kestrum({"init"}).status, 0);
  const std::string missing = _dir / "missing.img";
  const std::string not_iso = make_image("notes.txt", "text");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The missing file ends in .img yet is reported as not found, so existence is checked before the
  // extension. "-3" is taken as an id and not as an option. The download case has two lines
  // because the step is logged before the URL scheme is refused.
  const std::vector<Case> cases = {
      {{"show", "99"}, "kestrum: Kestrum item not found: 99\n"},
      {{"show", "-3"}, "kestrum: Kestrum item not found: -3\n"},
      {{"verify", "99"}, "kestrum: Kestrum item not found: 99\n"},
      {{"rebuild", "99", _dir / "out"}, "kestrum: Kestrum item not found: 99\n"},
      {{"ingest", missing}, "kestrum: Source not found: " + missing + "\n"},
      {{"ingest", not_iso}, "kestrum: Only .iso files are supported in this first build\n"},
      {{"download", "file:///etc/hostname"},
       "Downloading file:///etc/hostname\nkestrum: Unsupported URL scheme: file\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = kestrum(c.args);
    EXPECT_EQ(outcome.status, 1) << c.args[0];
    EXPECT_EQ(outcome.err, c.err) << c.args[0];
    EXPECT_EQ(outcome.out, "") << c.args[0];
  }
  // The list still holds nothing but its headings, so none of the failed commands left a row
  // behind.
  EXPECT_EQ(succeed({"list"}), "ID\tName\tMode\tCategory\tSize\tSHA256\tStored Path\tUpdated\n");
}

// Every path below `folder` but those below `skipped`, with a trailing "/" on
// folders.
std::vector<std::string> tree_of(const std::string& folder, const std::string& skipped) {
  // The error_code forms end the walk instead of throwing, so a folder that cannot be opened gives
  // an empty list and a failure midway gives what was collected up to then.
  std::vector<std::string> paths;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // The slash in the prefix means that the skipped folder itself stays in the result while its
    // contents are left out. It also keeps a sibling such as "scratch2" from being skipped.
    if (!it->path().string().starts_with(skipped + "/"))
      paths.push_back(it->path().string() + (it->is_directory() ? "/" : ""));
  }
  // Directory iteration has no defined order, so two snapshots can be compared only once sorted.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The commands that `kestrum --help` says need an existing archive, as
// written there ("keys list" is one command).
std::vector<std::string> commands_said_to_need_an_archive(std::string help) {
  // The help text is wrapped, and "." in this regex grammar does not match a line break. Joining
  // the lines lets the sentence match wherever it was broken.
  std::replace(help.begin(), help.end(), '\n', ' ');
  std::smatch said;
  // The lazy group takes the text between "directory). " and the first " need an existing
  // archive;". If the help is reworded the result is empty, which the caller turns into a failure
  // by asking for at least four commands.
  if (!std::regex_search(help, said,
                         std::regex(R"(directory\)\. (.+?) need an existing archive;)")))
    return {};
  // "list, show and verify" becomes "list, show, verify" and splits into three names. The sentence
  // must have no comma before its "and", or that comma would stay attached to a name. The text is
  // kept in a named string because the token iterators point into it.
  const std::string listed = std::regex_replace(said[1].str(), std::regex(" and "), ", ");
  const std::regex separator(", ");
  // The -1 selects the pieces between separators rather than the separators. A two-word command
  // such as "keys list" stays whole, as it holds no comma.
  return {std::sregex_token_iterator(listed.begin(), listed.end(), separator, -1),
          std::sregex_token_iterator()};
}

TEST_F(KestrumCommandTest, ReadCommandsWithoutAnArchiveFailAndCreateNothing) {
  // A missing root, an empty folder, and a folder that has the layout's
  // folders but no index.
  const std::string empty = _dir / "empty";
  const std::string bare_layout = _dir / "bare";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(bare_layout + "/isos");
  std::filesystem::create_directories(bare_layout + "/tmp");
  const std::string out_dir = _dir / "out";
  // Every command the help names as needing an archive, with operands.
  const std::map<std::string, std::vector<std::string>> operands = {
      {"list", {"list"}},
      {"show", {"show", "1"}},
      {"verify", {"verify", "1"}},
      {"rebuild", {"rebuild", "1", out_dir}},
      {"remove", {"remove", "1"}},
      {"check", {"check"}},
      {"prove", {"prove", "1"}},
      {"keys list", {"keys", "list"}},
      {"keys remove", {"keys", "remove", "0123456789ABCDEF0123456789ABCDEF01234567"}},
      {"write", {"write", "1", "/dev/null", "--yes"}},
      {"drives check", {"drives", "check", "/dev/null"}},
      {"media", {"media", "list"}},
      {"where", {"where", "1"}},
      {"boot", {"boot", "1", "--headless"}},
      {"identify", {"identify", "1"}},
      {"watch", {"watch", "list"}},
  };
  // The commands come from the help itself, so the help and the program's behaviour are checked
  // against each other.
  const std::vector<std::string> needing =
      commands_said_to_need_an_archive(kestrum({"--help"}).out);
  ASSERT_GE(needing.size(), 4U) << "the help names no commands that need an archive";
  // The first root lacks even its parent folder. The refusal must be the same for all three,
  // because what makes an archive here is its index, not its folders.
  for (const std::string& root : {std::string(_dir / "none/q"), empty, bare_layout}) {
    // Taken afresh for each root. The scratch folder is handed to the runs for their own use, so
    // its contents are not compared.
    const std::vector<std::string> before = tree_of(_dir.path(), _dir / "scratch");
    for (const std::string& command : needing) {
      // A command newly named in the help has to be given operands in the map above. Without this
      // check, operands.at would throw instead of saying which one is absent.
      ASSERT_TRUE(operands.contains(command)) << "the help names " << command;
      std::vector<std::string> with_root = operands.at(command);
      with_root.insert(with_root.end(), {"--root", root});
      const Outcome outcome = kestrum(with_root);
      EXPECT_EQ(outcome.status, 1) << command << " " << root;
      EXPECT_EQ(outcome.err, "kestrum: No archive at " + root + "\n") << command;
      EXPECT_EQ(outcome.out, "") << command;
    }
    // Compares paths, not contents: it catches files or folders that a refused command created or
    // removed, including the output folder of `rebuild`.
    EXPECT_EQ(tree_of(_dir.path(), _dir / "scratch"), before) << root;
  }
  // The default root too.
  const Outcome listed = kestrum({"list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.err, "kestrum: No archive at " + root() + "\n");
  EXPECT_FALSE(exists(root()));
}

TEST_F(KestrumCommandTest, ARelativeRootIsTakenFromTheWorkingFolderAndRecordedAbsolute) {
  const std::string work = _dir / "work";
  std::filesystem::create_directories(work);
  // The temporary folder may be reached through a symbolic link, while the program is expected to
  // report its working folder resolved. Resolving it here as well makes the two comparable.
  const std::string archive = std::filesystem::canonical(work).string() + "/arch/q";
  const std::string bytes = "bytes stored under a relative root";
  const std::string image = make_image("disc.iso", bytes);

  const Outcome init = kestrum_in(work, {"--root", "arch/./q/", "init"});
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, archive + "\n");
  // "arch/q" has to reach the archive that was created as "arch/./q/" from the same folder. The
  // image path is absolute and so does not depend on the working folder.
  const Outcome ingest = kestrum_in(work, {"ingest", image, "--root=arch/q"});
  ASSERT_EQ(ingest.status, 0) << ingest.err;
  EXPECT_EQ(ingest.out, "1\n");

  const std::optional<ItemRow> item = KestrumDB(archive + "/kestrum.sqlite").get_item(1);
  ASSERT_TRUE(item);
  // If the relative text had been recorded instead, the verify runs below, started from other
  // folders, would not find the file.
  EXPECT_EQ(item->stored_path, archive + "/isos/disc.iso");
  // "." is the working folder itself; the recorded paths work from anywhere.
  const Outcome here = kestrum_in(archive, {"verify", "--root", ".", "1"});
  EXPECT_EQ(here.out, "PASS " + sha256_of(bytes) + "\n") << here.err;
  const Outcome elsewhere = kestrum_in(_dir.path(), {"verify", "1", "--root", archive});
  EXPECT_EQ(elsewhere.out, "PASS " + sha256_of(bytes) + "\n") << elsewhere.err;
  // The same relative text from another folder names another root.
  const Outcome other = kestrum_in(_dir.path(), {"list", "--root", "arch/q"});
  // From this folder "arch/q" lies beside "work", where no archive was made. The message shows the
  // absolute path that the text was turned into.
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "kestrum: No archive at " +
                           std::filesystem::canonical(_dir.path()).string() + "/arch/q\n");
}

TEST_F(KestrumCommandTest, OptionsGoAnywhereWithOrWithoutEqualsAndDoubleDashEndsThem) {
  const std::string archive = _dir / "a";
  const std::string bytes = std::string(3000, 'o');
  const std::string image = make_image("opt.iso", bytes);
  // This file has the same bytes as opt.iso. It lies in the folder the later commands run from, so
  // that it can be named by the bare "--dashed.iso".
  make_image("--dashed.iso", bytes);

  EXPECT_EQ(succeed({"ingest", image, "--split-mb=100", "--root", archive}), "1\n");
  EXPECT_EQ(succeed({"--root=" + archive, "ingest", "--split-mb", "150", image}), "2\n");
  // Both ingests take the same opt.iso, so the second stored file gets the suffix "_1" instead of
  // replacing the first. Item 1 would show opt.iso here.
  EXPECT_NE(succeed({"show", "--root", archive, "2"})
                .find("\nStored Path: " + archive + "/isos/opt_1.iso\n"),
            std::string::npos);
  // Without "--" the dashed name is taken for an option; after it, for a file.
  const Outcome refused = kestrum_in(_dir.path(), {"--root", archive, "ingest", "--dashed.iso"});
  EXPECT_EQ(refused.status, 2);
  const Outcome stored =
      kestrum_in(_dir.path(), {"--root", archive, "ingest", "--", "--dashed.iso"});
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.out, "3\n");
  const std::string shown = succeed({"--root", archive, "show", "3"});
  EXPECT_TRUE(shown.starts_with("Name: --dashed.iso\n")) << shown;
  EXPECT_EQ(succeed({"verify", "3", "--root", archive}), "PASS " + sha256_of(bytes) + "\n");
  EXPECT_FALSE(exists(root())) << "the default root was used";
}

TEST_F(KestrumCommandTest, UsageErrorsExitWithTwoBeforeTouchingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "a.iso" and "in" are not created by this test, so a usage message instead of "Source not
  // found" shows that options are checked before files are looked up. The twenty-digit split size
  // is too large for 64 bits and must still be reported as above the maximum, not as a non-number.
  const std::vector<Case> cases = {
      {{}, "A subcommand is required"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"--verbose"}, "unknown option: --verbose"},
      {{"--root"}, "--root: 1 required DIR missing"},
      {{"--root", "a", "--root", "b", "list"}, "--root: At Most 1 required but received 2"},
      {{"list", "--root", "a", "--root=b"}, "--root: At Most 1 required but received 2"},
      {{"--verbose", "list"}, "The following argument was not expected: --verbose"},
      {{"list", "extra"}, "The following argument was not expected: extra"},
      {{"init", "x"}, "The following argument was not expected: x"},
      {{"show"}, "ID is required"},
      {{"show", "1", "2"}, "The following argument was not expected: 2"},
      {{"show", "one"}, "not an item id: one"},
      {{"verify", "1.5"}, "not an item id: 1.5"},
      {{"verify", ""}, "not an item id: "},
      {{"rebuild", "1"}, "OUTPUT_DIR is required"},
      {{"rebuild", "x1", "out"}, "not an item id: x1"},
      {{"ingest"}, "FILE is required"},
      {{"download"}, "URL is required"},
      {{"ingest", "a.iso", "--split-mb"}, "--split-mb: 1 required N missing"},
      {{"ingest", "a.iso", "--split-mb", "99"}, "Split size must be an integer >= 100 MB"},
      {{"ingest", "a.iso", "--split-mb=-500"}, "Split size must be an integer >= 100 MB"},
      {{"ingest", "a.iso", "--split-mb", "1e3"}, "Split size must be an integer >= 100 MB"},
      {{"download", "http://h/a.iso", "--split-mb", "12.5"},
       "Split size must be an integer >= 100 MB"},
      // A part above 4095 MB would not fit FAT32.
      {{"ingest", "a.iso", "--split-mb", "4096"}, "Split size must be an integer <= 4095 MB"},
      {{"import", "in", "--split-mb=5000"}, "Split size must be an integer <= 4095 MB"},
      {{"download", "http://h/a.iso", "--split-mb", "99999999999999999999"},
       "Split size must be an integer <= 4095 MB"},
      {{"ingest", "--split-mb", "200", "a.iso", "--split-mb", "300"},
       "--split-mb: At Most 1 required but received 2"},
      {{"show", "1", "--split-mb=200"}, "The following argument was not expected: --split-mb=200"},
      // An operand typed with a line break stays on the one line.
      {{"show", "1\n2"}, "not an item id: 1\\n2"},
      {{"help", "frobnicate"}, "unknown command: frobnicate"},
      {{"help", "keys", "drop"}, "unknown command: keys drop"},
      {{"help", "list", "extra"}, "unknown command: list extra"},
  };
  for (const Case& c : cases) {
    // The first case has no arguments, so args[0] would read past the end of an empty vector.
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    const Outcome outcome = kestrum(c.args);
    EXPECT_EQ(outcome.status, 2) << shown;
    EXPECT_EQ(outcome.out, "") << shown;
    // What is wrong and where the usage is; not the whole help.
    EXPECT_EQ(outcome.err, "kestrum: " + c.message + "\nRun 'kestrum --help' for usage.\n");
  }
  EXPECT_FALSE(exists(root())) << "a usage error created the archive";
  // "a" is one of the relative roots used in the cases. These runs are given no folder of their
  // own, so it is looked for in the test's working folder.
  EXPECT_FALSE(exists("a")) << "a usage error created an archive in the working folder";
}

TEST_F(KestrumCommandTest, HelpForEachCommandAndTheVersionGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // Help wins over the rest of the command line: "verify 1 --help" prints usage although an id was
  // given, and "--root x" neither opens nor creates "x", as the last check confirms.
  const std::vector<Case> cases = {
      {{"--help"}, "Usage: kestrum [OPTIONS] SUBCOMMAND\n"},
      {{"-h"}, "Usage: kestrum [OPTIONS] SUBCOMMAND\n"},
      {{"init", "--help"}, "Usage: kestrum init [OPTIONS]\n"},
      {{"ingest", "--help"}, "Usage: kestrum ingest [OPTIONS] FILE\n"},
      {{"download", "-h"}, "Usage: kestrum download [OPTIONS] URL\n"},
      {{"list", "--help"}, "Usage: kestrum list [OPTIONS]\n"},
      {{"--root", "x", "show", "--help"}, "Usage: kestrum show [OPTIONS] ID\n"},
      {{"verify", "1", "--help"}, "Usage: kestrum verify [OPTIONS] [ID]\n"},
      {{"rebuild", "--help"}, "Usage: kestrum rebuild [OPTIONS] ID OUTPUT_DIR\n"},
      {{"keys", "add", "--help"}, "Usage: kestrum keys add [OPTIONS] FILE\n"},
      {{"help"}, "Usage: kestrum [OPTIONS] SUBCOMMAND\n"},
      {{"help", "ingest"}, "Usage: kestrum ingest [OPTIONS] FILE\n"},
      {{"help", "keys"}, "Usage: kestrum keys [OPTIONS] SUBCOMMAND\n"},
      {{"help", "keys", "remove"}, "Usage: kestrum keys remove [OPTIONS] FINGERPRINT\n"},
      {{"--root", "x", "help", "verify"}, "Usage: kestrum verify [OPTIONS] [ID]\n"},
      {{"help", "help"}, "Usage: kestrum help [OPTIONS] [COMMAND...]\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = kestrum(c.args);
    EXPECT_EQ(outcome.status, 0) << c.usage;
    // A search rather than an exact match, so descriptions can be reworded without breaking these
    // cases.
    EXPECT_NE(outcome.out.find(c.usage), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "") << c.usage;
    // The parser's own notes stay out of the help.
    for (const char* note : {" TEXT", "REQUIRED", "Excludes", "Needs:"})
      EXPECT_EQ(outcome.out.find(note), std::string::npos) << note << " in\n" << outcome.out;
  }
  // `help NAME` and `NAME --help` must give identical text, for the program as a whole and for a
  // single command.
  EXPECT_EQ(kestrum({"help"}).out, kestrum({"--help"}).out);
  EXPECT_EQ(kestrum({"help", "verify"}).out, kestrum({"verify", "--help"}).out);
  EXPECT_NE(kestrum({"verify", "--help"}).out.find("\n  ID  "), std::string::npos);
  EXPECT_NE(kestrum({"ingest", "--help"}).out.find("--sha256 HEX "), std::string::npos);
  EXPECT_NE(kestrum({"ingest", "--help"}).out.find("--split-mb N"), std::string::npos);
  // The range the option takes is the one its refusals name.
  for (const char* command : {"ingest", "download", "import"})
    EXPECT_NE(kestrum({command, "--help"}).out.find("(default 2000, from 100 to 4095)"),
              std::string::npos)
        << kestrum({command, "--help"}).out;
  EXPECT_NE(kestrum({"--help"}).out.find("  rebuild "), std::string::npos);

  const Outcome version = kestrum({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "kestrum 0.1.0\n");
  EXPECT_EQ(version.err, "");
  EXPECT_FALSE(exists(root()));
  EXPECT_FALSE(exists("x"));
}

// A loopback HTTP server serving one image, for the download command.
class KestrumDownloadTest : public KestrumCommandTest {
 protected:
  KestrumDownloadTest() {
    // The handler reads _image through `this` when a request arrives, so the string has to outlive
    // the server.
    _server.Get("/pub/net.iso", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(_image, "application/octet-stream");
    });
    // The route is registered before the server starts, so a request cannot arrive ahead of its
    // handler.
    _server.start();
  }

  std::string url(const std::string& path) const { return _server.url(path); }

  // 70,003 bytes, far below the smallest split size. Declared before _server, it is constructed
  // first and destroyed after it, so the handler does not outlive the bytes it serves.
  const std::string _image = std::string(70000, 'n') + "end";
  quillfen_test::LoopbackServer _server;
};

TEST_F(KestrumDownloadTest, DownloadStoresTheImageWithItsUrl) {
  const std::string source = url("/pub/net.iso");
  const Outcome outcome = kestrum({"download", source, "--split-mb", "100"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "1\n");
  // Just the first line is pinned here, as further steps are logged after it. The failing download
  // below compares the whole text.
  EXPECT_TRUE(outcome.err.starts_with("Downloading " + source + "\n")) << outcome.err;

  const std::string shown = succeed({"show", "1"});
  EXPECT_NE(shown.find("\nSource URL: " + source + "\n"), std::string::npos) << shown;
  // The original path is that of the downloaded file in the archive's tmp folder. The address it
  // came from is kept in a column of its own.
  EXPECT_NE(shown.find("\nOriginal Path: " + root() + "/tmp/net.iso\n"), std::string::npos)
      << shown;
  EXPECT_EQ(succeed({"verify", "1"}), "PASS " + sha256_of(_image) + "\n");
  // The "] " is the end of the time stamp, so this finds the message at the start of its log
  // entry.
  EXPECT_NE(read_file(root() + "/logs/kestrum.log").find("] Downloading " + source + "\n"),
            std::string::npos);
}

TEST_F(KestrumDownloadTest, AServerErrorFailsTheDownload) {
  // No route is registered for this path, so the server answers 404. The step is logged before the
  // request fails, and no id is printed.
  const std::string source = url("/pub/gone.iso");
  const Outcome outcome = kestrum({"download", source});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Downloading " + source + "\nkestrum: Download failed: HTTP 404\n");
  EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace kestrum
