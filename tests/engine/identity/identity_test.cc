// What images made here with xorriso (and one with mkudffs) say about
// themselves, as ingest, identify and the detail text keep it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "archive/sha256.h"
#include "engine/identity/identity_text.h"
#include "engine/kestrum_archive.h"
#include "index/identity_table.h"
#include "index/sqlite.h"
#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

class IdentityTest : public EngineTest {
 public:
  // A tree with an isolinux stand-in, an EFI image stand-in, and optionally
  // /.disk/info, /boot/grub/loopback.cfg and a filler of `filler` bytes.
  std::string tree(const std::string& name, bool disc_info, bool loopback, std::size_t filler = 0) {
    const std::string top = dir / ("tree-" + name);
    std::filesystem::create_directories(top + "/isolinux");
    std::filesystem::create_directories(top + "/EFI");
    write_file(top + "/isolinux/isolinux.bin", std::string(2048, '\0'));
    write_file(top + "/EFI/efi.img", std::string(65536, '\0'));
    if (disc_info) {
      std::filesystem::create_directories(top + "/.disk");
      write_file(top + "/.disk/info", "Debian GNU/Linux 11.7.0 \"Bullseye\" - Official amd64\n");
    }
    if (loopback) {
      std::filesystem::create_directories(top + "/boot/grub");
      write_file(top + "/boot/grub/loopback.cfg", "source /boot/grub/grub.cfg\n");
    }
    if (filler > 0)
      write_file(top + "/zz-filler.bin", std::string(filler, 'f'));
    return top;
  }

  // Makes src/{name} with xorriso from `tree` with the volume id and the
  // boot options given; fails the test when xorriso does.
  std::string iso(const std::string& name, const std::string& volume_id, const std::string& boot,
                  const std::string& from) {
    write_file(dir / "mbr.bin", std::string(512, '\0'));
    const std::string out = dir / ("src/" + name);
    const std::string command = "xorriso -as mkisofs -quiet -R -V '" + volume_id +
                                "' -A 'QUILLFEN TEST' -o '" + out + "' " + boot + " '" + from +
                                "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return out;
  }

  std::string bios() const { return "-b isolinux/isolinux.bin -c isolinux/boot.cat -no-emul-boot"; }
  std::string uefi() const { return "-e EFI/efi.img -no-emul-boot"; }
  std::string hybrid() const { return " -isohybrid-mbr '" + (dir / "mbr.bin") + "'"; }
};

std::string digest_of(const std::string& bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex_digest();
}

struct ImageCase {
  const char* name;
  const char* volume_id;
  int boot;  // 0 none, 1 BIOS, 2 UEFI, 3 both (UEFI behind a second section)
  bool hybrid;
  bool disc_info;
  bool loopback;
  const char* os_id;  // "" when the database knows no system for it
  const char* arch;
  const char* kind;
};

