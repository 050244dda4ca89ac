// quillfen_identity_bench ingest IMAGE WORK FIRST
//   Ingests IMAGE twice into fresh archives under WORK, once with the
//   image's identification and once without, FIRST ("on" or "off") first,
//   and prints "identify_on_seconds=S identify_off_seconds=S": the cost of
//   identification within an ingest, the system database loading included.
// quillfen_identity_bench parts IMAGE
//   Prints what identifying IMAGE costs, step by step: "scan_seconds=S" (the
//   reading of the system database's patterns, which an ingest does on a
//   thread of its own while it copies), "read_seconds=S" (the image's first
//   MiB, descriptors and directory tree) and "match_seconds=S" (libosinfo on
//   the candidates, files loaded); "waited_seconds=S", the last two together,
//   is what an ingest waits for once its copy is done.
// quillfen_identity_bench archive ROOT ITEMS IMAGE...
//   Creates an archive at ROOT whose ITEMS whole items are hard links to the
//   IMAGEs in turn, recorded straight in the index without identities, for
//   `kestrum identify --all`.
// quillfen_identity_bench fill ROOT
//   Records a typical identity for every item of ROOT's index that has none,
//   so that a listing carries them as a real archive's would.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "archive/rules.h"
#include "engine/identity/image_reading.h"
#include "engine/identity/os_catalog.h"
#include "engine/kestrum_archive.h"
#include "index/identity_table.h"
#include "index/kestrum_db.h"
#include "index/sqlite.h"

namespace {

using kestrum::sqlite::Connection;
using kestrum::sqlite::Statement;

double ingest_seconds(const std::string& image, const std::string& root, bool identify) {
  std::filesystem::remove_all(root);
  auto paths = std::make_shared<const kestrum::KestrumPaths>(root);
  paths->ensure();
  auto db = std::make_shared<const kestrum::KestrumDB>(paths->db);
  ::sync();
  const auto start = std::chrono::steady_clock::now();
  {
    // The engine lives as long as the ingest, as in one kestrum run.
    kestrum::EngineOptions options;
    options.identify = identify;
    const kestrum::KestrumArchive engine(paths, db, {}, options);
    engine.ingest_file(image);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::filesystem::remove_all(root);
  return took.count();
}

int ingest(const std::string& image, const std::string& work, const std::string& first) {
  const bool on_first = first == "on";
  double on = 0;
  double off = 0;
  for (const bool identify : {on_first, !on_first}) {
    const double seconds = ingest_seconds(image, work + "/identity-bench-root", identify);
    (identify ? on : off) = seconds;
  }
  std::printf("identify_on_seconds=%.4f identify_off_seconds=%.4f\n", on, off);
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int parts(const std::string& image) {
  const kestrum::OsCatalog catalog;
  auto start = std::chrono::steady_clock::now();
  kestrum::IdentityRecord nothing;  // matches no pattern: waits for the scan only
  nothing.format = "iso9660";
  nothing.volume_id = "\x01";
  catalog.identify(nothing);
  const double scan = seconds_since(start);
  start = std::chrono::steady_clock::now();
  kestrum::IdentityRecord identity =
      kestrum::read_image_identity({kestrum::ByteSource{image, 0, true}}, kestrum::FileOps{});
  const double read = seconds_since(start);
  start = std::chrono::steady_clock::now();
  identity.os = catalog.identify(identity);
  const double match = seconds_since(start);
  std::printf("scan_seconds=%.4f read_seconds=%.4f match_seconds=%.4f waited_seconds=%.4f os=%s\n",
              scan, read, match, read + match, identity.os ? identity.os->id.c_str() : "-");
  return 0;
}

int archive(const std::string& root, long items, const std::vector<std::string>& images) {
  const kestrum::KestrumPaths paths(root);
  paths.ensure();
  const kestrum::KestrumDB db(paths.db);
  Connection connection(paths.db);
  kestrum::sqlite::Transaction transaction(connection);
  Statement insert(connection,
                   "INSERT INTO kestrum_items (name, stored_path, storage_mode, category, sha256, "
                   "file_size, part_count, status, created_at, updated_at) VALUES (?, ?, "
                   "'direct', 'linux', ?, ?, 0, 'stored', ?, ?)");
  const std::string now = kestrum::utc_now();
  for (long i = 0; i < items; ++i) {
    const std::string& image = images[static_cast<std::size_t>(i) % images.size()];
    const std::string name = "item-" + std::to_string(i) + ".iso";
    const std::string stored = paths.isos + "/" + name;
    std::filesystem::create_hard_link(image, stored);
    insert.bind(1, name);
    insert.bind(2, stored);
    insert.bind(3, std::string(64, '0'));
    insert.bind(4, static_cast<std::int64_t>(std::filesystem::file_size(image)));
    insert.bind(5, now);
    insert.bind(6, now);
    insert.step();
    insert.reset();
  }
  transaction.commit();
  return 0;
}

int fill(const std::string& root) {
  const kestrum::KestrumPaths paths(root);
  const kestrum::KestrumDB db(paths.db);
  kestrum::IdentityRecord identity;
  identity.format = "iso9660";
  identity.volume_id = "Debian 11.7.0 amd64 n";
  identity.preparer = "XORRISO-1.5.4 2021.01.30.150001, LIBISOBURN-1.5.4, LIBISOFS-1.5.4";
  identity.application = "QUILLFEN BENCH";
  identity.created = "2023-04-29T09:49:00Z";
  identity.volume_size = 4294967296;
  identity.bios = identity.uefi = identity.hybrid = true;
  identity.disc_info = "Debian GNU/Linux 11.7.0 \"Bullseye\" - Official amd64 NETINST 20230429";
  identity.os = kestrum::IdentifiedOs{"debian11", "Debian 11", "11", "x86_64", "installer"};
  identity.head_sha256 = std::string(64, 'b');
  identity.identified_at = kestrum::utc_now();
  const std::vector<std::int64_t> ids = kestrum::unidentified_items(db);
  Connection connection(paths.db);
  kestrum::sqlite::Transaction transaction(connection);
  for (const std::int64_t id : ids)
    kestrum::insert_identity(connection, id, identity);
  transaction.commit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "ingest")
      return ingest(args[1], args[2], args[3]);
    if (args.size() >= 4 && args[0] == "archive")
      return archive(args[1], std::stol(args[2]), {args.begin() + 3, args.end()});
    if (args.size() == 2 && args[0] == "parts")
      return parts(args[1]);
    if (args.size() == 2 && args[0] == "fill")
      return fill(args[1]);
    std::fprintf(stderr,
                 "usage: quillfen_identity_bench ingest IMAGE WORK on|off | parts IMAGE | archive "
                 "ROOT ITEMS IMAGE... | fill ROOT\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quillfen_identity_bench: %s\n", error.what());
    return 1;
  }
}
