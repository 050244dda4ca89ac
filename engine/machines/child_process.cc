/*
 * Starts a program with fork and exec and owns it until it is reaped. The constructor learns
 * whether the exec worked through a close-on-exec pipe, then keeps a pidfd so that callers can
 * poll for the end. try_reap() and stop() share the cached wait status, because a pid can be
 * reaped once and may belong to another process afterwards.
 */
#include "engine/machines/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "archive/errors.h"

namespace kestrum {
namespace {

// Sends errno through `report` and ends the child.
[[noreturn]] void report_failure(int report) {
  const int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Only async-signal-safe calls from here to the exec: this process may have
// other threads. A failure sends its errno through `report`.
[[noreturn]] void become(const char* program, char* const* argv, const char* output, pid_t parent,
                         int report) {
  ::setpgid(0, 0);
  // The death signal covers a parent that dies from here on; comparing getppid() catches one that
  // died between the fork and this call.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
    ::_exit(127);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across an exec, and so does the signal mask cleared below.
  for (int signal : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD})
    ::sigaction(signal, &plain, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0)
    report_failure(report);
  if (output[0] != '\0') {
    const int out = ::open(output, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0)
      report_failure(report);
  } else if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    report_failure(report);
  }
  // Every other descriptor but the report, which closes on exec.
  for (int fd = 3; fd < report; ++fd)
    ::close(fd);
  ::syscall(SYS_close_range, report + 1, ~0U, 0);
  ::execv(program, argv);
  report_failure(report);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::string& output) {
  // The argument list is built before the fork, since allocating memory in the child is not
  // async-signal-safe. argv points into these strings, so words must not change after this.
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  // A successful exec closes the write end and the read below returns 0; a failed one delivers the
  // child's errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    throw_system_error(errno, program);
  const UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  const pid_t parent = ::getpid();
  _pid = ::fork();
  if (_pid < 0)
    throw_system_error(errno, program);
  if (_pid == 0)
    become(program.c_str(), argv.data(), output.c_str(), parent, report[1]);
  // While this process held a write end, the read below would never see the end of the pipe.
  report_write.reset();
  _pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0)));
  int err = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got > 0 || !_pidfd) {
    // The reason is saved before stop(), whose system calls can overwrite errno. stop() is called
    // here because no destructor runs for an object whose constructor throws.
    const int why = got > 0 ? err : errno;
    stop();
    throw_system_error(why, program);
  }
}

ChildProcess::~ChildProcess() {
  stop();
}

std::optional<int> ChildProcess::try_reap() {
  if (_status)
    return _status;
  int status = 0;
  const pid_t done = ::waitpid(_pid, &status, WNOHANG);
  if (done < 0)
    throw_system_error(errno, "waitpid");
  if (done == 0)
    return std::nullopt;
  _status = status;
  return _status;
}

int ChildProcess::stop(std::chrono::milliseconds grace) noexcept {
  // A pid of -1 given to kill() would signal every process this one may signal.
  if (_status || _pid <= 0)
    return _status.value_or(0);
  int status = 0;
  if (::waitpid(_pid, &status, WNOHANG) == _pid) {
    _status = status;
    return status;
  }
  ::kill(_pid, SIGTERM);
  if (_pidfd) {
    // The pidfd becomes readable at the end without reaping, so the waitpid below still gets the
    // status.
    pollfd ended{_pidfd.get(), POLLIN, 0};
    while (::poll(&ended, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
    }
  }
  if (::waitpid(_pid, &status, WNOHANG) != _pid) {
    ::kill(_pid, SIGKILL);
    while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  _status = status;
  return status;
}

// On Linux a raw status of 256 reads "exited with status 1", and a raw 9 reads "was killed by
// signal 9".
std::string describe_wait_status(int status) {
  if (WIFSIGNALED(status))
    return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace kestrum
