#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum {

// One partition of a drive, as the system describes it.
struct DrivePartition {
  std::string device;  // "/dev/sdb1"
  dev_t number = 0;    // its device number
  std::string label;   // the file system's label; empty when none
  std::int64_t size = 0;
  std::vector<std::string> mount_points;
  std::string handle;  // what the drive system that listed it needs to reach it again
};

// One whole block device, as the system describes it. Whether an image may
// be written to it is decided by drive_refusal (engine/drives/drive_rules.h).
struct Drive {
  std::string device;  // "/dev/sdb"
  dev_t number = 0;    // its device number
  std::int64_t size = 0;
  std::string vendor;
  std::string model;
  std::string serial;
  bool removable = false;
  std::string bus;  // the connection bus: "usb", "sdio", "ata", ...; empty when unknown
  bool optical = false;
  bool has_media = false;
  bool system = false;                    // the system flags it as one of its own
  std::vector<std::string> mount_points;  // of the whole device itself
  std::vector<DrivePartition> partitions;
  std::string handle;  // what the drive system that listed it needs to reach it again
};

// "{vendor} {model}" without empty words; "Unknown drive" when both are empty.
std::string drive_model(const Drive& drive);

}  // namespace kestrum
