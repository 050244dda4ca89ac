/*
 * Waits for the stop signals on a thread of its own, so the reaction runs as ordinary code and not
 * inside a signal handler. The constructor blocks the signals, opens both descriptors and then
 * starts the thread; the destructor wakes and joins it before it restores the mask.
 */
#include "cli/signal_stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "archive/errors.h"

namespace kestrum::cli {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalStop::SignalStop() {
  const sigset_t set = stop_signals();
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, &_old_mask); err != 0)
    throw_system_error(err, "signal mask");
  _signals = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  _wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  // errno is saved before another call can change it. The mask is put back here because the
  // destructor does not run for an object whose constructor throws.
  if (!_signals || !_wake) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &_old_mask, nullptr);
    throw_system_error(err, "signalfd");
  }
  _thread = std::thread([this] { _watch(); });
}

SignalStop::~SignalStop() {
  const std::uint64_t one = 1;
  if (::write(_wake.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    // Cannot happen with a fresh eventfd; the watcher would never end.
    _exit(1);
  }
  _thread.join();
  pthread_sigmask(SIG_SETMASK, &_old_mask, nullptr);
}

void SignalStop::_watch() {
  pollfd fds[2] = {{_signals.get(), POLLIN, 0}, {_wake.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // The wake-up is looked at first, so a signal that arrives together with it stays unread and
    // pending.
    if (fds[1].revents != 0)
      return;
    signalfd_siginfo info{};
    if (::read(_signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
      continue;
    const int signal_number = static_cast<int>(info.ssi_signo);
    int none = 0;
    // The exchange succeeds only while _received is still 0. A first SIGINT stores 2; if SIGINT
    // comes again the process exits with 128 + 2 = 130.
    if (!_received.compare_exchange_strong(none, signal_number)) {
      // A second signal: the user does not want to wait for the clean-up.
      _exit(128 + signal_number);
    }
    if (signal_number == SIGTERM) {
      _source.quit();
    } else {
      _source.cancel();
    }
  }
}

}  // namespace kestrum::cli
