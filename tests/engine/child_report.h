#pragma once

// Engine operations in child processes that report back one text: run to
// their end, or paused part-way until the test lets them go on. A child is
// forked to run a function of the test, or started as the engine_child
// program: a test whose process has other threads (a loopback server) must
// start a program, because a forked child may find a lock that another
// thread held at the fork (in the allocator, or a sanitizer's runtime) and
// wait for it forever.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/basics/progress.h"
#include "tests/engine/child_protocol.h"
#include "tests/support/built_paths.h"
#include "tests/support/child_process.h"

namespace kestrum::engine_test {

// A child process that runs `work` and sends back what it returns, or
// "error: {message}" when it throws. `work` receives a progress callback
// that stops the child, once reports of `pause_phase` pass `fraction` of
// their total, until resume() (never, without a pause phase).
class ChildRun {
 public:
  explicit ChildRun(const std::function<std::string(const ProgressFn&)>& work,
                    std::optional<Phase> pause_phase = std::nullopt, double fraction = 0.5) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    _pid = ::fork();
    if (_pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      run_and_report(work, pause_phase, fraction, up[1], down[0]);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    _from_child = up[0];
    _to_child = down[1];
  }

  // Starts the engine_child program (ENGINE_CHILD) with `args`; it speaks
  // the same protocol on its standard input and output. Only the program
  // runs in the new process, so this is safe from any thread.
  explicit ChildRun(const std::vector<std::string>& args) {
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    std::vector<std::string> words = {ENGINE_CHILD};
    words.insert(words.end(), args.begin(), args.end());
    const std::vector<char*> argv = quillfen_test::c_strings(words);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, down[0], 0);
    posix_spawn_file_actions_adddup2(&actions, up[1], 1);
    const int spawned =
        ::posix_spawn(&_pid, words[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(up[1]);
    ::close(down[0]);
    _from_child = up[0];
    _to_child = down[1];
    if (spawned != 0) {
      _pid = 0;
      ADD_FAILURE() << "cannot start " << words[0];
    }
  }

  ~ChildRun() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    if (_from_child >= 0)
      ::close(_from_child);
    if (_to_child >= 0)
      ::close(_to_child);
  }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  // Waits (at most 60 s) until the child has paused; false when it ended or
  // failed first.
  bool wait_until_paused() {
    pollfd waiting{_from_child, POLLIN, 0};
    if (::poll(&waiting, 1, 60000) <= 0)
      return false;
    char first = 0;
    if (::read(_from_child, &first, 1) != 1)
      return false;
    if (first == 'P')
      return true;
    _early = std::string(1, first);
    return false;
  }

  void resume() {
    const char signal = 'G';
    [[maybe_unused]] const auto put = ::write(_to_child, &signal, 1);
  }

  // Waits for the end and returns the child's report. A child that takes
  // longer than `deadline` is killed, and the report says so.
  std::string finish(std::chrono::milliseconds deadline = std::chrono::minutes(5)) {
    std::string text = _early;
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd waiting{_from_child, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
        _pid = 0;
        return "killed after the deadline";
      }
      const ssize_t got = ::read(_from_child, buffer, sizeof buffer);
      if (got <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(_pid, &status, 0), _pid);
    _pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died";
    return text.starts_with("R") ? text.substr(1) : "no report: " + text;
  }

 private:
  pid_t _pid = 0;
  int _from_child = -1;
  int _to_child = -1;
  std::string _early;
};

}  // namespace kestrum::engine_test
