/*
 * Gathers from the kernel's text tables and stat(2) which devices the running system has mounted,
 * swaps on or keeps the archive on. read_system_state builds its answer afresh at each call and
 * keeps nothing between calls. The mount table goes through parse_mountinfo, which works on plain
 * text and so can be used without /proc.
 */
#include "engine/drives/system_state.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace kestrum {
namespace {

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The kernel writes space, tab, newline and backslash in paths as "\ooo".
std::string unescape_octal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\040" becomes a space, octal 40 being 32. A backslash without three octal digits after it
    // is kept as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(const std::string& text) {
  std::vector<MountEntry> mounts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mount_point;
    // "36 35 8:1 / /boot rw" gives device 8:1 at /boot; the fields after the mount point are left
    // unread.
    if (!(fields >> id >> parent >> numbers >> root >> mount_point))
      continue;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(numbers.c_str(), "%u:%u", &major_number, &minor_number) != 2)
      continue;
    mounts.push_back({makedev(major_number, minor_number), unescape_octal(mount_point)});
  }
  return mounts;
}

std::vector<MountEntry> read_mounts() {
  return parse_mountinfo(read_text("/proc/self/mountinfo"));
}

SystemState read_system_state(const std::vector<std::string>& archive_places) {
  SystemState state;
  state.mounts = read_mounts();
  std::istringstream swaps(read_text("/proc/swaps"));
  std::string line;
  std::getline(swaps, line);  // the heading
  while (std::getline(swaps, line)) {
    std::istringstream fields(line);
    std::string path;
    struct stat st {};
    // Swap files stand in the same table and are passed over. st_rdev is the device itself; st_dev
    // would be the file system its node lies on.
    if (fields >> path && ::stat(unescape_octal(path).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
      state.swaps.push_back(st.st_rdev);
  }
  for (const std::string& place : archive_places) {
    struct stat st {};
    // Several places on one file system add its device once.
    if (::stat(place.c_str(), &st) == 0 &&
        std::find(state.archive_devices.begin(), state.archive_devices.end(), st.st_dev) ==
            state.archive_devices.end())
      state.archive_devices.push_back(st.st_dev);
  }
  return state;
}

}  // namespace kestrum
