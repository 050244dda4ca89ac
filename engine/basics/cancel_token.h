#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <utility>

namespace kestrum {

// What a long operation is handed so that its caller can stop it: a
// std::stop_token, and how the stop is meant. A plain cancel undoes
// everything the operation wrote; a stop for quitting (closing the window,
// SIGTERM) does the same except that an interrupted download keeps its
// partial body for a later resume. A default token never stops. Any thread
// may read it.
class CancelToken {
 public:
  CancelToken() = default;
  // `keep_partial`, when given, is set by the requester before it requests
  // the stop when the stop is for quitting.
  explicit CancelToken(std::stop_token token,
                       std::shared_ptr<const std::atomic<bool>> keep_partial = nullptr)
      : _token(std::move(token)), _keep_partial(std::move(keep_partial)) {}

  bool stop_requested() const { return _token.stop_requested(); }
  const std::stop_token& stop_token() const { return _token; }

  // True when a stop has been requested for quitting.
  bool keeps_partial() const { return stop_requested() && _keep_partial && _keep_partial->load(); }

 private:
  std::stop_token _token;
  std::shared_ptr<const std::atomic<bool>> _keep_partial;
};

// The requesting side of one CancelToken. Any thread.
class CancelSource {
 public:
  CancelToken token() const { return CancelToken(_source.get_token(), _keep_partial); }

  // Stops the operation and undoes all it wrote.
  void cancel() { _source.request_stop(); }

  // Stops the operation for quitting: a download keeps its partial body.
  // A cancel requested before stays a cancel.
  void quit() {
    if (!_source.stop_requested())
      _keep_partial->store(true);
    _source.request_stop();
  }

  bool stop_requested() const { return _source.stop_requested(); }

 private:
  std::stop_source _source;
  std::shared_ptr<std::atomic<bool>> _keep_partial = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kestrum
