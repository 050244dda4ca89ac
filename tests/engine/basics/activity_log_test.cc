/*
 * Checks the text of a log entry and how entries reach a file, using real files in temporary
 * folders. The formatting cases fix both the time zone and the instant, so their text is compared
 * exactly. The appending tests run on the real clock, so they match the stamp by its shape or by
 * trying the seconds the calls spanned. The two-thread test numbers its messages, so that a torn,
 * lost or reordered entry shows up when the file is read back.
 */
#include "engine/basics/activity_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/errors.h"
#include "engine/engine_calls.h"

#include "tests/support/temp_files.h"

namespace kestrum {
namespace {

using quillfen_test::read_file;
using quillfen_test::TempDir;

// A file that cannot be opened gives no lines, and a last line without its line end looks like any
// other, so the final '\n' has to be checked on the raw bytes.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Sets TZ for the lifetime of the guard and restores the previous value.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the storage getenv points to. TZ
    // belongs to the whole process, so no other thread may use local time while a guard changes
    // it.
    if (const char* old = std::getenv("TZ")) {
      _old = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (_old) {
      ::setenv("TZ", _old->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds no value when TZ was unset; the destructor then removes the variable instead of setting
  // it to an empty text.
  std::optional<std::string> _old;
};

// Matches a line without its line end; group 1 is the message. Only the shape of the stamp is
// checked, so a month of 99 would pass.
const std::regex ENTRY(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*))");

TEST(FormatLogEntry, WritesLocalTimeThenTheMessageAndALineEnd) {
  struct Case {
    // POSIX offsets count westwards: XYZ-3 is three hours ahead of UTC and XYZ+5 five behind, so
    // 1704067205, five seconds into 2024 in UTC, is still 19:00:05 on the last day of 2023.
    const char* zone;
    std::time_t when;
    std::string message;
    std::string entry;
  };
  // 1714566896 is 2024-05-01 12:34:56 UTC.
  const std::vector<Case> cases = {
      {"UTC0", 1714566896, "Stored debian-12.iso as direct",
       "[2024-05-01 12:34:56] Stored debian-12.iso as direct\n"},
      // Three hours east of UTC: the entry shows the local wall clock.
      {"XYZ-3", 1714566896, "Downloading https://h/x.iso",
       "[2024-05-01 15:34:56] Downloading https://h/x.iso\n"},
      // Across midnight and the year, zero-padded.
      {"XYZ+5", 1704067205, "", "[2023-12-31 19:00:05] \n"},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(format_log_entry(c.when, c.message), c.entry) << c.zone;
  }
}

TEST(AppendLogEntry, AppendsOneLinePerMessageAndKeepsWhatWasThere) {
  TempDir dir;
  const std::string log = dir / "kestrum.log";
  {
    // The enclosing block closes the stream, so the earlier entry is in the file before the first
    // append.
    std::ofstream earlier(log);
    earlier << "[2020-01-01 00:00:00] earlier entry\n";
  }
  const std::time_t before = std::time(nullptr);
  append_log_entry(log, "Ingesting a.iso (1.00 KB)");
  append_log_entry(log, "Stored a.iso as direct");
  const std::time_t after = std::time(nullptr);

  const std::vector<std::string> lines = read_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[2020-01-01 00:00:00] earlier entry");
  // The stamp is the local time of the call: one of the seconds it spanned.
  bool stamp_matches = false;
  for (std::time_t t = before; t <= after; ++t) {
    // read_lines dropped the line end that format_log_entry writes, so it is put back for the
    // comparison.
    stamp_matches =
        stamp_matches || format_log_entry(t, "Stored a.iso as direct") == lines[2] + "\n";
  }
  EXPECT_TRUE(stamp_matches) << lines[2];
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[1], match, ENTRY)) << lines[1];
  EXPECT_EQ(match[1], "Ingesting a.iso (1.00 KB)");
  EXPECT_EQ(read_file(log).back(), '\n');
}

TEST(AppendLogEntry, CreatesTheFileWithTheUmaskApplied) {
  TempDir dir;
  const std::string log = dir / "new.log";
  // The mask belongs to the whole process, so it is restored before the assertions, which may
  // leave the test early. Mode 0666 without the bits of 027 is 0640.
  const mode_t old_mask = ::umask(027);
  append_log_entry(log, "first");
  ::umask(old_mask);

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::vector<std::string> lines = read_lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], ENTRY)) << lines[0];
}

TEST(AppendLogEntry, EntriesOfTwoThreadsNeverMixWithinALine) {
  TempDir dir;
  const std::string log = dir / "kestrum.log";
  constexpr int PER_THREAD = 1000;
  // Long messages make a torn entry likely if it were written in pieces.
  const std::string padding(3000, 'x');
  auto writer = [&](char tag) {
    for (int i = 0; i < PER_THREAD; ++i) {
      append_log_entry(log, std::string(1, tag) + " " + std::to_string(i) + " " + padding);
    }
  };
  std::thread first(writer, 'A');
  std::thread second(writer, 'B');
  first.join();
  second.join();

  const std::regex stamp_form(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  // One bracket, 19 characters of date and time, the other bracket and a space: 1 + 19 + 1 + 1.
  constexpr std::size_t STAMP_LENGTH = 22;
  // The counter expected next from each writer, A at 0 and B at 1. A gap, a repeat or a swap
  // breaks the sequence, and the totals after the loop catch entries missing at the end.
  int next[2] = {0, 0};
  for (const std::string& line : read_lines(log)) {
    ASSERT_GT(line.size(), STAMP_LENGTH);
    ASSERT_TRUE(std::regex_match(line.substr(0, STAMP_LENGTH), stamp_form)) << line.substr(0, 80);
    // "{A|B} {counter} {padding}", whole.
    std::istringstream fields(line.substr(STAMP_LENGTH));
    char tag = 0;
    int counter = -1;
    std::string rest;
    fields >> tag >> counter >> rest;
    ASSERT_TRUE(tag == 'A' || tag == 'B') << line.substr(0, 80);
    ASSERT_EQ(rest, padding) << line.substr(0, 80);
    ASSERT_TRUE(fields.eof() || fields.peek() == EOF) << line.substr(0, 80);
    // Each thread's entries arrive in the order it wrote them.
    const int writer_index = tag == 'A' ? 0 : 1;
    EXPECT_EQ(counter, next[writer_index]);
    ++next[writer_index];
  }
  EXPECT_EQ(next[0], PER_THREAD);
  EXPECT_EQ(next[1], PER_THREAD);
}

TEST(AppendLogEntry, FailureNamesTheLogPath) {
  TempDir dir;
  {
    std::ofstream file(dir / "not-a-folder");
    file << "plain file";
  }
  // A plain file in the middle of a path fails with ENOTDIR even for root, which a folder without
  // write permission would not stop.
  const std::string log = dir / "not-a-folder/kestrum.log";
  try {
    append_log_entry(log, "lost");
    FAIL() << "appending under a plain file succeeded";
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()), system_message(ENOTDIR, log));
  }
}

}  // namespace
}  // namespace kestrum
