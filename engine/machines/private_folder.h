#pragma once

#include <string>

namespace kestrum {

// A folder of this process's own for the files one virtual machine needs
// while it runs (a socket, a copy of the firmware's variables, the helpers'
// messages): made with mode 0700 under $XDG_RUNTIME_DIR, else $TMPDIR, else
// /tmp, and removed with everything in it by the destructor. The thread that
// made it.
class PrivateFolder {
 public:
  // Throws KestrumError with the system's message when it cannot be made.
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::string& path() const { return _path; }
  // `name` inside the folder.
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

}  // namespace kestrum
