/*
 * Builds the report as plain text, with a limit on how many items are named.
 */
#include "window/verify_all_report.h"

namespace kestrum::window {

std::string verify_all_report(const kestrum::VerifyAllSummary& summary,
                              const std::vector<kestrum::ItemVerification>& not_passed) {
  std::string report = kestrum::verify_all_summary_line(summary);
  if (not_passed.empty())
    return report;
  // Ends the summary line; each item line begins with its own newline, which leaves the empty line
  // between.
  report += "\n";
  std::size_t named = 0;
  for (const kestrum::ItemVerification& item : not_passed) {
    if (named == REPORT_NAMED_ITEMS)
      break;
    // Any result other than fail is labelled ERROR, so passed items must not be in the list.
    const bool failed = item.result == kestrum::ItemVerification::Result::fail;
    report +=
        "\n" + std::string(failed ? "FAIL " : "ERROR ") + std::to_string(item.id) + " " + item.name;
    ++named;
  }
  // With 23 items, 20 are named and this adds "and 3 more".
  if (not_passed.size() > named)
    report += "\nand " + std::to_string(not_passed.size() - named) + " more";
  return report;
}

}  // namespace kestrum::window
