#include "engine/storing/write_behind.h"

#include <fcntl.h>

#include <cerrno>

#include "archive/errors.h"

namespace kestrum {

WriteBehind::WriteBehind(int fd, std::string path, std::int64_t step, std::int64_t lag)
    : _fd(fd), _path(std::move(path)), _step(step), _lag(lag) {}

void WriteBehind::advance(std::int64_t end) {
  if (!_supported || end - _started < _step)
    return;
  _request(_started, end, SYNC_FILE_RANGE_WRITE);
  _started = end;
  if (_started - _waited > _lag) {
    const std::int64_t until = _started - _lag;
    _request(_waited, until,
             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    _waited = until;
  }
}

void WriteBehind::start_rest(std::int64_t end) {
  if (end > _started) {
    _request(_started, end, SYNC_FILE_RANGE_WRITE);
    _started = end;
  }
}

void WriteBehind::_request(std::int64_t from, std::int64_t to, unsigned int flags) {
  if (!_supported)
    return;
  int rc;
  do {
    rc = ::sync_file_range(_fd, from, to - from, flags);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0)
    return;
  const int err = errno;
  // Pipes and sockets cannot take the hint, nor can anything where the call
  // is filtered out; their data is left to the final fsync.
  if (err == ESPIPE || err == ENOSYS) {
    _supported = false;
    return;
  }
  throw_system_error(err, _path);
}

}  // namespace kestrum
