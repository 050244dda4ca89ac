// The progress line of long jobs on a terminal: its text, its pace, its rate
// and the newline that ends it; and the lines of a write to several drives.
#include "cli/terminal_progress.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/drives_progress.h"

namespace {

using kestrum::Phase;
using kestrum::Progress;
using kestrum::cli::progress_text;
using kestrum::cli::TerminalProgress;
using namespace std::chrono_literals;

// The percentage is cut, not rounded: 599 of 1000 is 59.9 and reads 59%. A total of -1 leaves the
// percentage out, and 0 of 0 reads 100%. The rate 2.05 prints as 2.0 because the nearest double
// lies just below it.
TEST(TerminalProgressTest, TextReadsAsTheWindowsProgressBar) {
  const struct {
    Progress progress;
    std::optional<double> rate;
    const char* text;
  } cases[] = {
      {{Phase::copying, 0, 1000}, std::nullopt, "0% copying"},
      {{Phase::copying, 599, 1000}, 12.345, "59% copying 12.3 MB/s"},
      {{Phase::verifying, 1000, 1000}, 80.0, "100% verifying 80.0 MB/s"},
      {{Phase::downloading, 5000, -1}, 2.05, "downloading 2.0 MB/s"},
      {{Phase::hashing, 0, 0}, std::nullopt, "100% hashing"},
      // Sizes beyond 32 bits.
      {{Phase::copying, 3LL << 32, 4LL << 32}, std::nullopt, "75% copying"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progress_text(c.progress, c.rate), c.text);
}

// Rates count from the first report of a phase, with 1 << 20 bytes to the MB. Copying completes
// after 1.01 s, so 100 / 1.01 gives 99.0; verifying takes 2 s, so 100 / 2 gives 50.0.
TEST(TerminalProgressTest, RewritesOneLineWithTheRateAtMostTenTimesASecondAndEndsIt) {
  std::ostringstream out;
  TerminalProgress::Clock::time_point now{};
  {
    TerminalProgress progress(out, true, [&now] { return now; });
    const kestrum::ProgressFn report = progress.reporter();
    ASSERT_TRUE(report);
    report({Phase::copying, 0, 100 << 20});
    now += 50ms;
    report({Phase::copying, 5 << 20, 100 << 20});  // too soon: not shown
    now += 950ms;
    report({Phase::copying, 20 << 20, 100 << 20});  // 20 MiB in one second
    now += 10ms;
    report({Phase::copying, 100 << 20, 100 << 20});  // complete: shown at once
    now += 10ms;
    report({Phase::verifying, 0, 100 << 20});  // a new phase: shown, its rate starts again
    now += 2s;
    report({Phase::verifying, 100 << 20, 100 << 20});
    // No newline may appear while the job runs; the one expected below is written when this block
    // destroys the object.
    EXPECT_EQ(out.str().find('\n'), std::string::npos);
  }
  // Erasing to the end of the line matters when the text gets shorter: "0% verifying" would
  // otherwise keep the tail of "100% copying 99.0 MB/s".
  const std::string erase = "\x1b[K";
  EXPECT_EQ(out.str(), "\r0% copying" + erase + "\r20% copying 20.0 MB/s" + erase +
                           "\r100% copying 99.0 MB/s" + erase + "\r0% verifying" + erase +
                           "\r100% verifying 50.0 MB/s" + erase + "\n");
}

TEST(TerminalProgressTest, WithoutATerminalNothingIsShown) {
  std::ostringstream out;
  {
    TerminalProgress progress(out, false);
    EXPECT_FALSE(progress.reporter());
    progress.report({Phase::copying, 50, 100});
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace

namespace {

using kestrum::cli::DrivesTerminalProgress;

// Each draw writes the lines of both drives, so the second reads "waiting" until its first report
// arrives.
TEST(DrivesTerminalProgressTest, ALineEachDrawnAgainInPlaceUntilEachEnds) {
  std::ostringstream out;
  DrivesTerminalProgress::Clock::time_point now{};
  DrivesTerminalProgress progress(out, true, {"/dev/loop40", "/dev/loop41"},
                                  [&now] { return now; });
  const kestrum::DrivesProgressFn report = progress.reporter();
  ASSERT_TRUE(report);
  report(0, Progress{Phase::copying, 0, 100 << 20});
  now += 50ms;
  report(1, Progress{Phase::copying, 0, 100 << 20});  // a new phase for it: drawn
  now += 50ms;
  // This is 100 ms after drive 0's last report but only 50 ms after the last draw, which drive 1
  // caused.
  report(0, Progress{Phase::copying, 5 << 20, 100 << 20});  // too soon: not drawn
  now += 950ms;
  // The clock stands 1.05 s after drive 0's first report, so the rate is 20 / 1.05 = 19.05, shown
  // as 19.0.
  report(0, Progress{Phase::copying, 20 << 20, 100 << 20});  // 20 MiB in one second
  report(1, std::nullopt);                                   // ended: drawn at once
  const std::string erase = "\x1b[K\n";
  // Every line ends in a newline, leaving the cursor below the block; a redraw first goes up two
  // lines, one per drive.
  const std::string up = "\x1b[2A";
  EXPECT_EQ(out.str(), "\r/dev/loop40: 0% copying" + erase + "\r/dev/loop41: waiting" + erase + up +
                           "\r/dev/loop40: 0% copying" + erase + "\r/dev/loop41: 0% copying" +
                           erase + up + "\r/dev/loop40: 20% copying 19.0 MB/s" + erase +
                           "\r/dev/loop41: 0% copying" + erase + up +
                           "\r/dev/loop40: 20% copying 19.0 MB/s" + erase +
                           "\r/dev/loop41: 0% copying, ended" + erase);
  std::ostringstream hidden;
  EXPECT_FALSE(DrivesTerminalProgress(hidden, false, {"/dev/loop40"}).reporter());
}

}  // namespace