TEST_F(IdentityTest, IngestKeepsTheDescriptorBootEntriesPartitionTableDiscInfoAndSystem) {
  const ImageCase cases[] = {
      {"debian.iso", "Debian 11.7.0 amd64 n", 3, true, true, true, "debian11", "x86_64",
       "installer"},
      {"ubuntu.iso", "Ubuntu-Server 22.04.2 LTS amd64", 1, false, false, false, "ubuntu22.04",
       "x86_64", "live"},
      {"newer.iso", "Debian 12.1.0 amd64 n", 2, true, true, false, "", "", ""},
      {"plain.iso", "QUILLFEN DATA", 0, false, false, false, "", "", ""},
  };
  const KestrumArchive kestrum = engine();
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string boot = c.boot == 1   ? bios()
                       : c.boot == 2 ? uefi()
                       : c.boot == 3 ? bios() + " -eltorito-alt-boot " + uefi()
                                     : "";
    if (c.hybrid)
      boot += hybrid();
    const std::string path = iso(c.name, c.volume_id, boot, tree(c.name, c.disc_info, c.loopback));
    const std::int64_t id = kestrum.ingest_file(path);
    const auto identity = get_identity(*db, id);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->format, "iso9660");
    EXPECT_EQ(identity->volume_id, c.volume_id);
    EXPECT_EQ(identity->application, "QUILLFEN TEST");
    EXPECT_EQ(identity->volume_size, static_cast<std::int64_t>(std::filesystem::file_size(path)));
    ASSERT_TRUE(identity->created.has_value());
    EXPECT_EQ(identity->created->size(), 20u) << *identity->created;
    EXPECT_EQ(identity->bios, c.boot == 1 || c.boot == 3);
    EXPECT_EQ(identity->uefi, c.boot == 2 || c.boot == 3);
    EXPECT_EQ(identity->hybrid, c.hybrid);
    EXPECT_EQ(identity->loopback_cfg, c.loopback);
    EXPECT_EQ(identity->disc_info.has_value(), c.disc_info);
    if (c.disc_info) {
      EXPECT_EQ(*identity->disc_info, "Debian GNU/Linux 11.7.0 \"Bullseye\" - Official amd64");
    }
    if (*c.os_id) {
      ASSERT_TRUE(identity->os.has_value());
      EXPECT_EQ(identity->os->id, c.os_id);
      EXPECT_EQ(identity->os->arch, c.arch);
      EXPECT_EQ(identity->os->kind, c.kind);
    } else {
      EXPECT_FALSE(identity->os.has_value()) << identity->os->id;
    }
    EXPECT_EQ(identity->head_sha256, digest_of(read_file(path)));  // smaller than a MiB
  }
  const std::string debian = kestrum.detail_text(item(1), {});
  EXPECT_NE(debian.find("\nOn Media: none\nLast Started: never\nSystem: Debian 11 (x86_64), "
                        "installer\nStarts: BIOS "
                        "and UEFI, from a stick\nVolume: Debian 11.7.0 amd64 n, made "),
            std::string::npos)
      << debian;
  EXPECT_TRUE(
      debian.ends_with(" by QUILLFEN TEST\nDisc info: Debian GNU/Linux 11.7.0 "
                       "\"Bullseye\" - Official amd64"))
      << debian;
  EXPECT_NE(debian.find("\nVolume Label: Debian 11.7.0 amd64 n\n"), std::string::npos);
  EXPECT_NE(kestrum.detail_text(item(2), {})
                .find("\nStarts: BIOS only; not from a stick (no partition table)\n"),
            std::string::npos);
  EXPECT_NE(kestrum.detail_text(item(3), {})
                .find("\nSystem: unknown to the system database\nStarts: UEFI only, from a stick"),
            std::string::npos);
}

TEST_F(IdentityTest, ImagesThatAreNotIso9660OrAreCutShortAreStillKnownForWhatTheyAre) {
  const KestrumArchive kestrum = engine();
  std::mt19937 random(7);
  std::string noise(300000, '\0');
  for (char& c : noise)
    c = static_cast<char>(random());
  const std::int64_t noisy = kestrum.ingest_file(source("noise.iso", noise));
  ASSERT_TRUE(get_identity(*db, noisy).has_value());
  EXPECT_EQ(get_identity(*db, noisy)->format, "unknown");
  EXPECT_EQ(system_text(get_identity(*db, noisy)), "unknown (not an ISO 9660 or UDF image)");

  const std::string udf = dir / "src/udf.iso";
  write_file(udf, std::string(4 * MiB, '\0'));
  const std::string command =
      "mkudffs --media-type=hd --blocksize=2048 '" + udf + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "mkudffs (udftools) makes the UDF-only image";
  const auto udf_identity = get_identity(*db, kestrum.ingest_file(udf));
  ASSERT_TRUE(udf_identity.has_value());
  EXPECT_EQ(udf_identity->format, "udf");
  EXPECT_FALSE(udf_identity->volume_id.has_value());

  // Cut after its descriptors: the descriptor still names the whole size,
  // and what lies beyond the cut is simply not found.
  const std::string whole =
      iso("whole.iso", "Debian 11.7.0 amd64 n", bios() + hybrid(), tree("whole", true, true));
  const std::string cut = dir / "src/cut.iso";
  write_file(cut, read_file(whole).substr(0, 40 * 1024));
  const auto short_identity = get_identity(*db, kestrum.ingest_file(cut));
  ASSERT_TRUE(short_identity.has_value());
  EXPECT_EQ(short_identity->format, "iso9660");
  EXPECT_EQ(short_identity->volume_id, "Debian 11.7.0 amd64 n");
  EXPECT_GT(*short_identity->volume_size, 40 * 1024);
  EXPECT_TRUE(short_identity->hybrid);
  EXPECT_FALSE(short_identity->disc_info.has_value());
  EXPECT_FALSE(short_identity->loopback_cfg);
  ASSERT_TRUE(short_identity->os.has_value());
  EXPECT_EQ(short_identity->os->id, "debian11");
}

