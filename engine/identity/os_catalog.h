#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "index/identity_table.h"

namespace kestrum {

// The system database (libosinfo and the osinfo-db files installed with it),
// asked which system an image's volume descriptor names. Loading the
// database takes most of a second, so it is loaded once per catalog, on a
// thread of its own, from the first call of preload() or identify(). Any
// thread; identify() calls are taken one at a time.
class OsCatalog {
 public:
  OsCatalog();
  ~OsCatalog();
  OsCatalog(const OsCatalog&) = delete;
  OsCatalog& operator=(const OsCatalog&) = delete;

  // Starts loading the database when it has not started; returns at once.
  void preload() const;

  // The system whose media in the database match the volume id, system id,
  // publisher, application and volume size of `image`, or nullopt when none
  // does, the image is not ISO 9660, or the database cannot be loaded.
  // Waits for the loading. Never throws.
  std::optional<IdentifiedOs> identify(const IdentityRecord& image) const;

 private:
  struct Database;
  std::shared_future<std::shared_ptr<Database>> _database() const;

  mutable std::mutex _mutex;
  mutable std::optional<std::shared_future<std::shared_ptr<Database>>> _loading;
};

}  // namespace kestrum
