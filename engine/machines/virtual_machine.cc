#include "engine/machines/virtual_machine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>

#include "archive/errors.h"
#include "archive/rules.h"
#include "engine/machines/boot_entries.h"
#include "engine/machines/child_process.h"
#include "engine/machines/host_checks.h"
#include "engine/machines/machine_plan.h"
#include "engine/machines/private_folder.h"
#include "engine/reading/stored_bytes.h"
#include "index/boot_table.h"
#include "index/storage_mode.h"

namespace kestrum {
namespace {

constexpr const char* NO_KVM = "KVM is not available: the machine runs emulated and slowly";
constexpr const char* KVM_FAILED = "KVM could not run the machine: it runs emulated and slowly";

// How long nbdkit may take to listen on its socket.
constexpr int NBD_READY_LIMIT_MS = 30'000;

void tell(const BootOptions& options, BootNoticeKind kind, const std::string& text) {
  if (options.notice)
    options.notice(BootNotice{kind, text});
}

// The stored files of the item, each refused unless it is a regular file.
std::vector<std::string> image_files(const ItemRow& item, const std::vector<PartRow>& parts) {
  std::vector<std::string> files;
  for (const ByteSource& source : stored_sources(item, parts)) {
    struct stat found {};
    if (::lstat(source.path.c_str(), &found) != 0)
      throw_system_error(errno, source.path);
    if (!S_ISREG(found.st_mode))
      throw KestrumError("Not a regular file: " + source.path);
    std::error_code error;  // the error_code form: no std::filesystem_error leaves the engine
    const std::string absolute = std::filesystem::absolute(source.path, error).string();
    if (error)
      throw_system_error(error.value(), source.path);
    files.push_back(absolute);
  }
  return files;
}

// The last line a helper wrote to its message file, or "" when none.
std::string last_message(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty())
      last = line;
  }
  return last;
}

// A descriptor that polls readable once a stop has been requested on `stop`.
class StopSignal {
 public:
  explicit StopSignal(const CancelToken& stop)
      : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        _callback(stop.stop_token(), [fd = _fd.get()] {
          const std::uint64_t one = 1;
          (void)!::write(fd, &one, sizeof one);
        }) {
    if (!_fd)
      throw_system_error(errno, "eventfd");
  }
  int fd() const { return _fd.get(); }

 private:
  UniqueFd _fd;
  std::stop_callback<std::function<void()>> _callback;
};

// Waits until one of `fds` polls readable; returns its position.
std::size_t wait_for_any(const std::vector<int>& fds, int timeout_ms = -1) {
  std::vector<pollfd> polled;
  for (int fd : fds)
    polled.push_back({fd, POLLIN, 0});
  for (;;) {
    const int ready = ::poll(polled.data(), polled.size(), timeout_ms);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      throw_system_error(errno, "poll");
    if (ready == 0)
      return fds.size();
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents != 0)
        return i;
    }
  }
}

// Failure of a helper that ended by itself: its name, how it ended and its
// last message.
KestrumError helper_failure(const std::string& helper, int status, const std::string& messages) {
  const std::string last = last_message(messages);
  return KestrumError(helper + " " + describe_wait_status(status) +
                      (last.empty() ? "" : ": " + last));
}

// Starts nbdkit joining `parts` on a socket in `folder` and waits until it
// listens. Throws KestrumCancelled on a stop, or nbdkit's failure.
std::unique_ptr<ChildProcess> serve_parts(const std::string& nbdkit, const PrivateFolder& folder,
                                          const std::vector<std::string>& parts,
                                          const StopSignal& stop) {
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), folder.path().c_str(), IN_CLOSE_WRITE) < 0)
    throw_system_error(errno, folder.path());
  const std::string pid_file = folder.file("nbdkit.pid");
  const std::string messages = folder.file("nbdkit.log");
  auto server = std::make_unique<ChildProcess>(
      nbdkit, nbdkit_arguments(folder.file("nbd.sock"), pid_file, parts), messages);
  for (;;) {
    // The pid file is written once the socket listens.
    struct stat found {};
    if (::stat(pid_file.c_str(), &found) == 0 && found.st_size > 0)
      return server;
    const std::size_t ready =
        wait_for_any({watch.get(), server->ended_fd(), stop.fd()}, NBD_READY_LIMIT_MS);
    if (ready == 0) {
      char events[4096];
      while (::read(watch.get(), events, sizeof events) > 0) {
      }
    } else if (ready == 1) {
      throw helper_failure("nbdkit", server->stop(), messages);
    } else if (ready == 2) {
      throw KestrumCancelled();
    } else {
      throw KestrumError("nbdkit did not start serving the image");
    }
  }
}

// How one run of QEMU ended when it did not throw.
enum class Ended { powered_off, kvm_failed };

// What QEMU says when KVM stops the machine; QEMU then waits for ever.
constexpr const char* KVM_ERROR = "KVM internal error";

