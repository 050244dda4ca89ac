#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "index/identity_table.h"

namespace kestrum {

// The system database (libosinfo and the osinfo-db files installed with it,
// under $OSINFO_SYSTEM_DIR or /usr/share/osinfo), asked which system an
// image's volume descriptor names. Loading all of it takes most of a second,
// so the catalog first reads, from each system's file, the literal start of
// every pattern its media are known by (a few milliseconds, on a thread of
// its own from the first preload() or identify()), then hands libosinfo only
// the files of the systems that may match, each loaded once per catalog.
// Any thread; identify() calls are taken one at a time.
class OsCatalog {
 public:
  OsCatalog();
  ~OsCatalog();
  OsCatalog(const OsCatalog&) = delete;
  OsCatalog& operator=(const OsCatalog&) = delete;

  // Starts loading the database when it has not started; returns at once.
  void preload() const;

  // The system whose media in the database match the volume id, system id,
  // publisher, application and volume size of `image` (libosinfo's own
  // matching), or nullopt when none does, the image is not ISO 9660, or the
  // database cannot be read. Waits for the first reading. Never throws.
  std::optional<IdentifiedOs> identify(const IdentityRecord& image) const;

 private:
  struct Index;
  struct Loaded;
  std::shared_future<std::shared_ptr<const Index>> _index() const;
  // libosinfo's own matching of `image` against the systems `os_ids`
  // defined by the files `paths`, loading those not loaded yet. With
  // `_mutex` held.
  static std::optional<IdentifiedOs> _match(Loaded& loaded, const std::vector<std::string>& paths,
                                            const std::vector<std::string>& os_ids,
                                            const IdentityRecord& image);

  mutable std::mutex _mutex;
  mutable std::atomic<bool> _started = false;
  mutable std::optional<std::shared_future<std::shared_ptr<const Index>>> _indexing;
  // libosinfo's loader and the files it has loaded; with `_mutex` held.
  mutable std::shared_ptr<Loaded> _loaded;
};

}  // namespace kestrum
