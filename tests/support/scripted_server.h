#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace quillfen_test {

// A listening TCP socket on 127.0.0.1 at an ephemeral port, closed on
// destruction. Throws std::runtime_error when it cannot be made.
class LoopbackSocket {
 public:
  LoopbackSocket() : _fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_fd, 8) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (_fd >= 0)
        ::close(_fd);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    _port = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { ::close(_fd); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return _fd; }
  int port() const { return _port; }

 private:
  int _fd;
  int _port = 0;
};

// Answers one connection with a fixed reply, byte for byte, once the
// request's head is in, then closes it: for responses that a well-behaved
// server library will not send (lengths it would never announce, headers
// twice). Waits up to ten seconds for the connection.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    _thread = std::thread([this, reply = std::move(reply)] {
      pollfd waiting{_socket.fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 10000) <= 0)
        return;
      const int client = ::accept(_socket.fd(), nullptr, nullptr);
      if (client < 0)
        return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
          break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      for (std::size_t sent = 0;
           head.find("\r\n\r\n") != std::string::npos && sent < reply.size();) {
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          break;  // the client gave up, as it may
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    });
  }
  ~OneShotServer() { _thread.join(); }
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_socket.port()) + path;
  }

 private:
  LoopbackSocket _socket;
  std::thread _thread;
};

}  // namespace quillfen_test
