#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

// A private message bus with the stand-in UDisks2 service (mock_udisks.py)
// on it, presenting one loop device the test attached as a removable USB
// stick. Both processes are ended when the object goes.
namespace quillfen_test {

// Waits up to ten seconds for `ready` to hold.
inline bool within_ten_seconds(const std::function<bool()>& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// A process this test started, ended with SIGTERM when it goes.
class Started {
 public:
  explicit Started(pid_t pid = 0) : _pid(pid) {}
  ~Started() {
    if (_pid > 0) {
      ::kill(_pid, SIGTERM);
      wait_within(_pid, std::chrono::seconds(5));
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

 private:
  pid_t _pid;
};

class MockUdisksBus {
 public:
  // Files go into `folder`: the bus's socket and log, the service's output
  // and its log of calls.
  explicit MockUdisksBus(const std::string& folder) : _folder(folder) {}

  // Starts the bus; false when it does not come up.
  bool start_bus() {
    const std::string socket = _folder + "/bus";
    _bus_process = std::make_unique<Started>(
        spawn_program("/usr/bin/dbus-daemon", {"--session", "--nofork", "--address=" + address()},
                      {}, _folder + "/bus.log", _folder + "/bus.log"));
    return within_ten_seconds([socket] { return std::filesystem::exists(socket); });
  }

  // Starts the service presenting `device` with `serial` and a partition
  // mounted at `mount_point`, from the script at `script`, in place of any
  // started before; false when it does not come up.
  bool start_service(const std::string& script, const std::string& device,
                     const std::string& serial,
                     const std::string& mount_point = "/media/mock/MOCKDATA") {
    const std::string out = _folder + "/mock.out";
    _service.reset();
    _service = std::make_unique<Started>(spawn_program(
        "/usr/bin/python3", {script, address(), device, serial, calls_log(), mount_point}, {}, out,
        errors()));
    return within_ten_seconds([out] { return read_file(out).starts_with("READY"); });
  }

  std::string address() const { return "unix:path=" + _folder + "/bus"; }
  // One line per call that changes something: "Unmount {path}",
  // "OpenDevice {mode} {flags}". While the file calls_log() + ".hold" exists,
  // an OpenDevice for writing waits.
  std::string calls_log() const { return _folder + "/calls.log"; }
  std::string errors() const { return _folder + "/mock.err"; }
  std::string bus_log() const { return _folder + "/bus.log"; }

 private:
  std::string _folder;
  std::unique_ptr<Started> _bus_process;
  std::unique_ptr<Started> _service;
};

}  // namespace quillfen_test
