#pragma once

// A TCP relay on 127.0.0.1 that passes every connection on to a port of the
// same host and counts the bytes that cross it in each direction: what the
// client sent (request lines, headers, bodies) and what it received.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

namespace quillfen_bench {

class CountingRelay {
 public:
  // Listens on a free port and relays to `target_port`. Throws
  // std::runtime_error when no port can be bound.
  explicit CountingRelay(int target_port);
  // Stops listening, ends the open connections and waits for their threads.
  ~CountingRelay();
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  int port() const { return _port; }

  // Waits until no connection is open (at most `seconds`); false if some
  // still are. Call it after the client has exited, before reading the counts.
  bool wait_idle(int seconds);
  // Sets both counts back to zero.
  void reset();
  std::uint64_t client_sent() const { return _sent; }
  std::uint64_t client_received() const { return _received; }
  std::uint64_t connections() const { return _connections; }

 private:
  void accept_loop();
  void pump(int client);

  int _target_port = 0;
  int _listener = -1;
  int _port = 0;
  std::atomic<bool> _stopping{false};
  std::atomic<std::uint64_t> _sent{0};
  std::atomic<std::uint64_t> _received{0};
  std::atomic<std::uint64_t> _connections{0};
  std::mutex _mutex;
  std::condition_variable _idle;
  int _open = 0;
  std::list<std::thread> _pumps;
  std::thread _acceptor;
};

}  // namespace quillfen_bench