TEST_F(IdentityTest, ASplitItemIsReadFromItsPartsAndTheSameAsTheWholeImage) {
  const std::string path =
      iso("split.iso", "Debian 11.7.0 amd64 n", bios() + " -eltorito-alt-boot " + uefi() + hybrid(),
          tree("split", true, true, 3 * MiB));
  const std::int64_t whole = engine().ingest_file(path);
  const std::int64_t split = engine(1 * MiB).ingest_file(path, std::nullopt, 1);
  ASSERT_GE(db->get_parts(split).size(), 3u);
  auto a = get_identity(*db, whole);
  auto b = get_identity(*db, split);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(b->disc_info.has_value());
  EXPECT_TRUE(b->uefi && b->bios && b->hybrid && b->loopback_cfg);
  b->identified_at = a->identified_at;
  EXPECT_EQ(*a, *b);
  // The first MiB's digest spans the first part and the start of the second.
  EXPECT_EQ(b->head_sha256, digest_of(read_file(path).substr(0, MiB)));
}

TEST_F(IdentityTest, IdentifyReadsAgainAndRefusesALinkOrFifoInPlaceOfTheStoredFile) {
  const std::string path =
      iso("again.iso", "Debian 11.7.0 amd64 n", bios(), tree("again", false, false));
  const KestrumArchive kestrum = engine();
  const std::int64_t id = kestrum.ingest_file(path);
  const std::string stored = item(id).stored_path;
  // An item stored before identities were kept has no row until identified.
  {
    sqlite::Connection connection(db->db_path);
    delete_identity(connection, id);
  }
  EXPECT_FALSE(get_identity(*db, id).has_value());
  EXPECT_EQ(kestrum.identify(id).volume_id, "Debian 11.7.0 amd64 n");
  EXPECT_TRUE(get_identity(*db, id).has_value());
  EXPECT_THROW(kestrum.identify(id + 100), KestrumError);

  ASSERT_EQ(::unlink(stored.c_str()), 0);
  ASSERT_EQ(::mkfifo(stored.c_str(), 0644), 0);
  EXPECT_THROW(kestrum.identify(id), KestrumError);  // refused, not waited on
  ASSERT_EQ(::unlink(stored.c_str()), 0);
  ASSERT_EQ(::symlink(path.c_str(), stored.c_str()), 0);
  EXPECT_THROW(kestrum.identify(id), KestrumError);
  // A failed read keeps the row read before.
  EXPECT_EQ(get_identity(*db, id)->volume_id, "Debian 11.7.0 amd64 n");
}

TEST_F(IdentityTest, TheNextOpeningForWritingIdentifiesItemsStoredBefore) {
  const std::string path =
      iso("old.iso", "Debian 11.7.0 amd64 n", bios(), tree("old", false, false));
  const std::int64_t id = engine().ingest_file(path);
  {
    sqlite::Connection connection(db->db_path);
    delete_identity(connection, id);
  }
  KestrumArchive::open(root, ArchiveUse::existing, [](const KestrumPaths&) { return Logger{}; });
  EXPECT_FALSE(get_identity(*db, id).has_value()) << "only an opening for writing fills it in";
  KestrumArchive::open(root, ArchiveUse::create, [](const KestrumPaths&) { return Logger{}; });
  ASSERT_TRUE(get_identity(*db, id).has_value());
  EXPECT_EQ(get_identity(*db, id)->os->id, "debian11");
}

TEST(IdentityTextTest, TheStickWarningComesOnlyForAnImageWithoutAPartitionTable) {
  IdentityRecord record;
  EXPECT_EQ(stick_warning(record, "a.iso"),
            "a.iso has no partition table: a computer will not start from a stick written with it");
  record.hybrid = true;
  EXPECT_EQ(stick_warning(record, "a.iso"), std::nullopt);
  EXPECT_EQ(stick_warning(std::nullopt, "a.iso"), std::nullopt);
}

}  // namespace
}  // namespace kestrum::engine_test
