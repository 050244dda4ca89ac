#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillfen_test {

// `texts` as the null-terminated array of C strings that exec takes; valid
// while `texts` lives unchanged.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> array;
  for (std::string& text : texts)
    array.push_back(text.data());
  array.push_back(nullptr);
  return array;
}

// Starts `program` with `args` and this process's environment, in which each
// "NAME=value" of `settings` takes the place of any entry of that name. Its
// standard output goes to the file `out_path` and its standard error to
// `err_path`, both into one file when the paths are equal. Returns the
// child's process id, or 0 after a test failure when it cannot start.
inline pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& settings, const std::string& out_path,
                           const std::string& err_path) {
  const auto replaced = [&settings](const std::string& entry) {
    for (const std::string& setting : settings) {
      const std::size_t equals = setting.find('=');
      if (equals != std::string::npos && entry.starts_with(setting.substr(0, equals + 1)))
        return true;
    }
    return false;
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replaced(*entry))
      environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), settings.begin(), settings.end());
  const std::vector<char*> envp = c_strings(environment);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  const std::vector<char*> argv = c_strings(words);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (err_path == out_path) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return 0;
  }
  return pid;
}

// Waits up to `limit` for the child `pid` to end and returns its wait
// status; nullopt when it was still running then, after killing it
// (SIGKILL) and waiting for it.
inline std::optional<int> wait_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ended == pid)
    return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

}  // namespace quillfen_test
