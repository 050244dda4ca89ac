#include "window/index_watch.h"

#include <utility>

namespace kestrum::window {

namespace {

// Often enough that a change shows within a second; the query reads one
// header field, so the cost is negligible.
constexpr int CHECK_INTERVAL_MS = 250;

}  // namespace

IndexWatch::IndexWatch(std::function<void()> changed, QObject* parent)
    : QObject(parent), _changed(std::move(changed)) {
  _timer.setInterval(CHECK_INTERVAL_MS);
  connect(&_timer, &QTimer::timeout, this, &IndexWatch::_check);
}

IndexWatch::~IndexWatch() = default;

void IndexWatch::watch(const kestrum::KestrumArchive& archive) {
  _changes = archive.watch_changes();
  _timer.start();
}

void IndexWatch::_check() {
  if (_changes && _changes->changed())
    _changed();
}

}  // namespace kestrum::window
