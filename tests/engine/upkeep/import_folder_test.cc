/*
 * Imports a real folder tree into a managed archive and checks the reported lines, the summary,
 * the index rows and the files left on disk. A test lays out files below folder() with make, calls
 * run, then compares lines, where the callback's lines come first and the summary line last. The
 * stop test calls import_folder itself, because it needs a token and a callback that cancels.
 * Expected ids in the main test count up from the known item, so the order in which files are
 * taken is part of what is checked.
 */
#include "engine/upkeep/import_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/engine/managed_archive.h"

namespace kestrum::engine_test {
namespace {

using quillfen_test::iso_image;

class ImportFolderTest : public ManagedArchiveTest {
 public:
  std::string folder() { return dir / "incoming"; }

  void make(const std::string& relative, const std::string& content) {
    const std::string path = folder() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, content);
  }

  // Clears lines first, so a test can compare the whole vector. The summary line is added after
  // import_folder returns; when it throws, lines holds just what was reported until then.
  ImportSummary run(const std::string& from) {
    lines.clear();
    const ImportSummary summary = engine(MiB).import_folder(
        from, 1, [this](const ImportedFile& f) { lines.push_back(imported_file_line(f)); });
    lines.push_back(import_summary_line(summary));
    return summary;
  }

  std::vector<std::string> lines;
};

TEST_F(ImportFolderTest, IngestsIsoFilesInNameOrderAndSkipsKnownContent) {
  const std::int64_t known = add_iso("known.iso", "KNOWN", 3000, 1);
  const std::string big = iso_image("BIG", SPLIT_PAYLOAD, 7);
  make("b.ISO", iso_image("B", 2000, 2));
  make("a/z.iso", iso_image("Z", 2500, 3));
  make("a/copy-of-known.Iso", iso_image("KNOWN", 3000, 1));
  make("c/deeper/big.iso", big);
  make("c/deeper/big-again.iso", big);
  make("c/same-as-b.iso", iso_image("B", 2000, 2));
  make("notes.txt", "not an image");
  make("disk.img", iso_image("IMG", 1000, 9));
  // A name that is nothing but the suffix is picked up and then refused, so it counts as the one
  // failed file, whereas notes.txt and disk.img are passed over without a line.
  make(".iso", iso_image("DOT", 1000, 10));
  ASSERT_EQ(::mkdir((folder() + "/folder.iso").c_str(), 0755), 0);
  const std::string f = folder();

  const ImportSummary summary = run(f);

  // Paths are taken in byte order: '-' sorts before '.', so big-again.iso is ingested and big.iso
  // becomes its duplicate. The directory folder.iso is not among the 7 files.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Failed " + f + "/.iso: Only .iso files are supported in this first build",
          "Skipped " + f + "/a/copy-of-known.Iso: same content as item " + std::to_string(known),
          "Ingested " + f + "/a/z.iso as item " + std::to_string(known + 1),
          "Ingested " + f + "/b.ISO as item " + std::to_string(known + 2),
          "Ingested " + f + "/c/deeper/big-again.iso as item " + std::to_string(known + 3),
          "Skipped " + f + "/c/deeper/big.iso: same content as item " + std::to_string(known + 3),
          "Skipped " + f + "/c/same-as-b.iso: same content as item " + std::to_string(known + 2),
          "7 files: 3 ingested, 3 skipped, 1 failed",
      }));
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_EQ(db->list_items().size(), 4u);
  EXPECT_EQ(item(known + 3).storage_mode, "split");
  EXPECT_EQ(files_in(paths->shards), std::vector<std::string>{"big-again"})
      << "no skipped container";
  EXPECT_EQ(files_in(paths->isos), (std::vector<std::string>{"b.ISO", "known.iso", "z.iso"}));
  EXPECT_TRUE(files_in(paths->tmp).empty()) << "no skipped staging copy";
  EXPECT_EQ(read_file(folder() + "/b.ISO"), iso_image("B", 2000, 2)) << "sources stay";
}

TEST_F(ImportFolderTest, AStopKeepsTheFilesReportedAndNothingOfTheOthers) {
  // The first letter seeds the content, so the five images differ and none is skipped as a
  // duplicate.
  for (const char* name : {"a.iso", "b.iso", "c.iso", "d.iso", "e.iso"})
    make(name, iso_image(name, SPLIT_PAYLOAD, name[0]));
  CancelSource source;
  lines.clear();
  EXPECT_THROW(engine(MiB).import_folder(
                   folder(), 1,
                   [&](const ImportedFile& f) {
                     lines.push_back(imported_file_line(f));
                     source.cancel();
                   },
                   {}, source.token()),
               KestrumCancelled);
  // The first file was reported before the stop; one beside it may have
  // been recorded already, and then it is reported too.
  ASSERT_GE(lines.size(), 1u);
  ASSERT_LE(lines.size(), 2u);
  const auto items = db->list_items();
  ASSERT_EQ(items.size(), lines.size());
  // list_items gives the newest item first while lines is oldest first, so the index runs
  // backwards: with two items, i = 0 looks at items[1].
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemRow stored = item(items[items.size() - 1 - i].id);
    EXPECT_EQ(lines[i],
              "Ingested " + folder() + "/" + stored.name + " as item " + std::to_string(stored.id));
  }
  EXPECT_EQ(files_in(paths->shards).size(), items.size()) << "no container of a stopped file";
  EXPECT_TRUE(files_in(paths->tmp).empty());
}

TEST_F(ImportFolderTest, AFolderThatIsNotThereFails) {
  EXPECT_EQ(failure_of([&] { run(dir / "missing"); }),
            "No such file or directory: " + (dir / "missing"));
  make("file.iso", "x");
  EXPECT_EQ(failure_of([&] { run(folder() + "/file.iso"); }),
            "Not a directory: " + folder() + "/file.iso");
}

TEST_F(ImportFolderTest, AnEmptyFolderImportsNothing) {
  ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
  EXPECT_EQ(run(folder()).files, 0u);
  EXPECT_EQ(lines, std::vector<std::string>{"0 files: 0 ingested, 0 skipped, 0 failed"});
}

}  // namespace
}  // namespace kestrum::engine_test
