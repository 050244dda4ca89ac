/*
 * Accepts loopback TCP connections on one thread and gives each a thread of its own, which copies
 * bytes between that client and a new connection to the target port. The pumps add to shared
 * atomic counters, while the number of open connections is kept under the mutex and wakes
 * wait_idle when it falls to zero.
 */
#include "bench/counting_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quillfen_bench {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// send() may take only part of the data, so this loops over the rest. MSG_NOSIGNAL turns a closed
// peer into a false result instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written <= 0)
      return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

CountingRelay::CountingRelay(int target_port) : _target_port(target_port) {
  _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname() then writes the chosen one into
  // `address`.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (_listener < 0 ||
      ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(_listener, 64) != 0 ||
      ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (_listener >= 0)
      ::close(_listener);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  _port = ntohs(address.sin_port);
  _acceptor = std::thread([this] { accept_loop(); });
}

CountingRelay::~CountingRelay() {
  _stopping = true;
  // Wakes the blocked accept().
  ::shutdown(_listener, SHUT_RDWR);
  // Joined before the walk over _pumps, because the acceptor appends to that list.
  _acceptor.join();
  ::close(_listener);
  for (std::thread& pump : _pumps)
    pump.join();
}

bool CountingRelay::wait_idle(int seconds) {
  std::unique_lock lock(_mutex);
  return _idle.wait_for(lock, std::chrono::seconds(seconds), [this] { return _open == 0; });
}

// Call it while idle: a running pump would go on adding to the cleared counts.
void CountingRelay::reset() {
  _sent = 0;
  _received = 0;
  _connections = 0;
}

void CountingRelay::accept_loop() {
  while (!_stopping) {
    const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (_stopping)
        return;
      continue;
    }
    ++_connections;
    const std::lock_guard lock(_mutex);
    // Raised before the pump starts, so its decrement cannot come first.
    ++_open;
    _pumps.emplace_back([this, client] { pump(client); });
  }
}

void CountingRelay::pump(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(_target_port);
  if (server >= 0 &&
      ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[64 * 1024];
    bool open = true;
    while (open && !_stopping) {
      // The 100 ms timeout lets a pump with no traffic notice _stopping.
      if (::poll(ends, 2, 100) < 0)
        break;
      for (int from = 0; from < 2 && open; ++from) {
        if (ends[from].revents == 0)
          continue;
        // Either side closing ends the exchange: HTTP has nothing to say
        // after one of them is gone.
        const ssize_t got = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          open = false;
          break;
        }
        (from == 0 ? _sent : _received) += static_cast<std::uint64_t>(got);
        // `1 - from` is the opposite end: bytes from the client (0) go to the server (1).
        open = write_all(ends[1 - from].fd, buffer, static_cast<std::size_t>(got));
      }
    }
  }
  if (server >= 0)
    ::close(server);
  ::close(client);
  // Also reached when the connect failed, so each pump lowers _open exactly once.
  const std::lock_guard lock(_mutex);
  if (--_open == 0)
    _idle.notify_all();
}

}  // namespace quillfen_bench
