#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "engine/kestrum_archive.h"

namespace kestrum::window {

// Tells of the changes that other connections (another process, or a job of
// this one) commit to the index of the archive it watches, a few times a
// second (the archive's IndexChanges). Interface thread only; `changed` runs
// there.
class IndexWatch : public QObject {
 public:
  IndexWatch(std::function<void()> changed, QObject* parent);
  ~IndexWatch() override;
  IndexWatch(const IndexWatch&) = delete;
  IndexWatch& operator=(const IndexWatch&) = delete;

  // Watches the index of `archive` from now on, instead of the one before.
  // Never throws.
  void watch(const kestrum::KestrumArchive& archive);

 private:
  void _check();

  std::function<void()> _changed;
  QTimer _timer;
  std::unique_ptr<kestrum::IndexChanges> _changes;
};

}  // namespace kestrum::window
