#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/kestrum_archive.h"

namespace kestrum::window {

// How a job ended: with its result, with a failure, or stopped on request.
enum class JobStatus { ok, failed, cancelled };

// A job whose result is a text to read: the dialog's title, the text and the
// status line's text.
struct TextReport {
  QString title;
  QString text;
  QString status;
};

// A job whose own last message (what was removed or imported) is its result;
// the table is refilled after it.
struct JobLine {
  std::string line;
};

// Verifying every item: the summary line, then the items that did not pass.
struct VerifyAllReport {
  std::string report;
};

// A check of the watched folders: the NEW, CHANGED, refused and failed lines.
struct UpdatesFound {
  std::vector<kestrum::WatchLine> lines;
};

// Downloading one update: what the download did, line by line, and whether
// an image was fetched.
struct UpdateFetched {
  std::string report;
  bool fetched = false;
};

// One drive of a write: its result's line or its failure's message, and
// whether it was written and read back whole.
struct DriveLine {
  std::string line;
  bool passed = false;
};

// A write to one or more drives, one line per drive in the order chosen.
struct DrivesWritten {
  std::vector<DriveLine> drives;
};

// A virtual machine that has powered off: the status line's text.
struct MachineStopped {
  std::string status;
};

// A write stopped on request: the drives may hold part of the image.
struct PartialImage {};

// A job's typed result. std::monostate is no result: the only one a failure
// carries, and one an ended job never should. The id of a stored download,
// an ingest that may have stored nothing, a verification, a checked rebuild,
// then the window's own records above.
using JobResult =
    std::variant<std::monostate, std::int64_t, kestrum::IngestOutcome, kestrum::VerifyResult,
                 kestrum::RebuildResult, kestrum::DriveCheckResult, TextReport, JobLine,
                 VerifyAllReport, UpdatesFound, UpdateFetched, DrivesWritten, MachineStopped,
                 PartialImage>;

// One job's end: how, under which label, its result, and on a failure or a
// stop the message ("Cancelled" and the like for a stop).
struct JobEvent {
  JobStatus status = JobStatus::failed;
  QString label;
  JobResult result;
  std::string message;
};

}  // namespace kestrum::window
