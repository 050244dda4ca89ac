/*
 * Ingests small generated images and checks what is left behind: the item row, the stored bytes,
 * the manifest, the checksum file, the staging folder and the log messages. Tests take their
 * folders, index and message list from a shared fixture, and the argument to its engine() decides
 * whether an image is stored whole or split. Split results are compared with what the system's
 * split tool cuts from the same file, and refused input must leave nothing behind. Two
 * table-driven groups run one body over many sizes and many refusals, and a last test follows
 * progress reports through ingest, verify and rebuild.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <regex>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/kestrum_archive.h"
#include "engine/storing/split_naming.h"
#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

using IngestTest = EngineTest;

// UTC time to the second with a closing Z. It is used with regex_match, so the whole value must
// have this form, with no fraction or offset.
const std::regex TIMESTAMP("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z");

TEST_F(IngestTest, SmallImageIsStoredWholeWithItsRowChecksumFileAndLog) {
  const std::string content = pattern_bytes(3000);
  const std::string src = source("ubuntu-24.04.iso", content);
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);
  // The first entry is the access time and the second the modification time. They differ, so
  // mixing them up would show, and the odd nanoseconds catch a copy that keeps whole seconds only.
  const struct timespec times[2] = {{1000000000, 5}, {1200000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

  // A split size is passed, yet a whole item records none.
  const std::int64_t id = engine().ingest_file(src, std::nullopt, 100);

  const ItemRow row = item(id);
  const std::string stored = root + "/isos/ubuntu-24.04.iso";
  EXPECT_EQ(row.name, "ubuntu-24.04.iso");
  EXPECT_EQ(row.source_url, std::nullopt);
  EXPECT_EQ(row.original_path, src);
  EXPECT_EQ(row.stored_path, stored);
  EXPECT_EQ(row.storage_mode, "direct");
  EXPECT_EQ(row.category, "general");
  EXPECT_EQ(row.sha256, sha256sum_of(src));
  EXPECT_EQ(row.file_size, 3000);
  EXPECT_EQ(row.split_size_mb, std::nullopt);
  EXPECT_EQ(row.part_count, 0);
  EXPECT_EQ(row.status, "stored");
  EXPECT_TRUE(std::regex_match(row.created_at, TIMESTAMP)) << row.created_at;
  EXPECT_EQ(row.updated_at, row.created_at);
  EXPECT_TRUE(db->get_parts(id).empty());

  EXPECT_EQ(read_file(stored), content);
  const struct stat st = stat_of(stored);
  // The mode is the one every stored file gets, not the source's.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // The umask can only be read by setting it, so the lines above set one and put the old one back
  // at once. With a umask of 022 the expected mode is 0644, which differs from the source's 0640.
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(read_file(src), content) << "the source must stay as it was";

  EXPECT_EQ(read_file(root + "/meta/ubuntu-24.04.iso.sha256"),
            sha256sum_of(src) + "  ubuntu-24.04.iso\n");
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  EXPECT_EQ(listing(paths->shards), std::set<std::string>{});
  // The size is shown in units of 1024: 3000 / 1024 gives 2.93 KB.
  EXPECT_EQ(messages, (std::vector<std::string>{"Ingesting ubuntu-24.04.iso (2.93 KB)",
                                                "Stored ubuntu-24.04.iso as direct"}));
}

TEST_F(IngestTest, EmptyAndUpperCaseImagesAreAccepted) {
  const std::int64_t empty = engine().ingest_file(source("empty.iso", ""));
  const std::int64_t upper = engine().ingest_file(source("Kali.Live.ISO", "x"));

  EXPECT_EQ(item(empty).file_size, 0);
  // This is the SHA-256 of no bytes at all, so an empty image still gets a real checksum rather
  // than a blank one.
  EXPECT_EQ(item(empty).sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(item(upper).stored_path, root + "/isos/Kali.Live.ISO");
  // The content is a single x, so the category can only come from the name. The Ubuntu image in
  // the test above gets general.
  EXPECT_EQ(item(upper).category, "security");
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Ingesting empty.iso (0.00 B)", "Stored empty.iso as direct",
                          "Ingesting Kali.Live.ISO (1.00 B)", "Stored Kali.Live.ISO as direct"}));
}

TEST_F(IngestTest, LargeImageIsSplitStraightFromTheSource) {
  const std::string content = pattern_bytes(2 * MiB + MiB / 2);
  const std::string src = source("ubuntu.iso", content);

  // The engine() argument sets the image size at which splitting starts, while the last argument
  // only sets the part size in MB. With 0 even a three-byte image is split; without an argument
  // the images in these tests stay whole, whatever split size is passed.
  const std::int64_t id = engine(MiB).ingest_file(src, std::nullopt, 1);

  const std::string container = root + "/shards/ubuntu";
  const std::vector<PartRecord> expected_parts = {
      {"ubuntu.part001", container + "/ubuntu.part001", MiB},
      {"ubuntu.part002", container + "/ubuntu.part002", MiB},
      {"ubuntu.part003", container + "/ubuntu.part003", MiB / 2},
  };
  EXPECT_EQ(db->get_parts(id), expected_parts);

  const ItemRow row = item(id);
  EXPECT_EQ(row.name, "ubuntu.iso");
  EXPECT_EQ(row.original_path, src);
  // A split item has no single image file, so its stored path points to the manifest, while the
  // checksum and size below still describe the whole source image.
  EXPECT_EQ(row.stored_path, container + "/ubuntu.manifest.txt");
  EXPECT_EQ(row.storage_mode, "split");
  EXPECT_EQ(row.sha256, sha256sum_of(src));
  EXPECT_EQ(row.file_size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(row.split_size_mb, 1);
  EXPECT_EQ(row.part_count, 3);
  EXPECT_EQ(row.status, "stored");

  const std::string manifest = read_file(container + "/ubuntu.manifest.txt");
  // Only the creation time may vary; every other byte and the order of the lines is fixed. Dots
  // and bars are escaped because they have a meaning of their own in a pattern. The sizes add up
  // to the image: 1048576 + 1048576 + 524288 = 2621440 bytes, or 2.5 MiB.
  const std::regex manifest_form(
      "name=ubuntu\\.iso\ncreated=(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z)\nparts=3\n"
      "split_mb=1\npart=ubuntu\\.part001\\|1048576\npart=ubuntu\\.part002\\|1048576\n"
      "part=ubuntu\\.part003\\|524288\n");
  EXPECT_TRUE(std::regex_match(manifest, manifest_form)) << manifest;

  // The parts are exactly what the split tool cuts from the same file.
  const std::string reference = dir / "reference";
  ASSERT_EQ(::mkdir(reference.c_str(), 0755), 0);
  // The tool writes into the current directory, hence the cd, and src must be an absolute path to
  // be found from there. The suffixes run aa, ab, ac, so the order of the names is the order of
  // the parts.
  ASSERT_EQ(run_command("cd " + shell_quote(reference) + " && split -b 1048576 " +
                        shell_quote(src) + " ref.")
                .first,
            0);
  const std::vector<std::string> cut = {"ref.aa", "ref.ab", "ref.ac"};
  EXPECT_EQ(listing(reference), std::set<std::string>(cut.begin(), cut.end()));
  for (std::size_t i = 0; i < cut.size(); ++i) {
    EXPECT_EQ(read_file(expected_parts[i].part_path), read_file(reference + "/" + cut[i]))
        << expected_parts[i].part_name;
  }

  EXPECT_EQ(listing(container), (std::set<std::string>{"ubuntu.part001", "ubuntu.part002",
                                                       "ubuntu.part003", "ubuntu.manifest.txt"}));
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  // No whole copy may turn up among the images either, as the parts are cut directly from the
  // source.
  EXPECT_EQ(listing(paths->isos), std::set<std::string>{});
  EXPECT_EQ(read_file(src), content) << "the source must stay as it was";
  EXPECT_EQ(read_file(root + "/meta/ubuntu.iso.sha256"), sha256sum_of(src) + "  ubuntu.iso\n");
  EXPECT_EQ(messages, (std::vector<std::string>{"Ingesting ubuntu.iso (2.50 MB)",
                                                "Stored ubuntu.iso as split"}));
}

struct BoundaryCase {
  const char* label;
  std::int64_t size;
  std::int64_t split_mb;
  // Expected sizes in part order; they add up to size, and their number is the expected part
  // count.
  std::vector<std::int64_t> part_sizes;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the struct.
// Without it a failing case would be printed as raw bytes instead of its label.
void PrintTo(const BoundaryCase& c, std::ostream* out) {
  *out << c.label;
}

class SplitBoundaryTest : public EngineTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(SplitBoundaryTest, PartsMatchTheSplitToolAndTheManifest) {
  const BoundaryCase& c = GetParam();
  const std::string src = source("disc.iso", pattern_bytes(c.size, 7));

  const std::int64_t id = engine(0).ingest_file(src, std::nullopt, c.split_mb);

  const std::vector<PartRow> parts = db->get_parts(id);
  // This has to stop the test on a mismatch, since the loop below uses the same index for both
  // lists.
  ASSERT_EQ(parts.size(), c.part_sizes.size());
  std::string manifest_parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The index counts from 0 but part names count from 1, so the first part is disc.part001.
    EXPECT_EQ(parts[i].part_name, part_name("disc", static_cast<std::int64_t>(i) + 1));
    EXPECT_EQ(parts[i].part_size, c.part_sizes[i]);
    EXPECT_EQ(stat_of(parts[i].part_path).st_size, c.part_sizes[i]);
    manifest_parts += "part=" + parts[i].part_name + "|" + std::to_string(c.part_sizes[i]) + "\n";
  }
  const std::string manifest = read_file(root + "/shards/disc/disc.manifest.txt");
  const std::string header_end = "split_mb=" + std::to_string(c.split_mb) + "\n";
  ASSERT_NE(manifest.find(header_end), std::string::npos) << manifest;
  // The split_mb line ends the header. Comparing everything after it proves that the part lines
  // come in order and that nothing follows the last one.
  EXPECT_EQ(manifest.substr(manifest.find(header_end) + header_end.size()), manifest_parts);
  // The leading line break ties the match to the start of a line, and the closing one keeps a
  // count of 1 from matching 10.
  EXPECT_NE(manifest.find("\nparts=" + std::to_string(parts.size()) + "\n"), std::string::npos);

  const std::string reference = dir / "reference";
  ASSERT_EQ(::mkdir(reference.c_str(), 0755), 0);
  ASSERT_EQ(run_command("cd " + shell_quote(reference) + " && split -a 3 -b " +
                        std::to_string(c.split_mb * MiB) + " " + shell_quote(src) + " ref.")
                .first,
            0);
  // The set keeps the names sorted, and with suffixes of equal length that is also the order in
  // which the tool cut the pieces. The loop below depends on this, and on the equal counts, when
  // it steps through both lists together.
  const std::set<std::string> cut = listing(reference);
  ASSERT_EQ(cut.size(), parts.size());
  auto next = cut.begin();
  for (const PartRow& part : parts) {
    EXPECT_EQ(read_file(part.part_path), read_file(reference + "/" + *next++)) << part.part_name;
  }
}

// An exact multiple must not end in an empty part: 2 MiB cut at 1 MiB gives two parts, and one
// byte more gives a third part of 1 byte. An image no larger than the split size still becomes a
// split item, with one part. The labels become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SplitBoundaryTest,
    ::testing::Values(BoundaryCase{"ExactMultiple", 2 * MiB, 1, {MiB, MiB}},
                      BoundaryCase{"OneByteMore", 2 * MiB + 1, 1, {MiB, MiB, 1}},
                      BoundaryCase{"SplitSizeAboveImage", 1000, 1, {1000}},
                      BoundaryCase{"SplitSizeEqualsImage", 2 * MiB, 2, {2 * MiB}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(IngestTest, SameFileTwiceGivesTwoItemsAndKeepsTheFirstChecksumFile) {
  const std::string first = source("ubuntu.iso", pattern_bytes(5000, 1));
  ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
  const std::string second = dir / "other/ubuntu.iso";
  write_file(second, pattern_bytes(6000, 2));

  const std::int64_t a = engine().ingest_file(first);
  const std::int64_t b = engine().ingest_file(second);
  const std::int64_t c = engine(0).ingest_file(first, std::nullopt, 1);
  const std::int64_t d = engine(0).ingest_file(first, std::nullopt, 1);

  EXPECT_EQ(std::set<std::int64_t>({a, b, c, d}).size(), 4u);
  EXPECT_EQ(item(a).stored_path, root + "/isos/ubuntu.iso");
  EXPECT_EQ(item(b).stored_path, root + "/isos/ubuntu_1.iso");
  // Names are counted separately in each folder: two images called ubuntu already lie in isos, yet
  // the first container in shards has no number. The second container becomes ubuntu_1, but the
  // files inside keep the plain name, because the folder already sets them apart.
  EXPECT_EQ(item(c).stored_path, root + "/shards/ubuntu/ubuntu.manifest.txt");
  EXPECT_EQ(item(d).stored_path, root + "/shards/ubuntu_1/ubuntu.manifest.txt");
  EXPECT_EQ(db->get_parts(d).at(0).part_path, root + "/shards/ubuntu_1/ubuntu.part001");
  EXPECT_EQ(item(c).sha256, item(d).sha256);
  EXPECT_EQ(read_file(root + "/isos/ubuntu.iso"), pattern_bytes(5000, 1));
  EXPECT_EQ(read_file(root + "/isos/ubuntu_1.iso"), pattern_bytes(6000, 2));

  // An earlier item's checksum file is never replaced; every line names the
  // item, not the numbered file.
  EXPECT_EQ(listing(paths->meta),
            (std::set<std::string>{"ubuntu.iso.sha256", "ubuntu.iso_1.sha256",
                                   "ubuntu.iso_2.sha256", "ubuntu.iso_3.sha256"}));
  // Whole and split items share the meta folder, so four ingests give one plain name and the
  // numbers 1 to 3. Here the number follows the full item name, as in ubuntu.iso_1.sha256, while a
  // stored image has it before the suffix, as in ubuntu_1.iso.
  EXPECT_EQ(read_file(root + "/meta/ubuntu.iso.sha256"), sha256sum_of(first) + "  ubuntu.iso\n");
  EXPECT_EQ(read_file(root + "/meta/ubuntu.iso_1.sha256"), sha256sum_of(second) + "  ubuntu.iso\n");
  EXPECT_EQ(read_file(root + "/meta/ubuntu.iso_3.sha256"), sha256sum_of(first) + "  ubuntu.iso\n");
}

TEST_F(IngestTest, BlanksInTheNameBecomeUnderscoresEverywhere) {
  const std::string content = pattern_bytes(MiB + 10);
  const std::int64_t whole = engine().ingest_file(source("My Distro.iso", content));
  const std::int64_t split = engine(MiB).ingest_file(source("My Distro.iso", content), {}, 1);

  EXPECT_EQ(item(whole).name, "My_Distro.iso");
  EXPECT_EQ(item(whole).stored_path, root + "/isos/My_Distro.iso");
  // Only names the engine creates are changed. The original path keeps its blank, or it would no
  // longer lead to the user's file.
  EXPECT_EQ(item(whole).original_path, dir / "src/My Distro.iso");
  EXPECT_EQ(item(split).name, "My_Distro.iso");
  EXPECT_EQ(item(split).stored_path, root + "/shards/My_Distro/My_Distro.manifest.txt");
  EXPECT_EQ(db->get_parts(split).at(1).part_name, "My_Distro.part002");
  // The first 19 characters are the whole first line: 5 for the key and its equals sign, 13 for
  // the name and 1 for the line break.
  EXPECT_EQ(read_file(root + "/shards/My_Distro/My_Distro.manifest.txt").substr(0, 19),
            "name=My_Distro.iso\n");
  EXPECT_EQ(listing(paths->meta),
            (std::set<std::string>{"My_Distro.iso.sha256", "My_Distro.iso_1.sha256"}));
  // A SHA-256 is 64 hex digits long, so this skips it and leaves the two blanks and the name.
  EXPECT_EQ(read_file(root + "/meta/My_Distro.iso.sha256").substr(64), "  My_Distro.iso\n");
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  EXPECT_EQ(messages[0], "Ingesting My_Distro.iso (1.00 MB)");
  // Each ingest logs two messages, so index 3 is the closing message of the second, split ingest.
  EXPECT_EQ(messages[3], "Stored My_Distro.iso as split");
}

TEST_F(IngestTest, ASourceThatIsItsOwnStagingCopyIsConsumed) {
  const std::string content = pattern_bytes(MiB + 3);
  const std::string whole_src = paths->tmp + "/whole.iso";
  const std::string split_src = paths->tmp + "/split.iso";
  const std::string elsewhere = paths->tmp + "/My Disc.iso";  // its item name differs
  write_file(whole_src, content);
  write_file(split_src, content);
  write_file(elsewhere, content);
  // Renaming within a file system keeps the inode and copying makes a new one, so this number
  // shows later which of the two happened. It must be read before the ingest, while the file still
  // has its old path.
  const ino_t whole_inode = stat_of(whole_src).st_ino;

  // The extra dot step means that the path is not spelled like the staging path, yet it must be
  // recognised as the same file. The row then holds the tidied form.
  const std::int64_t whole = engine().ingest_file(paths->tmp + "/./whole.iso", "https://x/w.iso");
  const std::int64_t split = engine(MiB).ingest_file(split_src, std::nullopt, 1);
  const std::int64_t copied = engine().ingest_file(elsewhere);

  // Moved by renaming, not copied.
  EXPECT_EQ(item(whole).stored_path, root + "/isos/whole.iso");
  EXPECT_EQ(stat_of(root + "/isos/whole.iso").st_ino, whole_inode);
  EXPECT_EQ(item(whole).original_path, root + "/tmp/whole.iso");
  EXPECT_EQ(item(whole).source_url, "https://x/w.iso");
  EXPECT_EQ(item(whole).sha256, sha256sum_of(root + "/isos/whole.iso"));
  EXPECT_EQ(item(split).storage_mode, "split");
  EXPECT_EQ(item(split).sha256, item(whole).sha256);
  // The second part starts at offset 1 MiB and holds the last 3 bytes. The source is gone from tmp
  // by now, so the expected bytes come from memory.
  EXPECT_EQ(read_file(db->get_parts(split).at(1).part_path), content.substr(MiB));
  EXPECT_EQ(item(copied).stored_path, root + "/isos/My_Disc.iso");
  EXPECT_EQ(read_file(root + "/isos/My_Disc.iso"), content);
  // Only the file that was not its own staging copy is left, unchanged.
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{"My Disc.iso"});
  EXPECT_EQ(read_file(elsewhere), content);
}

TEST_F(IngestTest, ALinkAtTheStagingPathIsNeverWrittenThrough) {
  const std::string content = pattern_bytes(2000);
  const std::string src = source("ubuntu.iso", content);
  const std::string victim = dir / "victim.iso";
  write_file(victim, "precious");
  // The link sits exactly where a staging copy of ubuntu.iso would go. Opening that path for
  // writing would follow it and overwrite the victim.
  ASSERT_EQ(::symlink(victim.c_str(), (paths->tmp + "/ubuntu.iso").c_str()), 0);
  // hard.iso already has its staging name, which would normally mean a move. But it shares its
  // inode with the victim, so a move would leave the stored image and the user's file as one, and
  // a later edit of either would change both.
  ASSERT_EQ(::link(victim.c_str(), (paths->tmp + "/hard.iso").c_str()), 0);

  const std::int64_t id = engine().ingest_file(src);
  const std::int64_t hard = engine().ingest_file(paths->tmp + "/hard.iso");

  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(item(id).stored_path), content);
  // A file in tmp with another name elsewhere is copied, not taken: the
  // stored image shares nothing with the user's file.
  EXPECT_EQ(read_file(item(hard).stored_path), "precious");
  EXPECT_NE(stat_of(item(hard).stored_path).st_ino, stat_of(victim).st_ino);
  // Both entries are still in tmp, so neither link was removed to make room or taken as the
  // source.
  EXPECT_EQ(listing(paths->tmp), (std::set<std::string>{"ubuntu.iso", "hard.iso"}));
}

// Relative paths and a leading "~" are taken as they are, from the working
// directory.
class WorkingDirectoryTest : public EngineTest {
 protected:
  // The base set-up runs first because dir is used here. The old directory is saved before the
  // change, and TearDown goes back to it because the working directory belongs to the whole
  // process and would otherwise carry over into later tests.
  void SetUp() override {
    EngineTest::SetUp();
    char here[PATH_MAX];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    _previous = here;
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(_previous.c_str()), 0); }

 private:
  std::string _previous;
};

TEST_F(WorkingDirectoryTest, RelativeAndTildePathsAreRecordedAsGiven) {
  // No shell is involved, so this creates a folder whose name really is a tilde, inside the test
  // folder and not in the user's home.
  ASSERT_EQ(::mkdir("~", 0755), 0);
  write_file("~/tilde.iso", "tilde");
  write_file("src/relative.iso", "relative");

  const std::int64_t relative = engine().ingest_file("./src//relative.iso");
  const std::int64_t tilde = engine().ingest_file("~/tilde.iso");

  // The path is tidied as text, dropping the leading dot and the doubled slash, but it is not made
  // absolute.
  EXPECT_EQ(item(relative).original_path, "src/relative.iso");
  EXPECT_EQ(item(tilde).original_path, "~/tilde.iso");
  EXPECT_EQ(read_file(item(tilde).stored_path), "tilde");
  EXPECT_EQ(read_file("~/tilde.iso"), "tilde");
  try {
    engine().ingest_file("~/missing.iso");
    FAIL() << "expected a failure";
  } catch (const KestrumError& error) {
    EXPECT_STREQ(error.what(), "Source not found: ~/missing.iso");
  }
}

struct RefusalCase {
  const char* label;
  const char* file;   // created in src when not empty
  const char* given;  // path handed to the ingest, relative to the test folder
  std::int64_t split_mb;
  const char* message;  // "{dir}" stands for the test folder
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.label;
}

class IngestRefusalTest : public EngineTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(IngestRefusalTest, FailsWithItsMessageAndWritesNothing) {
  const RefusalCase& c = GetParam();
  if (*c.file != '\0')
    source(c.file, "data");
  std::string expected = c.message;
  // The test folder is only known at run time, so the table uses a placeholder, which is 5
  // characters long. Only its first occurrence is replaced, and messages without it stay as they
  // are.
  if (const auto at = expected.find("{dir}"); at != std::string::npos) {
    expected.replace(at, 5, dir.path());
  }

  try {
    // Joined as plain text so that the doubled slash in src//gone.iso reaches the engine; the
    // message must show the path with a single slash.
    engine(0).ingest_file(dir.path() + "/" + c.given, std::nullopt, c.split_mb);
    FAIL() << "expected a failure";
  } catch (const KestrumError& error) {
    EXPECT_EQ(error.what(), expected);
  }
  for (const std::string& folder : {paths->isos, paths->shards, paths->meta, paths->tmp}) {
    EXPECT_EQ(listing(folder), std::set<std::string>{}) << folder;
  }
  EXPECT_TRUE(db->list_items().empty());
  // Even the opening Ingesting message must be missing, so all checks have to come before the
  // first log line.
  EXPECT_TRUE(messages.empty());
}

// Cases with two faults fix the order of the checks: a missing source is reported first, then the
// suffix, then the split size. The overflow case passes 2^43 MB, which is 2^63 bytes and one more
// than a signed 64-bit number holds, so the limit has to be compared in MB before anything is
// multiplied.
INSTANTIATE_TEST_SUITE_P(
    Cases, IngestRefusalTest,
    ::testing::Values(
        RefusalCase{"Missing", "", "src//gone.iso", 100, "Source not found: {dir}/src/gone.iso"},
        RefusalCase{"MissingBeforeSuffix", "", "src/gone.txt", 100,
                    "Source not found: {dir}/src/gone.txt"},
        RefusalCase{"MissingBeforeSplitSize", "", "src/gone.iso", 0,
                    "Source not found: {dir}/src/gone.iso"},
        RefusalCase{"ImgSuffix", "disc.img", "src/disc.img", 100,
                    "Only .iso files are supported in this first build"},
        RefusalCase{"Compressed", "disc.iso.gz", "src/disc.iso.gz", 100,
                    "Only .iso files are supported in this first build"},
        RefusalCase{"OnlyLeadingDot", ".iso", "src/.iso", 100,
                    "Only .iso files are supported in this first build"},
        RefusalCase{"SuffixBeforeSplitSize", "disc.img", "src/disc.img", 0,
                    "Only .iso files are supported in this first build"},
        RefusalCase{"SplitSizeZero", "disc.iso", "src/disc.iso", 0,
                    "Split size must be an integer >= 1 MB"},
        RefusalCase{"SplitSizeNegative", "disc.iso", "src/disc.iso", -5,
                    "Split size must be an integer >= 1 MB"},
        // A part of 4096 MB would not fit FAT32.
        RefusalCase{"SplitSizeAboveFat32", "disc.iso", "src/disc.iso", 4096,
                    "Split size must be an integer <= 4095 MB"},
        RefusalCase{"SplitSize5000", "disc.iso", "src/disc.iso", 5000,
                    "Split size must be an integer <= 4095 MB"},
        RefusalCase{"SplitSizeOverflows", "disc.iso", "src/disc.iso", INT64_MAX / 1048576 + 1,
                    "Split size must be an integer <= 4095 MB"}),
    [](const auto& info) { return std::string(info.param.label); });

// 4095 MB is 4293918720 bytes, below the FAT32 file limit of 4294967295. The limit applies to the
// split size that is asked for, not to the 3 bytes the part really has.
TEST_F(IngestTest, TheLargestSplitSizeThatFitsIsAccepted) {
  const std::int64_t id = engine(0).ingest_file(source("disc.iso", "abc"), std::nullopt, 4095);
  EXPECT_EQ(item(id).split_size_mb, 4095);
  EXPECT_EQ(db->get_parts(id).at(0).part_size, 3);
}

TEST_F(IngestTest, AnEngineOutsideTestsTakesSplitSizesFrom100) {
  // Built directly instead of through the fixture, whose engines accept split sizes from 1 MB so
  // that the tests can work with small files.
  const KestrumArchive plain(paths, db, {});
  const std::string src = source("disc.iso", "abc");
  try {
    plain.ingest_file(src, std::nullopt, 99);
    ADD_FAILURE() << "a split size of 99 MB was taken";
  } catch (const KestrumError& error) {
    EXPECT_STREQ(error.what(), "Split size must be an integer >= 100 MB");
  }
  // This must come before the accepted ingest below, which adds a row.
  EXPECT_TRUE(db->list_items().empty());
  EXPECT_EQ(item(plain.ingest_file(src, std::nullopt, 100)).file_size, 3);
}

// The stems here are one dot and two dots. Used as folder names they would mean shards itself and
// the root above it, so each dot becomes an underscore. The third ingest finds _ taken and gets
// __1, which is _ with _1 added. File names inside keep the dots, as in ..part001, because they
// are harmless there.
TEST_F(IngestTest, DotStemsGetContainersInsideShards) {
  const std::int64_t one = engine(0).ingest_file(source("..iso", "one"), std::nullopt, 1);
  const std::int64_t two = engine(0).ingest_file(source("...iso", "two"), std::nullopt, 1);
  const std::int64_t again = engine(0).ingest_file(source("..iso", "one"), std::nullopt, 1);

  EXPECT_EQ(listing(paths->shards), (std::set<std::string>{"_", "__", "__1"}));
  EXPECT_EQ(item(one).stored_path, root + "/shards/_/..manifest.txt");
  EXPECT_EQ(db->get_parts(one).at(0).part_path, root + "/shards/_/..part001");
  EXPECT_EQ(item(two).stored_path, root + "/shards/__/...manifest.txt");
  EXPECT_EQ(db->get_parts(two).at(0).part_path, root + "/shards/__/...part001");
  EXPECT_EQ(item(again).stored_path, root + "/shards/__1/..manifest.txt");
  EXPECT_EQ(read_file(root + "/shards/__/...part001"), "two");
  // Had two dots been used as a folder name, the manifest and part would have landed here, beside
  // the index.
  EXPECT_EQ(listing(root),
            (std::set<std::string>{"isos", "shards", "meta", "logs", "tmp", "kestrum.sqlite"}));
}

TEST_F(IngestTest, AMissingShardsFolderIsCreatedAgain) {
  ASSERT_EQ(::rmdir(paths->shards.c_str()), 0);
  const std::int64_t id = engine(0).ingest_file(source("disc.iso", "abc"), std::nullopt, 1);
  EXPECT_EQ(read_file(db->get_parts(id).at(0).part_path), "abc");
}

TEST_F(IngestTest, ProgressIsReportedPerBlockForEachPhase) {
  struct Case {
    Phase phase;
    std::function<void(const ProgressFn&)> run;
  };
  const std::string content = pattern_bytes(3 * MiB + 5);
  // The order matters: the last two cases work on item 2, the split b.iso stored by the second
  // case. The hashing case puts its source at its own staging path, so the image is moved and
  // reading it for the checksum is the only work left to report.
  const std::vector<Case> cases = {
      {Phase::copying,
       [&](const ProgressFn& p) { engine().ingest_file(source("a.iso", content), {}, 1, p); }},
      {Phase::splitting,
       [&](const ProgressFn& p) { engine(0).ingest_file(source("b.iso", content), {}, 1, p); }},
      {Phase::hashing,
       [&](const ProgressFn& p) {
         write_file(paths->tmp + "/c.iso", content);
         engine().ingest_file(paths->tmp + "/c.iso", {}, 1, p);
       }},
      {Phase::verifying, [&](const ProgressFn& p) { engine().verify_item(2, p); }},
      {Phase::rebuilding, [&](const ProgressFn& p) { engine().rebuild_item(2, dir / "out", p); }},
  };
  for (const Case& c : cases) {
    std::vector<Progress> seen;
    c.run([&](const Progress& p) { seen.push_back(p); });
    ASSERT_FALSE(seen.empty()) << phase_name(c.phase);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].phase, c.phase);
      EXPECT_EQ(seen[i].total, static_cast<std::int64_t>(content.size()));
      if (i > 0) {
        // Strictly greater, so reporting the same position twice fails, also at the end. The 5
        // bytes beyond 3 MiB make sure that a short last block is counted too.
        EXPECT_GT(seen[i].done, seen[i - 1].done) << phase_name(c.phase);
      }
    }
    EXPECT_EQ(seen.back().done, static_cast<std::int64_t>(content.size())) << phase_name(c.phase);
  }
}

}  // namespace
}  // namespace kestrum::engine_test
