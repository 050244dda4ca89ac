// Partial download bodies in tmp: their lock, their record, and which of
// them the clean-up at opening removes.
#include "engine/fetching/partial_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "engine/basics/file_ops.h"
#include "engine/storing/interrupted_work.h"
#include "engine/upkeep/leftovers.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/faulty_file_ops.h"

namespace kestrum::engine_test {
namespace {

using namespace std::chrono_literals;

// The file-system calls made for real.
const FileOps REAL_CALLS;
const std::string URL = "http://host/pub/image.iso?token=s3cret";
const std::string SHOWN = "http://host/pub/image.iso?token=***";

// Sets the modification time of `path` to `age` ago.
void age_file(const std::string& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                             {std::chrono::system_clock::to_time_t(when), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

using PartialDownloadTest = EngineTest;

TEST_F(PartialDownloadTest, BodyIsLockedAndItsRecordBelongsToItsUrl) {
  auto partial = PartialDownload::open(paths->tmp, URL, "x.iso", REAL_CALLS);
  ASSERT_TRUE(partial);
  const std::string stem = paths->tmp + "/" + partial_download_stem(URL);
  EXPECT_EQ(partial->body_path(), stem + ".partial");
  EXPECT_EQ(partial_download_stem(URL).size(), 41u);
  EXPECT_NE(partial_download_stem(URL), partial_download_stem(URL + "x"));
  // Another holder, even in this process, does not get it.
  EXPECT_FALSE(PartialDownload::open(paths->tmp, URL, "x.iso", REAL_CALLS));
  EXPECT_TRUE(PartialDownload::open(paths->tmp, URL + "x", "x.iso", REAL_CALLS));

  EXPECT_EQ(partial->size(), 0);
  EXPECT_FALSE(partial->record(SHOWN));
  const std::string body(1000, 'b');
  write_all(partial->fd(), body.data(), body.size(), partial->body_path(), REAL_CALLS);
  partial->write_record({SHOWN, "\"etag-1\"", 4000, {}});
  EXPECT_EQ(read_file(stem + ".record"), "url=" + SHOWN + "\nvalidator=\"etag-1\"\nlength=4000\n");
  const auto record = partial->record(SHOWN);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->validator, "\"etag-1\"");
  EXPECT_EQ(record->length, 4000);

  // Records that cannot be trusted count as none.
  struct Case {
    const char* name;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"another URL", "url=http://elsewhere/x.iso\nvalidator=v\nlength=4000\n"},
           {"no validator", "url=" + SHOWN + "\nlength=4000\n"},
           {"shorter than the body", "url=" + SHOWN + "\nvalidator=v\nlength=999\n"},
           {"length not a number", "url=" + SHOWN + "\nvalidator=v\nlength=4k\n"},
           {"cut short", "url=" + SHOWN + "\nvalid"},
       }) {
    SCOPED_TRACE(c.name);
    write_file(stem + ".record", c.text);
    EXPECT_FALSE(partial->record(SHOWN));
  }

  partial->write_record({SHOWN, "v", 4000, {}});
  partial->restart();
  EXPECT_EQ(partial->size(), 0);
  EXPECT_FALSE(exists(stem + ".record"));
  partial->write_record({SHOWN, "v", 4000, {}});
  partial->remove();
  EXPECT_FALSE(exists(stem + ".record"));
  EXPECT_FALSE(exists(stem + ".partial"));
}

TEST_F(PartialDownloadTest, OpeningRemovesOnlyStaleOrBrokenPartials) {
  struct Case {
    const char* name;
    bool body;
    bool record;
    std::chrono::seconds age;
    bool held;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"fresh", true, true, 0s, false, true},
      {"six days old", true, true, 24h * 6, false, true},
      {"eight days old", true, true, 24h * 8, false, false},
      {"eight days old but held", true, true, 24h * 8, true, true},
      {"body without record", true, false, 0s, false, false},
      {"body without record, held", true, false, 0s, true, true},
      {"record without body", false, true, 0s, false, false},
  };
  std::vector<std::optional<PartialDownload>> holders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string url = "http://host/" + std::to_string(i) + ".iso";
    const std::string stem = paths->tmp + "/" + partial_download_stem(url);
    if (cases[i].body)
      write_file(stem + ".partial", "body");
    if (cases[i].record)
      write_file(stem + ".record", "url=" + url + "\nvalidator=v\nlength=10\n");
    for (const char* suffix : {".partial", ".record"}) {
      if (exists(stem + suffix))
        age_file(stem + suffix, cases[i].age);
    }
    if (cases[i].held)
      holders.push_back(PartialDownload::open(paths->tmp, url, "x.iso", REAL_CALLS));
  }
  // Names of other shapes are not partial downloads.
  write_file(paths->tmp + "/download-123.partial", "x");
  write_file(paths->tmp + "/image.iso", "x");
  age_file(paths->tmp + "/download-123.partial", 24h * 30);

  remove_leftovers(*paths, REAL_CALLS);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string stem =
        paths->tmp + "/" + partial_download_stem("http://host/" + std::to_string(i) + ".iso");
    EXPECT_EQ(exists(stem + ".partial"), cases[i].stays && cases[i].body);
    EXPECT_EQ(exists(stem + ".record"), cases[i].stays && cases[i].record);
  }
  EXPECT_TRUE(exists(paths->tmp + "/download-123.partial"));
  EXPECT_TRUE(exists(paths->tmp + "/image.iso"));
}

