// One engine operation in a process of its own, for tests whose own process
// has other threads and so must not fork a child to do it. Speaks ChildRun's
// protocol (child_protocol.h) on its standard input and output.
//
//   engine_child ingest ROOT SOURCE SPLIT_THRESHOLD [PAUSE_PHASE]
//   engine_child download ROOT URL [PAUSE_PHASE]
//   engine_child download-split ROOT URL
//   engine_child download-on-small-disk ROOT URL DISK_BYTES
//
// ingest and download store with 1 MB parts and report the new item's id;
// download-split splits every body above 1 MiB, as it arrives.
// download-on-small-disk first mounts a tmpfs of DISK_BYTES at ROOT, seen by
// this process only, makes an archive there and downloads into it; it
// reports the message of the failure, with " (left behind)" added when the
// download left anything in tmp or took room, "stored" when nothing failed,
// or NO_MOUNT when it cannot mount.
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/layout.h"
#include "engine/basics/free_space.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"
#include "tests/engine/child_protocol.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/small_file_system.h"

namespace kestrum::engine_test {
namespace {

std::optional<Phase> phase_named(const std::vector<std::string>& args, std::size_t at) {
  if (args.size() <= at)
    return std::nullopt;
  for (const Phase phase : {Phase::copying, Phase::hashing, Phase::splitting, Phase::downloading,
                            Phase::rebuilding, Phase::verifying}) {
    if (phase_name(phase) == args[at])
      return phase;
  }
  throw KestrumError("unknown phase " + args[at]);
}

KestrumArchive open_archive(const std::string& root, std::int64_t split_threshold = FAT32_LIMIT) {
  auto paths = std::make_shared<KestrumPaths>(root);
  paths->ensure();
  return KestrumArchive(
      paths, std::make_shared<KestrumDB>(paths->db), {},
      {.split_threshold = split_threshold, .file_ops = nullptr, .smallest_split_mb = 1});
}

std::string download_on_small_disk(const std::string& root, const std::string& url,
                                   std::int64_t disk) {
  if (!mount_small_tmpfs(root, disk))
    return NO_MOUNT;
  const KestrumArchive engine = open_archive(root);
  engine.list_items();
  const std::int64_t free_before = available_space(root, FileOps());
  std::string report;
  try {
    engine.download_and_ingest(url);
    report = "stored";
  } catch (const KestrumError& error) {
    report = error.what();
  }
  if (!listing(engine.paths()->tmp).empty() || available_space(root, FileOps()) != free_before)
    report += " (left behind)";
  return report;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    std::cerr << "usage: engine_child OPERATION ROOT ...\n";
    return 2;
  }
  const std::string& operation = args[0];
  const std::string& root = args[1];
  std::optional<Phase> pause;
  std::function<std::string(const ProgressFn&)> work;
  if (operation == "ingest" && args.size() >= 4) {
    pause = phase_named(args, 4);
    work = [&](const ProgressFn& progress) {
      return std::to_string(
          open_archive(root, std::stoll(args[3])).ingest_file(args[2], std::nullopt, 1, progress));
    };
  } else if (operation == "download") {
    pause = phase_named(args, 3);
    work = [&](const ProgressFn& progress) {
      return std::to_string(open_archive(root).download_and_ingest(args[2], 1, progress));
    };
  } else if (operation == "download-split") {
    work = [&](const ProgressFn& progress) {
      return std::to_string(open_archive(root, MiB).download_and_ingest(args[2], 1, progress));
    };
  } else if (operation == "download-on-small-disk" && args.size() >= 4) {
    work = [&](const ProgressFn&) {
      return download_on_small_disk(root, args[2], std::stoll(args[3]));
    };
  } else {
    std::cerr << "engine_child: cannot run " << operation << "\n";
    return 2;
  }
  run_and_report(work, pause, 0.5, 1, 0);
  return 0;
}

}  // namespace
}  // namespace kestrum::engine_test

int main(int argc, char** argv) {
  return kestrum::engine_test::run(std::vector<std::string>(argv + 1, argv + argc));
}
