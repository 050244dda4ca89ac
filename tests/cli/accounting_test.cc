// Every file of an archive accounted for, end to end through the built
// `kestrum`: `check` on proven items and planted strays, files that are not
// regular where the archive keeps its own, what `remove` takes with an item,
// an index of another program's tables, and the mode of every stored file.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/image_server.h"
#include "tests/support/iso_image.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"
#include "tests/support/test_signer.h"

namespace kestrum {
namespace {

using cli_test::KestrumProcess;
using cli_test::KestrumRun;
using quillfen_test::read_file;
using quillfen_test::TempDir;
using quillfen_test::write_file;
namespace fs = std::filesystem;

using quillfen_test::sha256_of;

using quillfen_test::listing;

// The first column of every row of `sql` on the index file at `path`.
std::vector<std::string> column_of(const std::string& path, const std::string& sql) {
  // sqlite3_open creates a missing file, and a statement that yields no rows still runs at its
  // first step. That lets a caller build an index here with CREATE TABLE and drop the empty
  // result.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Stays null when the SQL does not compile. Stepping a null statement gives SQLITE_MISUSE rather
  // than a row, so the loop below ends at once and the failed expectation is what the test
  // reports.
  sqlite3_stmt* query = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::string> values;
  // The text pointer is valid only until the next step, so the value is copied into a string
  // within the loop. Integers arrive converted to text: the ids 2 and 3 become "2" and "3".
  while (sqlite3_step(query) == SQLITE_ROW)
    values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(query, 0)));
  // The statement goes before the connection, since sqlite3_close answers SQLITE_BUSY and keeps
  // the connection open while a statement is unfinalized.
  sqlite3_finalize(query);
  sqlite3_close(db);
  return values;
}

