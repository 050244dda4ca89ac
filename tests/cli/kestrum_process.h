#pragma once

// Runs the built `kestrum` as a child process: to completion, or started and
// left running so that a test can kill it part-way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

namespace kestrum::cli_test {

struct KestrumRun {
  int status = -1;  // exit status; -1 when killed by a signal
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// A `kestrum` process with its standard output and error in files.
class KestrumProcess {
 public:
  // Starts `kestrum` with `args` and this process's environment, HOME set to
  // `home` when given, in the working folder `folder` when given (through a
  // shell that changes into it); its output goes to files in `scratch`.
  KestrumProcess(const std::vector<std::string>& args, const std::string& scratch,
                 const std::optional<std::string>& home = std::nullopt,
                 const std::optional<std::string>& folder = std::nullopt)
      : _out_path(scratch + "/stdout"), _err_path(scratch + "/stderr") {
    std::vector<std::string> settings;
    if (home)
      settings.push_back("HOME=" + *home);
    if (!folder) {
      _pid = quillfen_test::spawn_program(KESTRUM_BIN, args, settings, _out_path, _err_path);
      return;
    }
    std::vector<std::string> words = {"-c", "cd \"$0\" && exec \"$@\"", *folder, KESTRUM_BIN};
    words.insert(words.end(), args.begin(), args.end());
    _pid = quillfen_test::spawn_program("/bin/sh", words, settings, _out_path, _err_path);
  }
  ~KestrumProcess() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      wait();
    }
  }
  KestrumProcess(const KestrumProcess&) = delete;
  KestrumProcess& operator=(const KestrumProcess&) = delete;

  // True while the process has not ended.
  bool running() {
    if (_pid <= 0)
      return false;
    int status = 0;
    const pid_t ended = ::waitpid(_pid, &status, WNOHANG);
    if (ended == 0)
      return true;
    _record(status);
    return false;
  }

  void kill() {
    if (_pid > 0)
      ::kill(_pid, SIGKILL);
  }

  // Sends `signal_number` while the process has not been waited for.
  void send(int signal_number) {
    if (_pid > 0)
      ::kill(_pid, signal_number);
  }

  // Waits at most `limit` for the end and returns what it printed and how it
  // ended; nullopt, having killed it, when it was still running.
  std::optional<KestrumRun> wait_within(std::chrono::milliseconds limit) {
    if (_pid > 0) {
      const std::optional<int> status = quillfen_test::wait_within(_pid, limit);
      if (!status) {
        _pid = 0;
        _run.signal = SIGKILL;
        return std::nullopt;
      }
      _record(*status);
    }
    return wait();
  }

  // Waits for the end and returns what it printed and how it ended.
  KestrumRun wait() {
    if (_pid > 0) {
      int status = 0;
      if (::waitpid(_pid, &status, 0) == _pid)
        _record(status);
      else
        ADD_FAILURE() << "cannot wait for " << KESTRUM_BIN;
    }
    _run.out = quillfen_test::read_file(_out_path);
    _run.err = quillfen_test::read_file(_err_path);
    return _run;
  }

 private:
  void _record(int status) {
    _pid = 0;
    _run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    _run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  std::string _out_path;
  std::string _err_path;
  pid_t _pid = 0;
  KestrumRun _run;
};

// Runs `kestrum` with `args` to its end.
inline KestrumRun run_kestrum(const std::vector<std::string>& args, const std::string& scratch,
                              const std::optional<std::string>& home = std::nullopt,
                              const std::optional<std::string>& folder = std::nullopt) {
  return KestrumProcess(args, scratch, home, folder).wait();
}

}  // namespace kestrum::cli_test
