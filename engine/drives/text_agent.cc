#include "engine/drives/text_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine_records.h"

extern char** environ;

namespace kestrum {
namespace {

// "PID,START": polkit checks the start time so that a recycled pid cannot
// borrow the authorisation. Field 22 of /proc/self/stat, after the command
// name in parentheses (which may itself hold spaces).
std::string this_process() {
  const std::string pid = std::to_string(::getpid());
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos)
    return pid;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  // Fields 3 to 21 come before the start time.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return fields ? pid + "," + field : pid;
}

// Waits until the write end of `notify` has been closed by every holder.
void wait_for_close(int notify, std::chrono::milliseconds wait_at_most) {
  const auto until = std::chrono::steady_clock::now() + wait_at_most;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return;
    pollfd watch{notify, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return;
    char byte;
    const ssize_t got = ::read(notify, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
      return;
  }
}

// The file `program` names: itself when it holds a slash, else the first
// executable of that name on the PATH; empty when there is none. Looked up
// before the fork, where the child may no longer allocate.
std::string program_path(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* search = std::getenv("PATH");
  std::istringstream folders(search ? search : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return {};
}

}  // namespace

TextAgent TextAgent::start(const std::string& program, std::chrono::milliseconds wait_at_most) {
  const std::string path = program_path(program);
  if (path.empty())
    return {};
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return {};
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // The child's copy of the write end, without close-on-exec; any number
  // other than the pipe's own will do (dup2 onto itself would keep the flag).
  int child_fd = 3;
  while (child_fd == read_end.get() || child_fd == write_end.get())
    ++child_fd;
  const std::string process = this_process();
  const std::string fd_text = std::to_string(child_fd);
  std::vector<std::string> args = {program,      "--process",   process,
                                   "--fallback", "--notify-fd", fd_text};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    return {};
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec. The agent dies with
    // this thread even when the process is ended at once (a second Ctrl-C),
    // and it takes signals as a program started from the shell does, not
    // with the stop signals this process blocks or handles itself.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
      _exit(127);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
      ::sigaction(signal_number, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(write_end.get(), child_fd) != child_fd)
      _exit(127);
    ::execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  TextAgent agent(pid);
  write_end.reset();
  wait_for_close(read_end.get(), wait_at_most);
  return agent;
}

TextAgent::~TextAgent() {
  stop();
}

TextAgent::TextAgent(TextAgent&& other) noexcept : _pid(std::exchange(other._pid, -1)) {}

TextAgent& TextAgent::operator=(TextAgent&& other) noexcept {
  if (this != &other) {
    stop();
    _pid = std::exchange(other._pid, -1);
  }
  return *this;
}

void TextAgent::stop() {
  if (_pid <= 0)
    return;
  ::kill(_pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + STOP_GRACE;
  for (;;) {
    const pid_t ended = ::waitpid(_pid, nullptr, WNOHANG);
    if (ended == _pid || (ended < 0 && errno != EINTR))
      break;
    if (std::chrono::steady_clock::now() >= until) {
      // An agent that does not end on request is ended all the same.
      ::kill(_pid, SIGKILL);
      while (::waitpid(_pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  _pid = -1;
}

TextAgentStarter terminal_text_agent() {
  return [] { return ::isatty(STDIN_FILENO) == 1 ? TextAgent::start() : TextAgent{}; };
}

}  // namespace kestrum