// Runs QEMU once for `plan` (a fresh copy of the UEFI variable store), records
// the start and its end, and waits: for the power-off, a stop (throws
// KestrumCancelled), nbdkit's or QEMU's failure (thrown), or a KVM internal
// error in QEMU's messages, which ends QEMU and is returned.
Ended run_once(const KestrumDB& db, const ItemRow& item, MachinePlan& plan,
               const PrivateFolder& folder, ChildProcess* server, const StopSignal& stopped,
               const std::string& qemu) {
  if (plan.uefi) {
    plan.vars_copy = folder.file("vars.fd");
    std::error_code error;
    std::filesystem::remove(plan.vars_copy, error);
    if (!std::filesystem::copy_file(plan.uefi->vars_template, plan.vars_copy, error))
      throw KestrumError(system_message(error.value(), plan.uefi->vars_template));
  }
  const std::string messages = folder.file("qemu.log");
  std::error_code ignored;
  std::filesystem::remove(messages, ignored);
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch || ::inotify_add_watch(watch.get(), folder.path().c_str(), IN_MODIFY) < 0)
    throw_system_error(errno, folder.path());

  BootRecord record;
  record.item_id = item.id;
  record.firmware = firmware_key(plan.firmware);
  record.accelerator = plan.kvm ? "kvm" : "tcg";
  record.started_at = utc_now();
  record.result = "running";
  record.id = record_boot_start(db, record);
  const auto finish = [&db, &record](const std::string& result, const std::string& message) {
    record.stopped_at = utc_now();
    record.result = result;
    record.message = message;
    record_boot_end(db, record);
  };
  // After a failure, whose message counts more than one about the index.
  const auto finish_quietly = [&finish](const std::string& result, const std::string& message) {
    try {
      finish(result, message);
    } catch (const std::exception&) {
    }
  };

  try {
    ChildProcess machine(qemu, qemu_arguments(plan), messages);
    std::vector<int> watched = {machine.ended_fd(), stopped.fd(), watch.get()};
    if (server)
      watched.push_back(server->ended_fd());
    for (;;) {
      const std::size_t ready = wait_for_any(watched);
      if (ready == 0)
        break;
      if (ready == 1) {
        machine.stop();
        throw KestrumCancelled();
      }
      if (ready == 2) {
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
        std::ifstream in(messages);
        const std::string said((std::istreambuf_iterator<char>(in)), {});
        if (plan.kvm && said.find(KVM_ERROR) != std::string::npos) {
          machine.stop();
          finish("failed", KVM_ERROR);
          return Ended::kvm_failed;
        }
        continue;
      }
      machine.stop();
      throw helper_failure("nbdkit", server->stop(), folder.file("nbdkit.log"));
    }
    const int status = machine.stop();
    // QEMU ends with 0 when the machine powers off, and after a SIGTERM
    // that did not come from here.
    if (status != 0)
      throw helper_failure("QEMU", status, messages);
  } catch (const KestrumCancelled&) {
    finish_quietly("stopped", "");
    throw;
  } catch (const std::exception& error) {
    finish_quietly("failed", error.what());
    throw;
  }
  finish("powered off", "");
  return Ended::powered_off;
}

}  // namespace

BootOutcome run_virtual_machine(const KestrumDB& db, const ItemRow& item,
                                const std::vector<PartRow>& parts, const BootOptions& options,
                                const CancelToken& stop, const FileOps& ops,
                                const MachineTools& tools) {
  const Firmware firmware =
      choose_firmware(options.firmware, read_boot_entries(db, item, parts, ops), item.name);
  const std::optional<std::string> qemu = find_program(tools.qemu);
  if (!qemu)
    throw KestrumError("Install qemu-system-x86 to start images", ErrorKind::not_found);
  const bool split = storage_mode_of(item.storage_mode) == StorageMode::split;
  std::optional<std::string> nbdkit;
  if (split && !(nbdkit = find_program(tools.nbdkit)))
    throw KestrumError("Install nbdkit to start split images", ErrorKind::not_found);
  std::optional<UefiFirmware> uefi;
  if (firmware == Firmware::uefi && !(uefi = find_uefi_firmware(tools.firmware_folders)))
    throw KestrumError("Install ovmf to start images under UEFI", ErrorKind::not_found);
  if (const std::optional<std::int64_t> free = free_memory_mib();
      free && options.memory_mib > *free)
    throw KestrumError("Not enough free memory: " + std::to_string(options.memory_mib) +
                       " MiB asked, " + std::to_string(*free) + " MiB free");
  const std::vector<std::string> files = image_files(item, parts);
  if (stop.stop_requested())
    throw KestrumCancelled();

  MachinePlan plan;
  plan.name = item.name;
  plan.firmware = firmware;
  plan.kvm = kvm_available();
  plan.memory_mib = options.memory_mib;
  plan.headless = options.headless;
  plan.serial_path = options.serial_path;
  if (!plan.kvm)
    tell(options, BootNoticeKind::no_kvm, NO_KVM);

  const StopSignal stopped(stop);
  const PrivateFolder folder;
  std::unique_ptr<ChildProcess> server;
  if (split) {
    server = serve_parts(*nbdkit, folder, files, stopped);
    plan.nbd_socket = folder.file("nbd.sock");
  } else {
    plan.image_file = files.front();
  }
  if (uefi)
    plan.uefi = uefi;
  for (;;) {
    const std::string accelerator = plan.kvm ? "KVM" : "TCG";
    tell(options, BootNoticeKind::starting,
         "Starting " + item.name + " (" + firmware_title(firmware) + ", " + accelerator + ")");
    if (run_once(db, item, plan, folder, server.get(), stopped, *qemu) == Ended::powered_off)
      return BootOutcome{firmware_title(firmware), accelerator};
    // KVM opened but could not run this machine (nested virtualisation
    // often cannot): the emulator can.
    plan.kvm = false;
    tell(options, BootNoticeKind::kvm_failed, KVM_FAILED);
  }
}

BootOutcome boot_stored_item(const KestrumDB& db, std::int64_t item_id, const BootOptions& options,
                             const CancelToken& stop, const FileOps& ops) {
  const std::optional<ItemRow> item = db.get_item(item_id);
  if (!item)
    throw item_not_found(item_id);
  return run_virtual_machine(db, *item, db.get_parts(item_id), options, stop, ops);
}

}  // namespace kestrum
