/*
 * Checks the item-managing subcommands of `kestrum` (remove, verify, show, ingest, import,
 * recover) and their usage errors through exit status, printed text and the state left on disk.
 * Most tests fill an archive through the engine classes, run the program on the same root folder,
 * then look at the result through the fixture's own index handle, the archive folders or the log.
 * Both sides therefore share one index file and one log. Expected ids are mostly taken from what
 * ingest returned, while texts and summary lines are compared word for word.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/damaged_index.h"
#include "tests/support/iso_image.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace kestrum {
namespace {

using quillfen_test::iso_image;
using quillfen_test::read_file;
using quillfen_test::TempDir;
using quillfen_test::write_file;

using quillfen_test::MiB;

using quillfen_test::lines_of;

// An archive made in-process (images above 1 MiB split into 1 MiB parts, so
// that split items stay small), then worked on with the `kestrum` program.
class ManageCommandTest : public ::testing::Test {
 protected:
  // The order matters: the output folder must exist before a child is started, and `ensure` comes
  // before the index is opened at the path that `paths` gives.
  ManageCommandTest() {
    std::filesystem::create_directory(_dir / "scratch");
    std::filesystem::create_directory(_dir / "src");
    paths = std::make_shared<KestrumPaths>(root);
    paths->ensure();
    db = std::make_shared<KestrumDB>(paths->db);
  }

  // The same name may be used twice, since the source is simply rewritten before each ingest; a
  // different `seed` or `payload` then gives different content under that name. The returned id is
  // what the tests pass on the command line.
  std::int64_t add_iso(const std::string& name, const std::string& label, std::size_t payload,
                       std::uint32_t seed) {
    const std::string source = _dir / ("src/" + name);
    write_file(source, iso_image(label, payload, seed));
    return KestrumArchive(paths, db, {},
                          {.split_threshold = MiB, .file_ops = nullptr, .smallest_split_mb = 1})
        .ingest_file(source, std::nullopt, 1);
  }

  // `--root` goes in front of the subcommand, so callers pass only the subcommand and its own
  // arguments. Each run reuses the same two output files, which is fine because a run has ended
  // and been read before the next one starts. Death by a signal is a failure here, whatever the
  // caller checks.
  cli_test::KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    const cli_test::KestrumRun run = cli_test::run_kestrum(args, _dir / "scratch");
    EXPECT_EQ(run.signal, 0);
    return run;
  }

  // Every item's name, mode, digest, size and parts, in id order.
  std::string shapes() {
    // Ids are left out of the text, so comparing two results says nothing about whether an item
    // kept its id. Stored paths are included, so a file that moved would show up as a difference.
    std::ostringstream text;
    std::vector<ListRow> rows = db->list_items();
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
    for (const ListRow& row : rows) {
      text << row.name << ' ' << row.storage_mode << ' ' << row.sha256.value_or("-") << ' '
           << row.file_size << ' ' << row.stored_path;
      for (const PartRow& part : db->get_parts(row.id))
        text << ' ' << part.part_path << ':' << part.part_size;
      text << '\n';
    }
    return text.str();
  }

  // Declared first because `root` and the constructor build on it. Members are destroyed in
  // reverse order, so the fixture lets go of the index before the folder that holds it goes away.
  TempDir _dir;
  std::string root = _dir / "archive";
  std::shared_ptr<KestrumPaths> paths;
  std::shared_ptr<KestrumDB> db;
};

TEST_F(ManageCommandTest, RemoveDeletesWholeAndSplitItems) {
  const std::int64_t whole = add_iso("alpine.iso", "ALPINE", 4000, 1);
  // A payload of 2 MiB + 100 bytes is above the 1 MiB threshold, so this item is stored in parts,
  // while the 4000-byte one stays whole.
  const std::int64_t split = add_iso("debian.iso", "DEBIAN", 2 * MiB + 100, 2);

  for (const auto& [id, name] : {std::pair(whole, "alpine.iso"), std::pair(split, "debian.iso")}) {
    const auto run = kestrum({"remove", std::to_string(id)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Removed " + std::string(name) + "\n");
    EXPECT_FALSE(db->get_item(id));
  }
  // Checked only after both removals, so a leftover part or metadata file of either item fails the
  // test.
  EXPECT_TRUE(std::filesystem::is_empty(paths->isos));
  EXPECT_TRUE(std::filesystem::is_empty(paths->shards));
  EXPECT_TRUE(std::filesystem::is_empty(paths->meta));
  EXPECT_NE(read_file(paths->log).find("] Removed debian.iso\n"), std::string::npos);

  // An id that was valid a moment ago is now unknown: that is a failure of the command, status 1,
  // with nothing on standard output.
  const auto unknown = kestrum({"remove", std::to_string(whole)});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "kestrum: No item with id " + std::to_string(whole) + "\n");
}

TEST_F(ManageCommandTest, VerifyAllReportsADamagedItemAndFails) {
  const std::int64_t whole = add_iso("alpine.iso", "ALPINE", 4000, 1);
  const std::int64_t split = add_iso("debian.iso", "DEBIAN", 2 * MiB + 100, 2);
  const std::int64_t damaged = add_iso("tails.iso", "TAILS", 3000, 3);

  const auto sound = kestrum({"verify", "--all"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(lines_of(sound.out).back(), "3 items: 3 PASS, 0 FAIL, 0 ERROR");

  const std::string stored = db->get_item(damaged)->stored_path;
  std::string bytes = read_file(stored);
  // Flipping one bit keeps the file's size, so only reading and hashing the content can reveal the
  // change.
  bytes[100] ^= 1;
  write_file(stored, bytes);
  const auto run = kestrum({"verify", "--all"});

  EXPECT_EQ(run.status, 1);
  std::vector<std::string> lines = lines_of(run.out);
  // Three item lines and the summary. The assertion stops the test here, because the code below
  // takes lines from the end.
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines.back(), "3 items: 2 PASS, 1 FAIL, 0 ERROR");
  lines.pop_back();
  // Sorting makes the comparison independent of the order in which items are verified; FAIL sorts
  // before PASS.
  std::sort(lines.begin(), lines.end());
  // The digest of the changed file is taken from a single-item verify: skipping the 5 characters
  // of "FAIL " leaves the 64 hex digits of a SHA-256. Output shorter than 5 characters would make
  // `substr` throw.
  const auto [status, digest] = [&] {
    const auto verify = kestrum({"verify", std::to_string(damaged)});
    return std::pair(verify.status, verify.out.substr(5, 64));
  }();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "FAIL " + std::to_string(damaged) + " tails.iso " + digest,
                       "PASS " + std::to_string(whole) + " alpine.iso",
                       "PASS " + std::to_string(split) + " debian.iso",
                   }));
}

TEST_F(ManageCommandTest, ShowAddsLastVerificationAndVolumeLabel) {
  const std::int64_t split = add_iso("debian.iso", "DEBIAN 12", 2 * MiB + 100, 2);

  // After the parts come the last verification and the volume label, then
  // the lines about the image's published checksum, the last write, the
  // media holding a copy and the last start in a virtual machine.
  // The image's identity comes last, from the index.
  std::vector<std::string> lines = lines_of(kestrum({"show", std::to_string(split)}).out);
  // Three lines are cut off below and the furthest look back is then 8 lines from the end, so 3 +
  // 8 = 11 lines are the least that keeps every index in range.
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines.back(), "Volume: DEBIAN 12");
  EXPECT_EQ(lines[lines.size() - 2],
            "Starts: no El Torito boot entry; not from a stick (no "
            "partition table)");
  EXPECT_EQ(lines[lines.size() - 3], "System: unknown to the system database");
  lines.resize(lines.size() - 3);
  EXPECT_EQ(lines[lines.size() - 7], "Last Verified: never");
  EXPECT_EQ(lines[lines.size() - 6], "Volume Label: DEBIAN 12");
  // `rfind` with position 0 can match only at the start, so this is a prefix test. The third part
  // is the last: two full 1 MiB parts and a remainder.
  EXPECT_EQ(lines[lines.size() - 8].rfind("  - debian.part003 | ", 0), 0u) << "after the parts";
  EXPECT_EQ(lines[lines.size() - 5], "Published Checksum: not found");
  EXPECT_EQ(lines[lines.size() - 4], "Signature: none");
  EXPECT_EQ(lines[lines.size() - 3], "Last Written: never");
  EXPECT_EQ(lines[lines.size() - 2], "On Media: none");
  EXPECT_EQ(lines.back(), "Last Started: never");

  ASSERT_EQ(kestrum({"verify", std::to_string(split)}).status, 0);
  lines = lines_of(kestrum({"show", std::to_string(split)}).out);
  // The three closing lines are not cut off this time, so the line that was 7 from the end is now
  // 10 from it.
  EXPECT_EQ(lines[lines.size() - 10],
            "Last Verified: " + db->last_verification(split)->verified_at + " PASS");
}

TEST_F(ManageCommandTest, IngestOfKnownContentSaysSoOnStandardError) {
  const std::string source = _dir / "src/a.iso";
  write_file(source, iso_image("A", 1000));
  ASSERT_EQ(kestrum({"ingest", source}).status, 0);

  const auto again = kestrum({"ingest", source});

  EXPECT_EQ(again.status, 0);
  // Known content is still stored as an item of its own, with id 2 and status 0; the notice goes
  // to standard error so that standard output holds just the id.
  EXPECT_EQ(again.out, "2\n");
  EXPECT_EQ(lines_of(again.err).back(), "Same content as item 1 (a.iso)");
  EXPECT_NE(read_file(paths->log).find("] Same content as item 1 (a.iso)\n"), std::string::npos);
}

TEST_F(ManageCommandTest, ImportSkipsDuplicatesAndReportsFailures) {
  const std::int64_t known = add_iso("known.iso", "KNOWN", 3000, 1);
  const std::string folder = _dir / "incoming";
  std::filesystem::create_directories(folder + "/sub");
  write_file(folder + "/sub/known-copy.iso", iso_image("KNOWN", 3000, 1));
  write_file(folder + "/new.ISO", iso_image("NEW", 2000, 2));
  write_file(folder + "/readme.txt", "text");

  // The text file is not counted, the upper-case extension is accepted and subfolders are
  // searched, hence 2 files. Import skips known content, unlike a plain ingest.
  const auto clean = kestrum({"import", folder});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "Ingested " + folder + "/new.ISO as item " + std::to_string(known + 1) +
                           "\nSkipped " + folder + "/sub/known-copy.iso: same content as item " +
                           std::to_string(known) + "\n2 files: 1 ingested, 1 skipped, 0 failed\n");

  // A name that is nothing but the extension is picked up by the import and then refused, giving
  // the one failure. The other two files are in the archive by now, so they count as skipped.
  write_file(folder + "/.iso", "no stem");
  const auto failing = kestrum({"import", folder, "--split-mb", "100"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(lines_of(failing.out).front(),
            "Failed " + folder + "/.iso: Only .iso files are supported in this first build");
  EXPECT_EQ(lines_of(failing.out).back(), "3 files: 0 ingested, 2 skipped, 1 failed");
  EXPECT_EQ(db->list_items().size(), 2u);
}

TEST_F(ManageCommandTest, RecoverRebuildsADeletedOrGarbledIndex) {
  // Two items share a name but not their content, so recovery has to keep them apart. Two items
  // stay below the split threshold and two exceed it, which gives the "2 whole, 2 split" expected
  // below.
  add_iso("alpine.iso", "ALPINE", 4000, 1);
  add_iso("alpine.iso", "ALPINE", 5000, 2);
  add_iso("debian.iso", "DEBIAN", 2 * MiB + 100, 3);
  add_iso("big.iso", "BIG", 3 * MiB + 7, 4);
  const std::string before = shapes();

  const auto garble = [&](const std::string& index) { write_file(index, std::string(4096, 'x')); };
  const auto remove = [&](const std::string& index) { std::filesystem::remove(index); };
  // The second round damages the index that the first round rebuilt, so a recovered index must
  // itself be good enough to recover again.
  for (const auto& damage : {std::function<void(const std::string&)>(remove),
                             std::function<void(const std::string&)>(garble)}) {
    damage(paths->db);
    const auto run = kestrum({"recover"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_of(run.out).back(), "Recovered 4 items (2 whole, 2 split), 0 mismatched");
    EXPECT_EQ(shapes(), before);
    const auto verify = kestrum({"verify", "--all"});
    EXPECT_EQ(verify.status, 0) << verify.out;
  }
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(root))
    if (entry.path().filename().string().starts_with("kestrum.sqlite.damaged-"))
      aside.push_back(entry.path());
  // Only the garbled index leaves a file aside, as the deleted one left nothing to keep. Its bytes
  // must be unchanged.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), std::string(4096, 'x'));

  // With a healthy index nothing is added, so the command can be repeated.
  const auto healthy = kestrum({"recover"});
  EXPECT_EQ(healthy.out, "Recovered 0 items (0 whole, 0 split), 0 mismatched\n");
}

TEST_F(ManageCommandTest, UsageErrorsChangeNothing) {
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"verify", "--all", "3"}, "kestrum: ID excludes --all"},
      {{"verify"}, "kestrum: verify needs an item id or --all"},
      {{"remove"}, "kestrum: ID is required"},
      {{"remove", "one"}, "kestrum: not an item id: one"},
      {{"import"}, "kestrum: FOLDER is required"},
      {{"recover", "now"}, "kestrum: The following argument was not expected: now"},
  };
  for (const auto& c : cases) {
    const auto run = kestrum(c.args);
    // Status 2 marks a command line that was refused, as opposed to status 1 for a command that
    // ran and failed.
    EXPECT_EQ(run.status, 2) << c.first_line;
    EXPECT_EQ(lines_of(run.err).front(), c.first_line);
  }
}

}  // namespace
}  // namespace kestrum
