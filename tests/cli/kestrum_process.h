#pragma once

// Runs the built `kestrum` as a child process: to completion, or started and
// left running so that a test can kill it part-way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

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
  // Starts `kestrum` with `args`; its output goes to files in `scratch`.
  KestrumProcess(const std::vector<std::string>& args, const std::string& scratch)
      : _out_path(scratch + "/stdout"), _err_path(scratch + "/stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, _out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, _err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> words = {KESTRUM_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&_pid, KESTRUM_BIN, &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << KESTRUM_BIN;
      _pid = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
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

  // Waits for the end and returns what it printed and how it ended.
  KestrumRun wait() {
    if (_pid > 0) {
      int status = 0;
      if (::waitpid(_pid, &status, 0) == _pid)
        _record(status);
    }
    _run.out = _read(_out_path);
    _run.err = _read(_err_path);
    return _run;
  }

 private:
  void _record(int status) {
    _pid = 0;
    _run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    _run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  static std::string _read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  std::string _out_path;
  std::string _err_path;
  pid_t _pid = 0;
  KestrumRun _run;
};

// Runs `kestrum` with `args` to its end.
inline KestrumRun run_kestrum(const std::vector<std::string>& args, const std::string& scratch) {
  return KestrumProcess(args, scratch).wait();
}

}  // namespace kestrum::cli_test