// A partial's age is told by the engine's clock: the same fresh files stay
// or go as that clock moves on.
TEST_F(PartialDownloadTest, ExpiryIsToldByTheClockOfTheFileOps) {
  struct Case {
    const char* name;
    std::chrono::seconds later;
    bool stays;
  };
  for (const Case& c : std::vector<Case>{
           {"six days on", 24h * 6, true},
           {"eight days on", 24h * 8, false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string stem = paths->tmp + "/" + partial_download_stem(URL);
    write_file(stem + ".partial", "body");
    write_file(stem + ".record", "url=" + SHOWN + "\nvalidator=v\nlength=10\n");
    FaultyFileOps ops;
    ops.clock = std::chrono::system_clock::now() + c.later;

    remove_leftovers(*paths, ops);

    EXPECT_EQ(exists(stem + ".partial"), c.stays);
    EXPECT_EQ(exists(stem + ".record"), c.stays);
  }
}

// A split container kept for a resume goes with its record: it stays while
// the record is there (the sweep of killed work passes it by), and expires
// with it. A container marked for another record is never taken for it.
TEST_F(PartialDownloadTest, AKeptContainerLastsAsLongAsTheRecordThatNamesIt) {
  struct Case {
    const char* name;
    std::chrono::seconds later;
    bool marked_for_this_record;
    bool stays;
  };
  for (const Case& c : std::vector<Case>{
           {"record kept", 24h * 6, true, true},
           {"record expired", 24h * 8, true, false},
           {"marked for another record, record expired", 24h * 8, false, false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string stem = paths->tmp + "/" + partial_download_stem(URL);
    const std::string container = paths->shards + "/image";
    std::filesystem::create_directories(container);
    write_file(container + "/image.part001", "kept bytes");
    const std::string record_name = partial_download_stem(URL) + ".record";
    const std::string mark = kept_mark_name(c.marked_for_this_record ? record_name : "other");
    write_file(container + "/" + mark, "");
    write_file(stem + ".partial", "");
    write_file(stem + ".record",
               "url=" + SHOWN + "\nvalidator=v\nlength=10\ncontainer=" + container + "\n");
    clear_interrupted_work(*paths, *db);
    EXPECT_EQ(exists(container + "/image.part001"), c.marked_for_this_record);

    FaultyFileOps ops;
    ops.clock = std::chrono::system_clock::now() + c.later;
    remove_leftovers(*paths, ops);
    EXPECT_EQ(exists(stem + ".record"), c.stays);
    clear_interrupted_work(*paths, *db);
    EXPECT_EQ(exists(container + "/image.part001"), c.stays && c.marked_for_this_record);
    std::filesystem::remove_all(container);
    std::filesystem::remove(stem + ".partial");
    std::filesystem::remove(stem + ".record");
  }
}

// Something put in place of a body or record is removed (the name, never
// what it points to), whether the download opens it or the clean-up meets
// it first; the download then starts with an empty body.
TEST_F(PartialDownloadTest, ALinkInPlaceOfABodyOrRecordIsRemovedNeverItsTarget) {
  const std::string target = paths->base + "/precious";
  struct Case {
    const char* what;
    const char* suffix;
    bool hard;        // a hard link rather than a symbolic one
    bool by_cleanup;  // met by the clean-up at opening, else by the download
  };
  const std::vector<Case> cases = {
      {"symbolic link as body", ".partial", false, false},
      {"symbolic link as record", ".record", false, false},
      {"hard link as body", ".partial", true, false},
      {"symbolic link as body, cleaned up", ".partial", false, true},
      {"symbolic link as record, cleaned up", ".record", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(target, "keep me");
    const std::string url = "http://host/" + std::string(c.what) + ".iso";
    const std::string stem = paths->tmp + "/" + partial_download_stem(url);
    write_file(stem + ".partial", "body");
    write_file(stem + ".record", "url=" + url + "\nvalidator=v\nlength=10\n");
    const std::string planted = stem + c.suffix;
    ASSERT_EQ(::unlink(planted.c_str()), 0);
    if (c.hard)
      ASSERT_EQ(::link(target.c_str(), planted.c_str()), 0);
    else
      ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);

    if (c.by_cleanup) {
      remove_leftovers(*paths, REAL_CALLS);
      EXPECT_FALSE(exists(stem + ".record"));
    } else {
      auto partial = PartialDownload::open(paths->tmp, url, "x.iso", REAL_CALLS);
      ASSERT_TRUE(partial);
      // Without a record the download starts over.
      EXPECT_EQ(partial->record(url), std::nullopt);
      partial->write_record({url, "v", 10, {}});
      EXPECT_TRUE(partial->record(url));
      partial->remove();
    }
    struct stat st {};
    EXPECT_NE(::lstat(planted.c_str(), &st), 0) << "the planted name stays";
    EXPECT_EQ(read_file(target), "keep me");
  }
}

}  // namespace
}  // namespace kestrum::engine_test
