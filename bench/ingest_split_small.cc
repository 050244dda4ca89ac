// ingest_split_small ROOT IMAGE SPLIT_MB
//
// Ingests IMAGE into the archive at ROOT (created when missing) as a split
// item of SPLIT_MB MB parts whatever its size, through the engine's split
// threshold option, and prints the new item's id: boot_bench.sh starts a
// small split image without storing gigabytes first.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "archive/layout.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ingest_split_small ROOT IMAGE SPLIT_MB\n");
    return 2;
  }
  try {
    auto paths = std::make_shared<kestrum::KestrumPaths>(argv[1]);
    paths->ensure();
    auto db = std::make_shared<kestrum::KestrumDB>(paths->db);
    const kestrum::KestrumArchive engine(paths, db, {},
                                         {.split_threshold = 1, .file_ops = nullptr});
    std::printf("%lld\n", static_cast<long long>(
                              engine.ingest_file(argv[2], std::nullopt, std::stoll(argv[3]))));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ingest_split_small: %s\n", error.what());
    return 1;
  }
}
