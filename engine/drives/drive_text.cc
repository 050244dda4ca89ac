/*
 * Builds the strings that describe drives, ask before a write and report the last write or check.
 * They are put together from the records passed in, without looking at the system again.
 */
#include "engine/drives/drive_text.h"

#include "archive/rules.h"
#include "engine/engine_calls.h"

namespace kestrum {
namespace {

std::string or_dash(const std::string& text) {
  return text.empty() ? "-" : text;
}

}  // namespace

// Tabs separate device, size, model, serial and mounts; an empty serial or mount list becomes a
// dash so that the columns keep their places. A refusal adds a sixth field, which is absent for an
// accepted drive.
std::string drive_line(const Drive& drive, const std::optional<std::string>& refusal) {
  std::string mounts;
  const auto add = [&mounts](const std::vector<std::string>& mount_points) {
    // Joins without a leading comma: /media/a and /media/b give "/media/a,/media/b". Repeated
    // places are not removed here.
    for (const std::string& mount_point : mount_points)
      mounts += (mounts.empty() ? "" : ",") + mount_point;
  };
  add(drive.mount_points);
  for (const DrivePartition& partition : drive.partitions)
    add(partition.mount_points);
  std::string line = drive.device + "\t" + human_bytes(drive.size) + "\t" + drive_model(drive) +
                     "\t" + or_dash(drive.serial) + "\t" + or_dash(mounts);
  if (refusal)
    line += "\t" + *refusal;
  return line;
}

std::string drive_description(const Drive& drive) {
  std::string text = drive.device + ": " + drive_model(drive) + ", " + human_bytes(drive.size) +
                     ", serial " + or_dash(drive.serial);
  for (const DrivePartition& partition : drive.partitions) {
    text += "\n  " + partition.device + " " +
            (partition.label.empty() ? "(no label)" : partition.label) + " " +
            human_bytes(partition.size);
  }
  return text;
}

std::string write_question(const Drive& drive, const std::string& name) {
  // Goes through the list version so that the wording exists once.
  return write_question(std::vector<Drive>{drive}, name);
}

std::string write_question(const std::vector<Drive>& drives, const std::string& name) {
  std::string devices;
  for (const Drive& drive : drives)
    devices += (devices.empty() ? "" : ", ") + drive.device;
  // The function only words the question; reading the answer, with no as the default the capital N
  // announces, is left to the caller.
  return "All data on " + devices + " will be lost. Write " + name + "? [y/N]";
}

std::string last_written_line(const std::optional<WriteRecord>& last) {
  if (!last)
    return "Last Written: never";
  return "Last Written: " + last->finished_at + " to " + last->model + " [" + last->serial + "] (" +
         last->result + ")";
}

}  // namespace kestrum

namespace kestrum {

std::optional<std::string> last_checked_line(const std::optional<CheckRecord>& last) {
  // No record gives no line at all, unlike last_written_line, which says "never".
  if (!last)
    return std::nullopt;
  return "Last Checked: " + last->checked_at + " on " + last->model + " [" + last->serial + "] (" +
         last->result + ")";
}

}  // namespace kestrum
