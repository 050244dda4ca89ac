#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"

namespace quillfen_test {

// One image at /image.iso with an ETag. Ranges are answered when asked for
// with the current ETag (or without If-Range) unless `honour_ranges` is off;
// each request's Range and If-Range are logged. With `stall_at` set, the
// body stops there until it is cleared.
class ImageServer {
 public:
  explicit ImageServer(std::string body) : _body(std::move(body)) {
    _server.Get("/image.iso", [this](const httplib::Request& request, httplib::Response& response) {
      std::string body;
      std::string etag;
      {
        std::lock_guard lock(_mutex);
        _requests.push_back(
            {request.get_header_value("Range"), request.get_header_value("If-Range")});
        body = _body;
        etag = _etag;
      }
      const bool ranged =
          honour_ranges && !request.ranges.empty() &&
          (!request.has_header("If-Range") || request.get_header_value("If-Range") == etag);
      // cpp-httplib answers every Range it sees; a whole answer needs it gone.
      if (!ranged)
        const_cast<httplib::Request&>(request).ranges.clear();
      response.set_header("ETag", etag);
      response.set_content_provider(
          body.size(), "application/octet-stream",
          [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            while (!_stopping && stall_at > 0 && offset >= stall_at)
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (_stopping)
              return false;
            std::size_t size = std::min<std::size_t>(length, 65536);
            if (stall_at > 0 && offset < stall_at)
              size = std::min(size, stall_at - offset);
            if (!sink.write(body.data() + offset, size))
              return false;
            _sent += size;
            return true;
          });
    });
    _server.start();
  }
  ~ImageServer() { _stopping = true; }

  std::string url() const { return _server.url("/image.iso"); }

  // Bytes of bodies sent so far, over all requests.
  std::size_t sent() const { return _sent; }

  void replace(std::string body, std::string etag) {
    std::lock_guard lock(_mutex);
    _body = std::move(body);
    _etag = std::move(etag);
  }

  struct Logged {
    std::string range;
    std::string if_range;
  };
  std::vector<Logged> requests() {
    std::lock_guard lock(_mutex);
    return _requests;
  }

  std::atomic<std::size_t> stall_at{0};
  std::atomic<bool> honour_ranges{true};

 private:
  std::mutex _mutex;
  std::string _body;
  std::string _etag = "\"v1\"";
  std::vector<Logged> _requests;
  std::atomic<bool> _stopping{false};
  std::atomic<std::size_t> _sent{0};
  // Last, so that it stops before what its handler uses goes.
  LoopbackServer _server;
};

}  // namespace quillfen_test
