#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "tests/support/loopback_server.h"

namespace quillfen_test {

// A loopback HTTP server whose one image, /slow.iso, trickles out in chunks
// of unannounced length so slowly that a download of it outlasts any test.
class TricklingServer {
 public:
  TricklingServer() {
    _server.Get("/slow.iso", [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
            if (_stopping)
              return false;
            const std::string chunk(4096, 's');
            if (!sink.write(chunk.data(), chunk.size()))
              return false;  // the client went away
            _sent += chunk.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return true;
          });
    });
    _server.start();
  }
  // Ends the trickle first, so that stopping the server does not wait for it.
  ~TricklingServer() { _stopping = true; }

  std::string url() const { return _server.url("/slow.iso"); }
  std::size_t sent() const { return _sent; }

 private:
  std::atomic<bool> _stopping{false};
  std::atomic<std::size_t> _sent{0};
  // Last, so that it stops before what its handler uses goes.
  LoopbackServer _server;
};

}  // namespace quillfen_test
