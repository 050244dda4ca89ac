/*
 * Rebuilds archived items into one image and verifies their stored bytes against the recorded
 * SHA-256, then checks files, index rows and error texts. SetUp ingests one item stored whole and
 * one stored in parts; the tests reach them through the ids `whole` and `split` and compare
 * results with the contents kept in memory. Damage and archive-target tests take their cases from
 * tables of functions, which alter the files before the engine runs. A verification is recorded in
 * the index, so snapshots of the archive root leave the index file out where one ran, while a
 * refused rebuild must leave even the index alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/fault_helpers.h"

namespace kestrum::engine_test {
namespace {

class RebuildVerifyTest : public EngineTest {
 protected:
  // A whole item (ubuntu.iso, 3000 bytes) and a split item (debian.iso,
  // three parts of 1 MiB, 1 MiB and 1000 bytes).
  void SetUp() override {
    EngineTest::SetUp();
    whole_content = pattern_bytes(3000, 3);
    split_content = pattern_bytes(2 * MiB + 1000, 4);
    const std::string whole_src = source("ubuntu.iso", whole_content);
    // Neither this mode nor the 0600 below equals what a new file gets under a umask of 022, which
    // is 0644, so a rebuild that carried the source mode over would show.
    ASSERT_EQ(::chmod(whole_src.c_str(), 0604), 0);
    // The first entry is the access time, the second the modification time. The 42 nanoseconds
    // show whether a rebuild keeps more than whole seconds.
    const struct timespec times[2] = {{1100000000, 0}, {1300000000, 42}};
    ASSERT_EQ(::utimensat(AT_FDCWD, whole_src.c_str(), times, 0), 0);
    const std::string split_src = source("debian.iso", split_content);
    ASSERT_EQ(::chmod(split_src.c_str(), 0600), 0);
    // Comes after chmod and utimensat, so the ingest sees the final mode and times. With a
    // threshold of 1 MiB the 3000 bytes stay whole, while 2,098,152 bytes become parts of
    // 1,048,576, 1,048,576 and 1000.
    whole = engine(MiB).ingest_file(whole_src, std::nullopt, 1);
    split = engine(MiB).ingest_file(split_src, std::nullopt, 1);
    // Drops what the two ingests reported, so a later check for no messages speaks of the rebuild
    // or verify alone.
    messages.clear();
  }

 public:
  // Gives back the text of the KestrumError that `run` throws. If nothing is thrown, it records a
  // failure and returns an empty string, which then differs from the caller's expected message
  // too. Other exception types pass through to GoogleTest.
  std::string expect_failure(const std::function<void()>& run) {
    try {
      run();
    } catch (const KestrumError& error) {
      return error.what();
    }
    ADD_FAILURE() << "expected a failure";
    return {};
  }

  // Public because the `arrange` functions of ArchiveTargetCase are lambdas outside the class and
  // read `split` through a reference to the fixture.
  std::string whole_content;
  std::string split_content;
  std::int64_t whole = 0;
  std::int64_t split = 0;
};

TEST_F(RebuildVerifyTest, WholeItemIsCopiedWithTimesAndTheNewFileModeIntoANewFolder) {
  const std::string out = dir / "out/a/b";

  const std::string rebuilt = engine().rebuild_item(whole, out);

  EXPECT_EQ(rebuilt, out + "/ubuntu.iso");
  EXPECT_EQ(read_file(rebuilt), whole_content);
  const struct stat st = stat_of(rebuilt);
  // umask can be read only by setting it, so the old value is put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // The mode follows the process's umask, but the modification time below follows the source file.
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 42);
  EXPECT_TRUE(messages.empty());
}

TEST_F(RebuildVerifyTest, SplitItemIsJoinedIntoANewFileThatPassesTheChecksumTool) {
  const std::string out = dir / "out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  // At 5 MiB the old file is longer than the image, so writing over it in place without cutting it
  // would leave a tail of x bytes.
  write_file(out + "/debian.iso", std::string(5 * MiB, 'x'));  // replaced, not appended to
  const mode_t mask = ::umask(022);
  ::umask(mask);

  const std::string rebuilt = engine().rebuild_item(split, out);

  EXPECT_EQ(rebuilt, out + "/debian.iso");
  EXPECT_EQ(read_file(rebuilt), split_content);
  // The archive's own checksum file is put beside the rebuilt image, and the tool runs inside that
  // folder because the file lists the image by its bare name.
  write_file(out + "/debian.iso.sha256", read_file(root + "/meta/debian.iso.sha256"));
  const auto [status, output] =
      run_command("cd " + shell_quote(out) + " && sha256sum -c debian.iso.sha256");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "debian.iso: OK\n");

  // `out` already held a debian.iso, so a second folder is needed to see the mode given where no
  // earlier file exists.
  const std::string fresh = engine().rebuild_item(split, dir / "fresh");
  EXPECT_EQ(stat_of(fresh).st_mode & 07777, 0666u & ~mask) << "a new file, default permissions";
}

TEST_F(RebuildVerifyTest, UnknownItemFailsBeforeAnyFolderIsCreated) {
  // Only two items were ingested, so id 99 has no row. That `out` itself is absent, not just
  // `out/x`, shows the lookup comes before any folder is made.
  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(99, dir / "out/x"); }),
            "Kestrum item not found: 99");
  EXPECT_FALSE(exists(dir / "out"));
  EXPECT_EQ(expect_failure([&] { engine().verify_item(99); }), "Kestrum item not found: 99");
}

TEST_F(RebuildVerifyTest, SplitItemWithoutPartRowsFailsAfterTheFolderIsMade) {
  // Adds an index row marked as split, with no part rows and no files behind it.
  ItemPayload payload("lost.iso", root + "/shards/lost/lost.manifest.txt", "split", 10);
  const std::int64_t lost = db->add_item(payload);
  const auto before = tree_snapshot(root);

  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(lost, dir / "out/y"); }),
            "No parts found for split archive");
  EXPECT_EQ(listing(dir / "out/y"), std::set<std::string>{});
  EXPECT_TRUE(exists(dir / "out/y"));
  EXPECT_EQ(expect_failure([&] { engine().verify_item(lost); }),
            "No parts found for split archive");
  // Only the index changed: it records the failed verification.
  auto after = tree_snapshot(root);
  after.erase(paths->db);
  auto files_before = before;
  files_before.erase(paths->db);
  EXPECT_EQ(after, files_before);
  // The error is stored with the item as well as thrown, so a verification that could not finish
  // still leaves a record.
  EXPECT_EQ(db->last_verification(lost)->error, "No parts found for split archive");
}

TEST_F(RebuildVerifyTest, PartsAreJoinedInRowOrderWhateverTheirNamesAndModes) {
  const std::string a = dir / "src/a.part", z = dir / "src/z.part";
  write_file(a, "second-");
  write_file(z, "first-");
  const std::string joined = dir / "joined";
  write_file(joined, "first-second-");
  ItemPayload payload("odd.iso", dir / "src/none.manifest.txt", "chunked", 13);
  // A rebuild compares the joined bytes with the recorded digest, so the row needs the digest of
  // the two parts in their right order.
  payload.sha256 = sha256sum_of(joined);
  // The rows list z.part first, so sorting by name or path would give "second-first-". The sizes 6
  // and 7 add up to the 13 recorded, and a row marked "chunked" is joined just like one marked
  // "split".
  const std::int64_t odd = db->add_item_with_parts(payload, {{"z.part", z, 6}, {"a.part", a, 7}});

  EXPECT_EQ(read_file(engine().rebuild_item(odd, dir / "out")), "first-second-");
  const VerifyResult result = engine().verify_item(odd);
  EXPECT_TRUE(result.match);
  EXPECT_EQ(result.digest, sha256sum_of(joined));
}

TEST_F(RebuildVerifyTest, PartsThatAddUpToAnotherSizeThanTheItemsAreRefused) {
  const std::string a = dir / "src/a.part", b = dir / "src/b.part";
  write_file(a, "first-");
  write_file(b, "second-");
  ItemPayload payload("sum.iso", dir / "src/none.manifest.txt", "split", 14);
  // Each file is as long as its own row says, so a check of single parts finds nothing. Only the
  // sum is off: 6 + 7 = 13 against 14.
  const std::int64_t id = db->add_item_with_parts(payload, {{"a.part", a, 6}, {"b.part", b, 7}});
  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(id, dir / "out"); }),
            "The parts of sum.iso hold 13 bytes, 14 recorded");
  EXPECT_EQ(listing(dir / "out"), std::set<std::string>{});
}

TEST_F(RebuildVerifyTest, UntouchedItemsVerifyAndVerifyWritesNoFile) {
  auto before = tree_snapshot(root);

  const VerifyResult whole_result = engine().verify_item(whole);
  const VerifyResult split_result = engine().verify_item(split);

  EXPECT_TRUE(whole_result.match);
  EXPECT_EQ(whole_result.digest, item(whole).sha256);
  EXPECT_TRUE(split_result.match);
  EXPECT_EQ(split_result.digest, item(split).sha256);
  // Reaches the digest by another route: the same content as one file. A digest taken over the
  // manifest, or over the parts one by one, would not equal it.
  EXPECT_EQ(split_result.digest, sha256sum_of(source("copy.iso", split_content)));
  // Only the index changes: it records both verifications.
  auto after = tree_snapshot(root);
  before.erase(paths->db);
  after.erase(paths->db);
  EXPECT_EQ(after, before);
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(db->last_verification(whole)->passed);
  EXPECT_EQ(db->last_verification(split)->digest, split_result.digest);
}

// One way to damage a stored file. The tests use `split_item` to pick the item and the file, call
// `damage`, and pass the resulting digest to `refusal`, which can therefore name a digest not
// known when the table is built.
struct DamageCase {
  const char* label;
  bool split_item;
  // Called with the path of the file to damage and the item's image before the damage. It must
  // change the file on disk and return the matching image, since the expected digest is computed
  // from that return value.
  std::function<std::string(const std::string& whole, const std::string& split)> damage;
  // What a rebuild says of the damaged file `target`, whose image now has
  // the digest `now`.
  std::function<std::string(const std::string& target, const std::string& now)> refusal;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const DamageCase& c, std::ostream* out) {
  *out << c.label;
}

class DamageTest : public RebuildVerifyTest, public ::testing::WithParamInterface<DamageCase> {};

// Each damage returns the image as it now reads.
TEST_P(DamageTest, VerifyReportsTheNewDigestAndKeepsTheStatus) {
  const DamageCase& c = GetParam();
  const std::int64_t id = c.split_item ? split : whole;
  // For the split item the target is its second part, which holds image bytes from 1 MiB up to 2
  // MiB. A file offset of 17 is therefore image offset MiB + 17.
  const std::string target =
      c.split_item ? db->get_parts(split).at(1).part_path : item(whole).stored_path;
  const std::string now = c.damage(target, c.split_item ? split_content : whole_content);
  const std::string reference = dir / "now.iso";
  write_file(reference, now);

  const VerifyResult result = engine().verify_item(id);

  // Damaged content, even of another length, is a result and not an exception: verify still
  // returns the digest of what it read. A missing file, by contrast, makes it throw.
  EXPECT_FALSE(result.match);
  EXPECT_EQ(result.digest, sha256sum_of(reference));
  // Guards the test itself, as a damage function that changed nothing would give the recorded
  // digest.
  EXPECT_NE(result.digest, item(id).sha256);
  EXPECT_EQ(item(id).status, "stored");
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
}

// A rebuild counts what each file gives and hashes what it writes: a
// damaged item is refused, saying why, and nothing is published under its
// name, not even over an earlier good copy.
TEST_P(DamageTest, RebuildRefusesItAndPublishesNothing) {
  const DamageCase& c = GetParam();
  const std::int64_t id = c.split_item ? split : whole;
  const std::string name = item(id).name;
  const std::string out = dir / "out";
  // Has to run before the damage: it puts a good copy under the item's name, which the refused
  // rebuild must leave as it is.
  const std::string good = read_file(engine().rebuild_item(id, out));
  const std::string target =
      c.split_item ? db->get_parts(split).at(1).part_path : item(whole).stored_path;
  const std::string now = c.damage(target, c.split_item ? split_content : whole_content);
  const std::string reference = dir / "now.iso";
  write_file(reference, now);

  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(id, out); }),
            c.refusal(target, sha256sum_of(reference)));
  EXPECT_EQ(read_file(out + "/" + name), good);
  // The good copy being the sole entry means that the refused rebuild's temporary file is gone
  // too.
  EXPECT_EQ(listing(out), std::set<std::string>{name});
  // Here no earlier copy exists, so an empty folder shows that the refused image was not published
  // at all.
  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(id, dir / "fresh"); }),
            c.refusal(target, sha256sum_of(reference)));
  EXPECT_EQ(listing(dir / "fresh"), std::set<std::string>{});
}

// Appends one byte to the file and inserts the same byte into the image at `at`, which must be
// where that file ends in the image. For the second part this is 2 MiB, so the byte lands between
// parts two and three; for the whole item it is 3000, where the remaining substring is empty. A
// larger `at` would make substr throw.
std::string append_byte(const std::string& path, const std::string& image, std::size_t at) {
  // The temporary stream is closed at the end of this statement, so the byte is in the file before
  // the function returns.
  std::ofstream(path, std::ios::binary | std::ios::app).put('+');
  return image.substr(0, at) + "+" + image.substr(at);
}

std::function<std::string(const std::string&, const std::string&)> not_the_digest(
    const std::string& name) {
  // Captures the name by value, because the returned function outlives the temporary string made
  // from the literal at the call.
  return [name](const std::string&, const std::string& now) {
    return "The rebuilt image of " + name + " does not match the recorded SHA-256: " + now;
  };
}

// Builds the message for a file that ends early. It names the stored file, not the item, so a
// damaged part can be found: `shorter(100, MiB)` ends in "(100 of 1048576 bytes)".
std::function<std::string(const std::string&, const std::string&)> shorter(std::int64_t got,
                                                                           std::int64_t of) {
  return [got, of](const std::string& target, const std::string&) {
    return "Stored file is shorter than recorded: " + target + " (" + std::to_string(got) + " of " +
           std::to_string(of) + " bytes)";
  };
}

// The message gives the recorded size and not the real one: a file of 3001 bytes is reported as
// "more than 3000 bytes".
std::function<std::string(const std::string&, const std::string&)> longer(std::int64_t than) {
  return [than](const std::string& target, const std::string&) {
    return "Stored file is longer than recorded: " + target + " (more than " +
           std::to_string(than) + " bytes)";
  };
}

// `path` is the file to damage, `image` the image before the damage.
std::string flip_image_byte(const std::string& path, const std::string& image,
                            std::int64_t at_in_image, std::int64_t at_in_file) {
  // Opening for both reading and writing keeps the existing content; an output-only stream would
  // empty the file first.
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(at_in_file);
  // Flipping one bit yields a different byte whatever the old value was, and the length stays the
  // same, so only the digest can tell.
  const char changed = static_cast<char>(image[at_in_image] ^ 0x20);
  file.put(changed);
  std::string now = image;
  now[at_in_image] = changed;
  return now;
}

// The labels become part of the test names through the last lambda, so they must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamageTest,
    ::testing::Values(DamageCase{"WholeByteChanged", false,
                                 [](const std::string& path, const std::string& image) {
                                   return flip_image_byte(path, image, 1234, 1234);
                                 },
                                 not_the_digest("ubuntu.iso")},
                      DamageCase{"PartByteChanged", true,
                                 [](const std::string& path, const std::string& image) {
                                   return flip_image_byte(path, image, MiB + 17, 17);
                                 },
                                 not_the_digest("debian.iso")},
                      DamageCase{"PartTruncated", true,
                                 [](const std::string& path, const std::string& image) {
                                   EXPECT_EQ(::truncate(path.c_str(), 100), 0);
                                   // The second part shrinks to 100 bytes, so the third follows
                                   // directly: 1,048,576 + 100 + 1000 = 1,049,676 bytes.
                                   return image.substr(0, MiB + 100) + image.substr(2 * MiB);
                                 },
                                 shorter(100, MiB)},
                      DamageCase{"PartGrown", true,
                                 [](const std::string& path, const std::string& image) {
                                   return append_byte(path, image, 2 * MiB);
                                 },
                                 longer(MiB)},
                      DamageCase{"WholeTruncated", false,
                                 [](const std::string& path, const std::string& image) {
                                   EXPECT_EQ(::truncate(path.c_str(), 2999), 0);
                                   return image.substr(0, 2999);
                                 },
                                 shorter(2999, 3000)},
                      DamageCase{"WholeGrown", false,
                                 [](const std::string& path, const std::string& image) {
                                   return append_byte(path, image, 3000);
                                 },
                                 longer(3000)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RebuildVerifyTest, AMissingStoredFileOrPartIsNamedAndVerifyWritesNothing) {
  // Read before the files go. Unlinking leaves the rows in place, so the engine still looks for
  // these paths.
  const std::vector<PartRow> parts = db->get_parts(split);
  ASSERT_EQ(::unlink(parts.at(1).part_path.c_str()), 0);
  const std::string stored = item(whole).stored_path;
  ASSERT_EQ(::unlink(stored.c_str()), 0);
  const std::string part_message = "No such file or directory: " + parts.at(1).part_path;
  const std::string whole_message = "No such file or directory: " + stored;

  EXPECT_EQ(expect_failure([&] { engine().verify_item(split); }), part_message);
  EXPECT_EQ(expect_failure([&] { engine().verify_item(whole); }), whole_message);
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});

  // The split item's first part is still present, so this failure may come after bytes have been
  // written; the empty listing below covers that case.
  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(split, dir / "out"); }), part_message);
  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(whole, dir / "out"); }), whole_message);
  // Neither a partial image under the item's name nor a temporary file stays.
  EXPECT_EQ(listing(dir / "out"), std::set<std::string>{});
}

// A progress callback that sends its own process `signal` once `fraction` of
// the bytes are done.
ProgressFn signal_at(int signal, double fraction) {
  return [signal, fraction](const Progress& p) {
    // Without the check on `total`, a report of 0 of 0 bytes would pass the comparison and raise
    // the signal at once. Pass this callback only to a rebuild in a child process, because the
    // signal would otherwise hit the test program.
    if (p.total > 0 && static_cast<double>(p.done) >= fraction * static_cast<double>(p.total))
      ::raise(signal);
  };
}

TEST_F(RebuildVerifyTest, AnInterruptedOrFailedRebuildNeverLeavesAShortImage) {
  const std::string out = dir / "out";
  for (const auto& [item_id, content] : {std::pair{whole, whole_content}, {split, split_content}}) {
    // A copy, since lambdas below cannot capture a structured binding.
    const std::int64_t id = item_id;
    const std::string name = item(id).name;
    SCOPED_TRACE(name);
    // A complete copy from an earlier rebuild stays whole through everything
    // below.
    ASSERT_EQ(read_file(engine().rebuild_item(id, out)), content);
    // SIGKILL cannot be caught, so the earlier copy has to survive without any cleanup code
    // running. For the whole item the signal comes at the first report of at least 1200 of 3000
    // bytes.
    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
      SCOPED_TRACE(signal);
      const ChildOutcome outcome =
          run_in_child({}, [&] { engine().rebuild_item(id, out, signal_at(signal, 0.4)); });
      EXPECT_EQ(outcome.signal, signal) << outcome.message;
      EXPECT_EQ(read_file(out + "/" + name), content);
      // At most the killed rebuild's temporary file besides it.
      std::size_t temporary = 0;
      for (const std::string& entry : listing(out))
        temporary += entry.starts_with("." + name) ? 1 : 0;
      // The folder is not emptied between signals, so the limit of one also shows that leftovers
      // do not pile up over the three rounds.
      EXPECT_LE(temporary, 1u);
    }
    // The limit of 1000 bytes lies below both images, so writing fails with an error instead of
    // ending the process. The message names the final path, not the temporary file.
    const ChildOutcome failed =
        run_in_child(file_size_limit(1000), [&] { engine().rebuild_item(id, out); });
    EXPECT_EQ(failed.message, "File too large: " + out + "/" + name);
    EXPECT_EQ(read_file(out + "/" + name), content);
    // The next rebuild of the name clears what killed ones left.
    EXPECT_EQ(read_file(engine().rebuild_item(id, out)), content);
    // In the second pass the folder also holds the first item's image, so the loop looks for the
    // temporary prefix instead of comparing the whole listing.
    std::set<std::string> left = listing(out);
    EXPECT_TRUE(left.count(name)) << name;
    for (const std::string& entry : left) {
      EXPECT_FALSE(entry.starts_with("." + name)) << entry;
    }
  }
  EXPECT_EQ(listing(out), (std::set<std::string>{"ubuntu.iso", "debian.iso"}));
}

TEST_F(RebuildVerifyTest, RebuildOntoItsOwnStoredFileFailsAndChangesNothing) {
  const std::string stored = item(whole).stored_path;
  const auto before = tree_snapshot(root);

  // Whole images are stored in `isos` under the item's name, so source and target are one file
  // here.
  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(whole, paths->isos); }),
            "'" + stored + "' and '" + stored + "' are the same file");
  EXPECT_EQ(read_file(stored), whole_content);
  // The index is included in this comparison, unlike after a verify, since a rebuild that fails
  // records nothing.
  EXPECT_EQ(tree_snapshot(root), before);
}

// Ways in which the output path can lead to a file the archive owns: directly, through a symbolic
// link or through a hard link. Comparing path strings would catch just the first.
struct ArchiveTargetCase {
  const char* label;
  // Makes {out}/{name of the rebuilt item} a file of the archive; returns the
  // output folder.
  std::function<std::string(RebuildVerifyTest&, std::int64_t second)> arrange;
};

void PrintTo(const ArchiveTargetCase& c, std::ostream* out) {
  *out << c.label;
}

class ArchiveTargetTest : public RebuildVerifyTest,
                          public ::testing::WithParamInterface<ArchiveTargetCase> {};

TEST_P(ArchiveTargetTest, RebuildRefusesToOverwriteIt) {
  // A second ubuntu.iso, stored as isos/ubuntu_1.iso.
  ASSERT_EQ(::mkdir((dir / "src/b").c_str(), 0755), 0);
  const std::int64_t second = engine().ingest_file(source("b/ubuntu.iso", "other"));
  // The second item's own file is ubuntu_1.iso but its name is ubuntu.iso, so a rebuild into
  // `isos` aims at the first item's image and not at its own source.
  const std::string out = GetParam().arrange(*this, second);
  // Taken after the second ingest, which itself changes the archive.
  const auto before = tree_snapshot(root);

  EXPECT_EQ(expect_failure([&] { engine().rebuild_item(second, out); }),
            "Refusing to overwrite a file of the archive: " + out + "/ubuntu.iso");
  EXPECT_EQ(tree_snapshot(root), before);
  EXPECT_EQ(read_file(item(whole).stored_path), whole_content);
  EXPECT_EQ(read_file(db->get_parts(split).at(0).part_path), split_content.substr(0, MiB));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ArchiveTargetTest,
    ::testing::Values(
        ArchiveTargetCase{"AnotherItemsImage",
                          [](RebuildVerifyTest& t, std::int64_t) { return t.paths->isos; }},
        ArchiveTargetCase{"LinkToAPart",
                          [](RebuildVerifyTest& t, std::int64_t) {
                            const std::string out = t.dir / "out";
                            EXPECT_EQ(::mkdir(out.c_str(), 0755), 0);
                            const std::string part = t.db->get_parts(t.split).at(0).part_path;
                            // Opening this name for writing would follow the link and overwrite
                            // the part inside the archive.
                            EXPECT_EQ(::symlink(part.c_str(), (out + "/ubuntu.iso").c_str()), 0);
                            return out;
                          }},
        ArchiveTargetCase{"HardLinkToAManifest",
                          [](RebuildVerifyTest& t, std::int64_t) {
                            const std::string out = t.dir / "out";
                            EXPECT_EQ(::mkdir(out.c_str(), 0755), 0);
                            // For a split item `stored_path` is the manifest, not an image.
                            const std::string manifest = t.item(t.split).stored_path;
                            // A hard link has no target path to resolve; only device and inode
                            // numbers show that both names are one file. link() also needs both
                            // folders on the same file system.
                            EXPECT_EQ(::link(manifest.c_str(), (out + "/ubuntu.iso").c_str()), 0);
                            return out;
                          }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kestrum::engine_test
