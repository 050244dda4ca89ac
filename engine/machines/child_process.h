#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_records.h"

namespace kestrum {

// One program this process started and owns: it runs in a process group of
// its own (a Ctrl-C on the terminal reaches this process, which decides), with
// no signal blocked or ignored that this process blocked, standard input from
// /dev/null, standard output and error into `output` (appended, created when
// missing; empty means this process's standard error), no other descriptor,
// and it is killed when the thread that started it ends. The destructor
// stops it as stop() does and reaps it, so no process outlives the object.
// Used by the thread that started it.
class ChildProcess {
 public:
  // Starts `program` (a path) with `arguments` (argv[1] on). Throws
  // KestrumError with the system's message when it cannot be started,
  // naming the program.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& output = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // A descriptor that polls readable once the process has ended.
  int ended_fd() const { return _pidfd.get(); }

  // Reaps the process once it has ended and returns its wait status; nullopt
  // while it still runs. Throws KestrumError with the system's message.
  std::optional<int> try_reap();

  // Sends SIGTERM, waits up to `grace` for the process to end, then kills it;
  // reaps it and returns its wait status (the one it had when it had ended
  // already). Never throws.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000)) noexcept;

 private:
  pid_t _pid = -1;
  UniqueFd _pidfd;
  std::optional<int> _status;
};

// "exited with status {n}" or "was killed by signal {n}" for a wait status.
std::string describe_wait_status(int status);

}  // namespace kestrum
