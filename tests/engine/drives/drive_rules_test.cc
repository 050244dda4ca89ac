// Which drives are candidates, decided from what the system reports.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/rules.h"
#include "engine/drives/drive_rules.h"
#include "engine/drives/drive_text.h"
#include "engine/drives/system_state.h"
#include "engine/engine_calls.h"

namespace kestrum {
namespace {

// A made-up USB stick /dev/teststick (8:16) with one partition
// /dev/teststick1 (8:17): the rules read only these records, never a device.
Drive stick() {
  // With no mount point set and the optical and system flags untouched, this stick is accepted as
  // it stands; each refused case adds its own reason.
  Drive drive;
  drive.device = "/dev/teststick";
  // These two numbers tie the stick to a SystemState: an entry with 8:16 concerns the whole
  // device, one with 8:17 its partition, and either is enough to refuse the drive.
  drive.number = makedev(8, 16);
  drive.size = 8'000'000'000;
  drive.vendor = "Acme";
  drive.model = "Stick";
  drive.serial = "A1";
  drive.removable = true;
  drive.bus = "usb";
  drive.has_media = true;
  DrivePartition partition;
  partition.device = "/dev/teststick1";
  partition.number = makedev(8, 17);
  partition.label = "DATA";
  partition.size = 7'999'000'000;
  drive.partitions.push_back(partition);
  return drive;
}

// Mount points reach the rules two ways, listed on the drive or its partitions and through the
// mount table, and the cases try both.
TEST(DriveRules, EachRuleRefusesWithItsReason) {
  const dev_t partition = makedev(8, 17);
  struct Case {
    const char* what;
    std::function<void(Drive&)> change;
    SystemState state;
    std::optional<std::string> refusal;
  };
  // Paths are matched by whole components and exact spelling: /media/x and /run/media/me/STICK
  // pass, while /media, /run/media and /mediafiles are refused until unmounted. /mnt itself passes
  // but /mnt/ does not. /home and /boot count as the system, yet /home/someone and /boot/efi only
  // ask for an unmount. An archive number wins over a mount under /media that would pass alone.
  const std::vector<Case> cases = {
      {"a USB stick", [](Drive&) {}, {}, std::nullopt},
      {"an SD card on a fixed reader",
       [](Drive& d) { d.removable = false, d.bus = "sdio"; },
       {},
       std::nullopt},
      {"removable media on another bus", [](Drive& d) { d.bus = "ata"; }, {}, std::nullopt},
      {"a mounted data partition",
       [](Drive& d) { d.partitions[0].mount_points = {"/media/x"}; },
       {},
       std::nullopt},
      {"an internal disk",
       [](Drive& d) { d.removable = false, d.bus = "ata"; },
       {},
       "Not a removable drive: /dev/teststick"},
      {"an optical drive", [](Drive& d) { d.optical = true; }, {}, "Optical drive: /dev/teststick"},
      {"an empty card reader",
       [](Drive& d) { d.has_media = false; },
       {},
       "No media in drive: /dev/teststick"},
      {"flagged as system",
       [](Drive& d) { d.system = true; },
       {},
       "Drive holds the system: /dev/teststick"},
      {"/home on a partition, as listed",
       [](Drive& d) { d.partitions[0].mount_points = {"/home"}; },
       {},
       "Drive holds the system: /dev/teststick"},
      {"/boot in the mount table", [](Drive&) {}, SystemState{{{partition, "/boot"}}, {}, {}},
       "Drive holds the system: /dev/teststick"},
      {"/usr on the whole device", [](Drive&) {}, SystemState{{{makedev(8, 16), "/usr"}}, {}, {}},
       "Drive holds the system: /dev/teststick"},
      {"an active swap", [](Drive&) {}, SystemState{{}, {partition}, {}},
       "Drive holds the system: /dev/teststick"},
      {"the archive root", [](Drive&) {}, SystemState{{}, {}, {partition}},
       "Drive holds the archive: /dev/teststick"},
      {"a partition under /run/media",
       [](Drive& d) { d.partitions[0].mount_points = {"/run/media/me/STICK"}; },
       {},
       std::nullopt},
      {"/mnt itself in the mount table", [](Drive&) {}, SystemState{{{partition, "/mnt"}}, {}, {}},
       std::nullopt},
      {"/boot/efi on a partition, as listed",
       [](Drive& d) { d.partitions[0].mount_points = {"/boot/efi"}; },
       {},
       "Drive is mounted at /boot/efi: unmount it first"},
      {"/boot/firmware in the mount table", [](Drive&) {},
       SystemState{{{partition, "/boot/firmware"}}, {}, {}},
       "Drive is mounted at /boot/firmware: unmount it first"},
      {"/srv on the whole device",
       [](Drive& d) { d.mount_points = {"/srv"}; },
       {},
       "Drive is mounted at /srv: unmount it first"},
      {"/var/lib in the mount table", [](Drive&) {}, SystemState{{{partition, "/var/lib"}}, {}, {}},
       "Drive is mounted at /var/lib: unmount it first"},
      {"a home folder, after a media mount",
       [](Drive& d) {
         // The first mount alone would pass, so the refusal shows that the search goes on past an
         // allowed mount and names the one that stands in the way.
         d.partitions[0].mount_points = {"/media/x", "/home/someone"};
       },
       {},
       "Drive is mounted at /home/someone: unmount it first"},
      {"a name that only begins like /media",
       [](Drive& d) { d.mount_points = {"/mediafiles"}; },
       {},
       "Drive is mounted at /mediafiles: unmount it first"},
      {"/run/media itself",
       [](Drive& d) { d.mount_points = {"/run/media"}; },
       {},
       "Drive is mounted at /run/media: unmount it first"},
      {"/media itself",
       [](Drive& d) { d.mount_points = {"/media"}; },
       {},
       "Drive is mounted at /media: unmount it first"},
      {"/mnt/ with nothing after it",
       [](Drive& d) { d.mount_points = {"/mnt/"}; },
       {},
       "Drive is mounted at /mnt/: unmount it first"},
      {"an archive folder on a partition", [](Drive&) {},
       SystemState{{}, {}, {makedev(8, 3), partition}}, "Drive holds the archive: /dev/teststick"},
      {"the archive below a media mount",
       [](Drive& d) { d.partitions[0].mount_points = {"/media/me/STICK"}; },
       SystemState{{}, {}, {partition}}, "Drive holds the archive: /dev/teststick"},
      {"others' mounts and swaps", [](Drive&) {},
       SystemState{{{makedev(8, 1), "/"}}, {makedev(8, 2)}, {makedev(8, 3)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new stick for each case, because change edits it in place and an edit left over could
    // decide the next case.
    Drive drive = stick();
    c.change(drive);
    EXPECT_EQ(drive_refusal(drive, c.state), c.refusal);
  }
}

TEST(DriveRules, MountTableIsReadWithEscapedPaths) {
  // The number comes from the third field, as 8:17 gives makedev(8, 17), and the path from the
  // fifth. The doubled backslash in the literal leaves \040 in the text, the octal escape for a
  // space (32), since a bare space would end the field. The last line has no such fields and is
  // dropped without failing the rest.
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/testdisk1 rw\n"
      "40 22 8:17 / /media/me/MY\\040STICK rw - vfat /dev/teststick1 rw\n"
      "garbage line\n";
  const std::vector<MountEntry> mounts = parse_mountinfo(text);
  // Stops here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].number, makedev(8, 1));
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[1].number, makedev(8, 17));
  EXPECT_EQ(mounts[1].mount_point, "/media/me/MY STICK");
}

TEST(DriveText, LinesShowTheDriveAndTheQuestion) {
  Drive drive = stick();
  drive.partitions[0].mount_points = {"/media/x"};
  // Five tab-separated columns: device, size, vendor with model, serial, mount points. The mount
  // belongs to the partition but is shown on the drive's line.
  EXPECT_EQ(drive_line(drive),
            "/dev/teststick\t" + human_bytes(8'000'000'000) + "\tAcme Stick\tA1\t/media/x");
  // An empty serial and an empty list of mounts each become a dash, which keeps the columns in
  // place, and the refusal is added as a sixth.
  drive.serial.clear();
  drive.partitions.clear();
  EXPECT_EQ(drive_line(drive, "Optical drive: /dev/teststick"),
            "/dev/teststick\t" + human_bytes(8'000'000'000) +
                "\tAcme Stick\t-\t-\tOptical drive: /dev/teststick");
  // Takes a new stick() because drive has lost its serial and partitions above.
  EXPECT_EQ(drive_description(stick()),
            "/dev/teststick: Acme Stick, " + human_bytes(8'000'000'000) +
                ", serial A1\n  /dev/teststick1 DATA " + human_bytes(7'999'000'000));
  EXPECT_EQ(write_question(drive, "debian.iso"),
            "All data on /dev/teststick will be lost. Write debian.iso? [y/N]");
}

}  // namespace
}  // namespace kestrum
