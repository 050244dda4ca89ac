#pragma once

// Engine operations in forked child processes that report back one text:
// run to their end, or paused part-way until the test lets them go on.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "engine/progress.h"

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
      bool paused = false;
      const ProgressFn pause = [&](const Progress& p) {
        if (paused || !pause_phase || p.phase != *pause_phase || p.total <= 0 ||
            static_cast<double>(p.done) < fraction * static_cast<double>(p.total)) {
          return;
        }
        paused = true;
        char signal = 'P';
        [[maybe_unused]] auto put = ::write(up[1], &signal, 1);
        [[maybe_unused]] auto got = ::read(down[0], &signal, 1);
      };
      std::string report;
      try {
        report = work(pause);
      } catch (const std::exception& error) {
        report = std::string("error: ") + error.what();
      }
      report.insert(0, "R");
      [[maybe_unused]] const auto put = ::write(up[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    _from_child = up[0];
    _to_child = down[1];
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