// Gives a test an empty folder, runs the built command on an archive root inside it, and leaves a
// hook, prepare_source, by which a derived fixture adds evidence beside an image before it is
// ingested. The root itself is not created here, so a test that plants files before the first
// ingest has to make it.
class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() { fs::create_directory(dir / "scratch"); }

  // Takes the arguments by value because "--root" and the root go in front of them. A nonzero exit
  // status is left for the caller to judge, since many tests expect a refusal; death by a signal
  // fails here.
  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    const KestrumRun run = cli_test::run_kestrum(args, dir / "scratch");
    EXPECT_EQ(run.signal, 0);
    return run;
  }

  // Ingests `bytes` as `name` from a folder of its own; returns the id text.
  std::string ingest(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    // A new folder for every call (source1, source2 and so on) lets two images share a name
    // without one overwriting the other, and keeps a SHA256SUMS written for one ingest out of
    // reach of the next.
    const std::string folder = dir / ("source" + std::to_string(++sources));
    fs::create_directory(folder);
    write_file(folder + "/" + name, bytes);
    // chmod is not cut by the umask, so a source asked for as 0664 has that mode even while a test
    // runs under umask 027.
    EXPECT_EQ(::chmod((folder + "/" + name).c_str(), mode), 0);
    // Has to come before the command runs, as the ingest looks for the evidence beside the image
    // at that moment.
    prepare_source(folder, name, bytes);
    const KestrumRun run = kestrum({"ingest", folder + "/" + name});
    EXPECT_EQ(run.status, 0) << run.err;
    // The id is the first line of the output: "1\n" gives "1". Without a newline, find returns
    // npos and the whole output comes back, which then fails the caller's comparison.
    return run.out.substr(0, run.out.find('\n'));
  }

  // Puts what else an ingest from `folder` should find beside the image.
  virtual void prepare_source(const std::string&, const std::string&, const std::string&) {}

  // `check` finds nothing and says nothing.
  void expect_clean() {
    // Both streams must be empty as well as the status 0, so a warning that leaves the status
    // alone still fails the test.
    const KestrumRun check = kestrum({"check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, "");
  }

  // Declared before root, whose initialiser uses it; members are initialised in the order of
  // declaration.
  TempDir dir;
  std::string root = dir / "root";
  int sources = 0;
};

// An archive whose first two items are proven: each was stored with a
// SHA256SUMS signed by the publisher, whose key the archive trusts.
class ProvenArchiveTest : public quillfen_test::WithTestKeys<ArchiveTest> {
 protected:
  // The key is added before the first ingest, so the signatures that come with items 1 and 2 are
  // from a publisher the archive already trusts. The tests rely on the ids set here: 1 and 2 are
  // the proven discs, 3 is the image without sums. A fatal failure in SetUp keeps the test body
  // from running.
  void SetUp() override {
    const KestrumRun added = kestrum({"keys", "add", publisher->public_key_path});
    ASSERT_EQ(added.status, 0) << added.err;
    // Two items of one name, of different bytes, and one stored without sums.
    ASSERT_EQ(ingest("disc.iso", "first disc"), "1");
    // Same name as item 1, so its files in meta carry the stem disc.iso_1 while those of item 1
    // keep disc.iso.
    ASSERT_EQ(ingest("disc.iso", "second disc"), "2");
    // From here on prepare_source writes nothing. Item 3 therefore gets a .sha256 file but neither
    // .sums nor .sums.sign, and so would an image that a test body ingests later.
    signed_sums = false;
    ASSERT_EQ(ingest("plain.iso", "plain bytes"), "3");
  }

  void prepare_source(const std::string& folder, const std::string& name,
                      const std::string& bytes) override {
    if (!signed_sums)
      return;
    // One line in the format of sha256sum: the hex digest, two spaces, the file name.
    const std::string sums = sha256_of(bytes) + "  " + name + "\n";
    write_file(folder + "/SHA256SUMS", sums);
    // The detached signature covers exactly the bytes written to SHA256SUMS above, so both calls
    // must take the same string.
    write_file(folder + "/SHA256SUMS.sign", signer->detach_sign(*publisher, sums));
  }

  std::string meta(const std::string& name) const { return root + "/meta/" + name; }

  bool signed_sums = true;
};

TEST_F(ProvenArchiveTest, AHealthyArchiveWithProvenItemsChecksSilently) {
  // Compared as a whole set, so an extra file fails the test as surely as a missing one.
  EXPECT_EQ(
      listing(root + "/meta"),
      (std::set<std::string>{"disc.iso.sha256", "disc.iso.sha256.sums", "disc.iso.sha256.sums.sign",
                             "disc.iso_1.sha256", "disc.iso_1.sha256.sums",
                             "disc.iso_1.sha256.sums.sign", "plain.iso.sha256"}));
  expect_clean();
  for (const std::string id : {"1", "2"}) {
    const KestrumRun proven = kestrum({"prove", id});
    EXPECT_EQ(proven.status, 0) << proven.out << proven.err;
    // Only the beginning is fixed; what follows the file name in the verdict is left open.
    EXPECT_TRUE(proven.out.starts_with("PROVEN: SHA256SUMS")) << proven.out;
  }
}

// Each case damages a healthy archive in one way, expects `check` to print one exact line, then
// undoes the damage and expects silence again. The silence shows that the line came from the
// planted change and that nothing carries over into the next case.
TEST_F(ProvenArchiveTest, EachPlantedStrayIsNamedExactly) {
  // The single parking place for a file moved aside. It holds one file at a time, so the undo of a
  // case must empty it before the next case plants. The lambdas below hold it by reference, which
  // works because it is declared before them and outlives the table of cases.
  const std::string elsewhere = dir / "elsewhere";
  struct Case {
    std::string label;
    std::function<void()> plant;
    std::function<void()> undo;
    std::string line;
  };
  // The returned lambda owns copies of both paths. The arguments are often temporaries from
  // meta(), gone long before the case runs.
  const auto copy = [](const std::string& from, const std::string& to) {
    return [from, to] { fs::copy_file(from, to); };
  };
  const auto remove = [](const std::string& path) { return [path] { fs::remove(path); }; };
  // Moves the file at `path` away and puts `replacement` (a link or a FIFO) there.
  const auto replace_by = [&](const std::string& path, bool link) {
    // The file is moved away first to free its name. With a link, the target holds exactly the
    // right bytes, so a check that followed links would find nothing wrong; the entry itself has
    // to be looked at.
    return [&elsewhere, path, link] {
      fs::rename(path, elsewhere);
      ASSERT_EQ(link ? ::symlink(elsewhere.c_str(), path.c_str()) : ::mkfifo(path.c_str(), 0644),
                0);
    };
  };
  const auto put_back = [&](const std::string& path) {
    return [&elsewhere, path] {
      // fs::remove takes away a link, not its target, and does nothing when the path is absent.
      // The same undo therefore also serves the case where the checksum file was simply moved
      // away.
      fs::remove(path);
      fs::rename(elsewhere, path);
    };
  };
  const std::string image = root + "/isos/plain.iso";
  const std::vector<Case> cases = {
      // A copy whose name sorts before the real file must not make the real
      // one look like the stray.
      {"copy of a checksum file, sorting first", copy(meta("disc.iso.sha256"), meta("a.sha256")),
       remove(meta("a.sha256")), "Checksum file without an item: " + meta("a.sha256")},
      {"numbered copy of a checksum file",
       copy(meta("plain.iso.sha256"), meta("plain.iso_7.sha256")),
       remove(meta("plain.iso_7.sha256")),
       "Checksum file without an item: " + meta("plain.iso_7.sha256")},
      {"copy of kept evidence",
       copy(meta("disc.iso.sha256.sums"), meta("disc.iso.sha256.sums.orig")),
       remove(meta("disc.iso.sha256.sums.orig")),
       "Checksum file without an item: " + meta("disc.iso.sha256.sums.orig")},
      {"stray image", copy(image, root + "/isos/copy.iso"), remove(root + "/isos/copy.iso"),
       "Unlisted file in isos: " + root + "/isos/copy.iso"},
      {"link in place of a stored image", replace_by(image, true), put_back(image),
       "Not a regular file of item 3: " + image},
      {"FIFO in place of a stored image", replace_by(image, false), put_back(image),
       "Not a regular file of item 3: " + image},
      {"link in place of a checksum file", replace_by(meta("disc.iso_1.sha256"), true),
       put_back(meta("disc.iso_1.sha256")),
       "Not a regular file of item 2: " + meta("disc.iso_1.sha256")},
      {"FIFO in place of a kept signature", replace_by(meta("disc.iso.sha256.sums.sign"), false),
       put_back(meta("disc.iso.sha256.sums.sign")),
       "Not a regular file of item 1: " + meta("disc.iso.sha256.sums.sign")},
      {"stored image cut short",
       [&elsewhere, image] {
         // The intact bytes are copied aside before the stored file is cut in place, so put_back
         // can restore it as in the other cases. "plain bytes" has 11 bytes and is cut to "plain",
         // hence the 5 and 11 in the expected line.
         fs::copy_file(image, elsewhere);
         fs::resize_file(image, 5);
       },
       put_back(image), "Wrong size of stored file of item 3 (5 bytes, 11 recorded): " + image},
      {"checksum file gone", [&] { fs::rename(meta("plain.iso.sha256"), elsewhere); },
       put_back(meta("plain.iso.sha256")),
       "Missing checksum file of item 3: " + meta("plain.iso.sha256")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant();
    // Started as a process with a time limit instead of through kestrum(): opening a FIFO for
    // reading blocks until a writer comes, and none ever does here.
    KestrumProcess process({"--root", root, "check"}, dir / "scratch");
    const auto check = process.wait_within(std::chrono::seconds(20));
    ASSERT_TRUE(check) << "check did not end";
    EXPECT_EQ(check->status, 1);
    // Equality with one line also shows that the files around the stray are not blamed. For
    // a.sha256, a copy of disc.iso.sha256 that sorts before it, the report must name the copy
    // alone.
    EXPECT_EQ(check->out, c.line + "\n");
    c.undo();
    expect_clean();
  }
}

// Swaps a stored file for a FIFO and runs the commands that would read it. They must refuse with
// an exact message within the limit instead of hanging.
TEST_F(ProvenArchiveTest, VerifyAndProveRefuseAFifoAtOnce) {
  struct Case {
    std::string label;
    std::string path;
    std::vector<std::string> command;
    int status;
    std::string out;
    std::string err;
  };
  const std::string image = root + "/isos/disc.iso";
  const std::string kept = meta("disc.iso.sha256.sums");
  // The message goes to different streams: `prove` gives its UNPROVEN verdict on standard output
  // with nothing on standard error, while `verify` and `rebuild` do the reverse and put "kestrum:
  // " in front.
  const std::vector<Case> cases = {
      {"verify, image",
       image,
       {"verify", "1"},
       1,
       "",
       "kestrum: Not a regular file: " + image + "\n"},
      {"prove, image",
       image,
       {"prove", "1"},
       1,
       "UNPROVEN: stored bytes cannot be read: Not a regular file: " + image + "\n",
       ""},
      {"prove, kept checksum file",
       kept,
       {"prove", "1"},
       1,
       "UNPROVEN: kept evidence cannot be read: Not a regular file: " + kept + "\n",
       ""},
      {"rebuild, image",
       image,
       {"rebuild", "1", dir / "out"},
       1,
       "",
       "kestrum: Not a regular file: " + image + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The real file waits at "moved" and is put back at the end of the round, so the next case,
    // often on the same path, starts from an intact item 1.
    fs::rename(c.path, dir / "moved");
    ASSERT_EQ(::mkfifo(c.path.c_str(), 0644), 0);
    std::vector<std::string> args = {"--root", root};
    args.insert(args.end(), c.command.begin(), c.command.end());
    KestrumProcess process(args, dir / "scratch");
    const auto run = process.wait_within(std::chrono::seconds(10));
    ASSERT_TRUE(run) << "it waited on the FIFO";
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
    fs::remove(c.path);
    fs::rename(dir / "moved", c.path);
  }
  // Shows that the refused commands left item 1 unharmed. Plain kestrum() will do, as no FIFO
  // remains to block it.
  EXPECT_EQ(kestrum({"verify", "1"}).status, 0);
}

TEST_F(ProvenArchiveTest, RebuildOfADamagedImagePublishesNothingAndSaysWhy) {
  const std::string image = root + "/isos/plain.iso";
  const std::string out = dir / "out";
  struct Case {
    std::string label;
    std::string bytes;  // what the stored image holds instead of "plain bytes"
    std::string err;
  };
  // Item 3 is recorded with 11 bytes. "plain" has 5 and "plain bytes+" has 12, so the length gives
  // both away; "plain bytez" also has 11, so only the digest can tell. The digest in that message
  // is the one of the bytes found, not the recorded one.
  const std::vector<Case> cases = {
      {"cut short", "plain",
       "kestrum: Stored file is shorter than recorded: " + image + " (5 of 11 bytes)\n"},
      {"one byte longer", "plain bytes+",
       "kestrum: Stored file is longer than recorded: " + image + " (more than 11 bytes)\n"},
      {"a byte changed", "plain bytez",
       "kestrum: The rebuilt image of plain.iso does not match the recorded SHA-256: " +
           sha256_of("plain bytez") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case overwrites the whole image, so none needs an undo of the one before.
    write_file(image, c.bytes);
    const KestrumRun run = kestrum({"rebuild", "3", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    // Creating the output folder is allowed, but a partial or temporary file left in it counts as
    // published.
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
  }
  // With the recorded bytes back, the same rebuild into the same folder succeeds, so the failed
  // attempts left nothing in its way.
  write_file(image, "plain bytes");
  const KestrumRun rebuilt = kestrum({"rebuild", "3", out});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_EQ(read_file(out + "/plain.iso"), "plain bytes");
}

TEST_F(ProvenArchiveTest, RemoveTakesTheProvenanceRowAndTheKeptEvidence) {
  const KestrumRun removed = kestrum({"remove", "1"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The files of item 2 keep their _1 stem although disc.iso is free again: a removal does not
  // rename what remains.
  EXPECT_EQ(listing(root + "/meta"),
            (std::set<std::string>{"disc.iso_1.sha256", "disc.iso_1.sha256.sums",
                                   "disc.iso_1.sha256.sums.sign", "plain.iso.sha256"}));
  const std::string index = root + "/kestrum.sqlite";
  // Item 3 has a row too, although it was stored without sums, so the rows left after the removal
  // are 2 and 3.
  EXPECT_EQ(column_of(index, "SELECT kestrum_item_id FROM kestrum_provenance ORDER BY 1"),
            (std::vector<std::string>{"2", "3"}));
  // SQLite returns one row here for each reference to a parent that is gone, so no rows means the
  // removal left nothing dangling.
  EXPECT_EQ(column_of(index, "PRAGMA foreign_key_check"), std::vector<std::string>{});
  expect_clean();
  // The other item of the name is still proven from its own evidence.
  EXPECT_EQ(kestrum({"prove", "2"}).status, 0);
}

using PlainArchiveTest = ArchiveTest;

// Removes three items of one name in three processes at the same time. Were two of them to settle
// on the same checksum file, another would be left behind in meta.
TEST_F(PlainArchiveTest, RemovesOfSameNamedItemsAtOnceEachTakeTheirOwnChecksumFile) {
  // How the processes interleave changes from run to run, so several rounds give a clash more
  // chances to show.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Two items of the same bytes and name, and one of the name with other bytes.
    const std::vector<std::string> ids = {ingest("same.iso", "same bytes"),
                                          ingest("same.iso", "same bytes"),
                                          ingest("same.iso", "other bytes")};
    // Three files for three items: even the two with equal name and bytes do not share one.
    ASSERT_EQ(listing(root + "/meta").size(), 3u);
    std::vector<std::unique_ptr<KestrumProcess>> removes;
    for (const std::string& id : ids) {
      fs::create_directories(dir / ("scratch" + id));
      // All three are started before the first is waited for, which is what makes them overlap.
      // Each has a scratch folder of its own, so their captured output cannot mix.
      removes.push_back(std::make_unique<KestrumProcess>(
          std::vector<std::string>{"--root", root, "remove", id}, dir / ("scratch" + id)));
    }
    for (auto& process : removes)
      EXPECT_EQ(process->wait().status, 0);
    EXPECT_EQ(listing(root + "/meta"), std::set<std::string>{});
    expect_clean();
  }
}

TEST_F(PlainArchiveTest, ShowAndListDoNotWaitOnAFifoInPlaceOfAStoredImage) {
  // The tests that follow in this body use id 1, which holds because this is the first image in a
  // new archive.
  ASSERT_EQ(ingest("labelled.iso", quillfen_test::iso_image("QUILL LABEL", 1000)), "1");
  struct Case {
    std::vector<std::string> command;
    std::string shown;  // what the output says of the label
  };
  // The label was read once, when the image arrived, and is kept in the
  // index: nothing opens the FIFO to show it.
  const std::vector<Case> cases = {
      {{"show", "1"}, "\nVolume Label: QUILL LABEL\n"},
      {{"show", "1", "--json"}, "\"volume_label\":\"QUILLLABEL\""},
      {{"list", "--json"}, "\"volume_label\":\"QUILLLABEL\""},
  };
  const std::string image = root + "/isos/labelled.iso";
  fs::rename(image, dir / "moved");
  ASSERT_EQ(::mkfifo(image.c_str(), 0644), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.front() + " " + c.command.back());
    std::vector<std::string> args = {"--root", root};
    args.insert(args.end(), c.command.begin(), c.command.end());
    KestrumProcess process(args, dir / "scratch");
    const auto run = process.wait_within(std::chrono::seconds(10));
    ASSERT_TRUE(run) << "it waited on the FIFO";
    EXPECT_EQ(run->status, 0) << run->err;
    std::string out = run->out;
    // Spaces are dropped from the JSON output so that its spacing does not matter. This also turns
    // the label "QUILL LABEL" into "QUILLLABEL", which is why the JSON cases above spell it that
    // way.
    std::erase(out, ' ');
    std::string shown = c.shown;
    // For plain text the spaces are part of what is expected, so that case goes back to the output
    // as printed.
    if (c.command.back() == "--json")
      std::erase(shown, ' ');
    else
      out = run->out;
    EXPECT_NE(out.find(shown), std::string::npos) << run->out;
  }
  // The image back in place, its label shows again.
  fs::remove(image);
  fs::rename(dir / "moved", image);
  EXPECT_NE(kestrum({"show", "1"}).out.find("\nVolume Label: QUILL LABEL\n"), std::string::npos);
}

TEST_F(PlainArchiveTest, AnIndexOfOtherTablesIsNamedAndRecoverRebuildsIt) {
  // No ingest has run, so the root does not exist yet, and SQLite creates a database file but not
  // the folder around it.
  fs::create_directories(root);
  const std::string index = root + "/kestrum.sqlite";
  // Called for its effect: it makes an index whose table has the expected name but other columns,
  // so a look at table names alone would accept it.
  column_of(index, "CREATE TABLE kestrum_items (id INTEGER PRIMARY KEY, title TEXT)");
  const std::string refusal =
      "kestrum: Not a Quillfen index: " + index +
      " (kestrum_items has no column name); kestrum recover can rebuild it\n";
  // The first element spells out its type because the list's element type is deduced from it; the
  // shorter braces after it then convert.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"list"}, {"check"}, {"show", "1"}, {"verify", "--all"}}) {
    SCOPED_TRACE(command.front());
    const KestrumRun run = kestrum(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refusal);
  }

  const KestrumRun recovered = kestrum({"recover"});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  // Only the start of the new name is fixed, so the full path is read back from the message below.
  EXPECT_TRUE(recovered.err.starts_with("Moved the damaged index to " + index + ".damaged-"))
      << recovered.err;
  const KestrumRun list = kestrum({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // The foreign file is kept, as it was.
  const std::string told = "Moved the damaged index to ";
  // Takes the text between the fixed opening, 27 characters long, and the end of the first line,
  // which is the path of the moved file.
  const std::string moved =
      recovered.err.substr(told.size(), recovered.err.find('\n') - told.size());
  EXPECT_EQ(column_of(moved, "SELECT name FROM pragma_table_info('kestrum_items')"),
            (std::vector<std::string>{"id", "title"}));
}

// Stored images, checksum files and rebuilt copies get 0666 less the umask,
// however the image came: copied from a file of any mode, or downloaded.
TEST_F(PlainArchiveTest, StoredAndRebuiltFilesGetOneModeUnderTheUmask) {
  // Its image is stored under the name image.iso, as the list of rebuilt files below shows.
  quillfen_test::ImageServer server("downloaded bytes");
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{002}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // An empty root makes the ids start at 1 in each round, so the download, stored after the two
    // ingests, is item "3".
    fs::remove_all(root);
    const mode_t saved = ::umask(mask);  // the children inherit it
    const std::vector<std::string> ids = {ingest("private.iso", "private", 0600),
                                          ingest("shared.iso", "shared", 0664)};
    const KestrumRun downloaded = kestrum({"download", server.url()});
    for (const std::string& id : {ids[0], ids[1], std::string("3")})
      EXPECT_EQ(kestrum({"rebuild", id, dir / "out"}).status, 0);
    ::umask(saved);
    // Checked only after the old umask is back: a fatal assertion returns at once and would
    // otherwise leave the changed mask to the tests that follow.
    ASSERT_EQ(downloaded.status, 0) << downloaded.err;

    // 022 gives 0644, 027 gives 0640 and 002 gives 0664. The sources had 0600 and 0664, so a mode
    // copied from the source would show in at least one round.
    const mode_t expected = 0666 & ~mask;
    for (const std::string folder : {"/isos", "/meta"}) {
      for (const std::string& name : listing(root + folder)) {
        struct stat st {};
        ASSERT_EQ(::stat((root + folder + "/" + name).c_str(), &st), 0);
        // The mask 07777 drops the file type but keeps setuid, setgid and sticky bits, so one of
        // those set by mistake fails too.
        EXPECT_EQ(st.st_mode & 07777, expected) << folder << "/" << name;
      }
    }
    for (const std::string& name : listing(dir / "out")) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / "out/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, expected) << "rebuilt " << name;
    }
    // The loop above would pass on an empty folder; this makes sure all three images were rebuilt
    // and looked at.
    EXPECT_EQ(listing(dir / "out"),
              (std::set<std::string>{"private.iso", "shared.iso", "image.iso"}));
    fs::remove_all(dir / "out");
  }
}

}  // namespace
}  // namespace kestrum
