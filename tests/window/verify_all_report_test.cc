// The verify-all dialog names the items that did not pass, up to a limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/verify_all_report.h"

namespace {

using kestrum::ItemVerification;
using kestrum::window::verify_all_report;

// Checks the verify-all text line by line for growing numbers of items that did not pass. The
// helper makes the list, with FAIL for odd ids and ERROR for even ones, and the test builds a
// summary with matching totals, hands both to verify_all_report and splits the result at its
// newlines.
std::vector<ItemVerification> failures(int count) {
  std::vector<ItemVerification> items;
  for (int i = 1; i <= count; ++i) {
    items.push_back({i, "image-" + std::to_string(i) + ".iso",
                     i % 2 ? ItemVerification::Result::fail : ItemVerification::Result::error,
                     "detail"});
  }
  return items;
}

TEST(VerifyAllReportTest, NamesEveryItemThatDidNotPassUpToTwenty) {
  struct Case {
    std::string name;
    int not_passed;
    std::string last_line;
    std::size_t lines;
  };
  // The line count is the summary, a blank line and up to twenty names, plus one line for the
  // rest: 20 gives 1 + 1 + 20 = 22, while 21 and 30 both give 23.
  const std::vector<Case> cases = {
      {"all passed: the summary alone", 0, "30 items: 30 PASS, 0 FAIL, 0 ERROR", 1},
      {"one failure", 1, "FAIL 1 image-1.iso", 3},
      {"an error", 2, "ERROR 2 image-2.iso", 4},
      {"exactly twenty: all named", 20, "ERROR 20 image-20.iso", 22},
      {"twenty-one: the last summed up", 21, "and 1 more", 23},
      {"many", 30, "and 10 more", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrum::VerifyAllSummary summary;
    summary.items = 30;
    // Odd ids fail, so halves round up here and down for errors: 21 gives 11 FAIL and 10 ERROR,
    // leaving 9 passed.
    summary.failed = static_cast<std::size_t>((c.not_passed + 1) / 2);
    summary.errors = static_cast<std::size_t>(c.not_passed / 2);
    summary.passed = summary.items - summary.failed - summary.errors;
    const std::string report = verify_all_report(summary, failures(c.not_passed));

    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = report.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(report.substr(start, end - start));
    // The loop stops at the last newline; what follows it is the final line.
    lines.push_back(report.substr(start));
    ASSERT_EQ(lines.size(), c.lines) << report;
    EXPECT_EQ(lines.front(), kestrum::verify_all_summary_line(summary));
    EXPECT_EQ(lines.back(), c.last_line);
    if (c.lines > 1) {
      EXPECT_EQ(lines[1], "");
      EXPECT_EQ(lines[2], "FAIL 1 image-1.iso");
    }
  }
}

}  // namespace
