#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillfen_test {

// A cpp-httplib server on 127.0.0.1 at a free port, answering from a thread
// of its own. Add the handlers first, then start(); the destructor stops the
// server and waits for its thread, so handlers may use anything that outlives
// this object: declare it after what they use. (The members of a class
// derived from it are gone before it stops.)
class LoopbackServer : public httplib::Server {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() override {
    if (_thread.joinable()) {
      httplib::Server::stop();
      _thread.join();
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds a port and returns once the server answers on it. The handlers are
  // not guarded against changes while the server runs: add them all before.
  void start() {
    _port = bind_to_any_port("127.0.0.1");
    if (_port <= 0)
      throw std::runtime_error("cannot bind a port on 127.0.0.1");
    _thread = std::thread([this] { listen_after_bind(); });
    // stop() does nothing until the server loop runs.
    while (!is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  int port() const { return _port; }

  // The address of `path` (starting with "/") on this server.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
  }

 private:
  int _port = 0;
  std::thread _thread;
};

}  // namespace quillfen_test
