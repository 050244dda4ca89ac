#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/rules.h"
#include "archive/unicode_text.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/hash_stream.h"
#include "engine/basics/ordered_work.h"
#include "engine/basics/progress.h"
#include "engine/engine_calls.h"
#include "engine/identity/image_reading.h"
#include "engine/identity/os_catalog.h"
#include "engine/reading/manifest_reader.h"
#include "engine/storing/checksum_files.h"
#include "engine/storing/interrupted_work.h"
#include "index/checksum_file_table.h"
#include "index/identity_table.h"
#include "index/index_check.h"
#include "index/kestrum_db.h"
#include "index/storage_mode.h"

namespace kestrum {

namespace {

namespace fs = std::filesystem;

using FileId = std::pair<dev_t, ino_t>;

// A stored file or container that no item names, waiting to become one.
struct Candidate {
  std::string stored_path;  // the image, or the manifest
  std::string file_name;    // the image's file name, or the container's
  bool whole = true;
  ManifestContent manifest;  // split only
  std::timespec modified{};
  std::int64_t size = 0;  // whole only
};

std::string utc_text(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<FileId> file_id(const std::string& path) {
  const auto st = stat_if_exists(path);
  if (!st)
    return std::nullopt;
  return FileId{st->st_dev, st->st_ino};
}

// The files that the index names now.
std::set<FileId> named_files(const KestrumDB& db) {
  std::set<FileId> named;
  const auto add = [&named](const std::string& path) {
    if (const auto id = file_id(path))
      named.insert(*id);
  };
  for (const ListRow& row : db.list_items()) {
    add(row.stored_path);
    if (storage_mode_of(row.storage_mode) == StorageMode::split) {
      for (const PartRow& part : db.get_parts(row.id))
        add(part.part_path);
    }
  }
  return named;
}

// The entries of `folder` in name order; throws when it cannot be listed.
std::vector<fs::directory_entry> entries_of(const std::string& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error)
    throw KestrumError(error.message() + ": " + folder);
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error)
      throw KestrumError(error.message() + ": " + folder);
    entries.push_back(*it);
  }
  if (error)
    throw KestrumError(error.message() + ": " + folder);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

bool is_kind(const fs::directory_entry& entry, bool directory) {
  std::error_code error;
  return directory ? entry.is_directory(error) : entry.is_regular_file(error);
}

std::vector<Candidate> find_candidates(const KestrumPaths& paths, const std::set<FileId>& named,
                                       const Logger& logger) {
  std::vector<Candidate> candidates;
  // The file's status when it exists and no item names it.
  const auto unnamed = [&named](const std::string& path) -> std::optional<struct stat> {
    const auto st = stat_if_exists(path);
    if (!st || named.contains(FileId{st->st_dev, st->st_ino}))
      return std::nullopt;
    return st;
  };

  for (const auto& entry : entries_of(paths.isos)) {
    const std::string file_name = entry.path().filename().string();
    const std::string path = join_path(paths.isos, file_name);
    if (!is_kind(entry, false) || !ascii_lower(file_name).ends_with(".iso"))
      continue;
    if (const auto st = unnamed(path))
      candidates.push_back(Candidate{path, file_name, true, {}, st->st_mtim, st->st_size});
  }

  for (const auto& entry : entries_of(paths.shards)) {
    if (!is_kind(entry, true))
      continue;
    const std::string container = join_path(paths.shards, entry.path().filename().string());
    for (const auto& file : entries_of(container)) {
      const std::string file_name = file.path().filename().string();
      if (!is_kind(file, false) || !file_name.ends_with(".manifest.txt"))
        continue;
      const std::string manifest_path = join_path(container, file_name);
      const auto st = unnamed(manifest_path);
      if (!st)
        continue;
      Candidate candidate{
          manifest_path, entry.path().filename().string(), false, {}, st->st_mtim, 0};
      try {
        candidate.manifest = read_manifest(manifest_path);
      } catch (const KestrumError& error) {
        if (logger)
          logger("Cannot read manifest " + manifest_path + ": " + error.what());
        continue;
      }
      // A container one of whose existing parts an item names is that item's.
      const bool part_named =
          std::any_of(candidate.manifest.parts.begin(), candidate.manifest.parts.end(),
                      [&](const PartRecord& part) {
                        return file_id(part.part_path) && !unnamed(part.part_path);
                      });
      if (!part_named)
        candidates.push_back(std::move(candidate));
    }
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return std::pair(a.modified.tv_sec, a.modified.tv_nsec) <
                            std::pair(b.modified.tv_sec, b.modified.tv_nsec);
                   });
  return candidates;
}

// The files holding the candidate's bytes, in order.
std::vector<std::string> files_of(const Candidate& candidate) {
  if (candidate.whole)
    return {candidate.stored_path};
  std::vector<std::string> files;
  for (const PartRecord& part : candidate.manifest.parts)
    files.push_back(part.part_path);
  return files;
}

// What the candidate's image says about itself, or nullopt when it cannot
// be read.
std::optional<IdentityRecord> image_identity_of(const Candidate& candidate) {
  std::vector<ByteSource> sources;
  if (candidate.whole) {
    sources.push_back(ByteSource{candidate.stored_path, 0, true});
  } else {
    for (const PartRecord& part : candidate.manifest.parts)
      sources.push_back(ByteSource{part.part_path, part.part_size, false});
  }
  try {
    const FileOps direct;  // a recovery runs without an engine, and so without its seam
    return read_image_identity(sources, direct);
  } catch (const KestrumError&) {
    return std::nullopt;
  }
}

// The bytes hashed of all candidates, told to one progress function from the
// hashing threads one call at a time.
class HashedBytes {
 public:
  HashedBytes(ProgressFn progress, std::int64_t total)
      : _progress(std::move(progress)), _total(total) {}

  // A progress function for one stream, whose reports count from zero.
  ProgressFn stream() {
    if (!_progress)
      return {};
    auto counted = std::make_shared<std::int64_t>(0);
    return [this, counted](const Progress& report) {
      const std::lock_guard lock(_mutex);
      _done += report.done - *counted;
      *counted = report.done;
      _progress(Progress{Phase::verifying, _done, _total});
    };
  }

 private:
  const ProgressFn _progress;
  const std::int64_t _total;
  std::mutex _mutex;
  std::int64_t _done = 0;
};

// The SHA-256 of the files in order, or nullopt when one cannot be read.
// Throws KestrumCancelled within a block of a stop requested on `stop`.
std::optional<std::string> digest_of(const std::vector<std::string>& files, const CancelToken& stop,
                                     const ProgressFn& progress, std::size_t blocks) {
  try {
    const FileOps direct;  // a recovery runs without an engine, and so without its seam
    HashStream stream(Phase::verifying, 0, stoppable(progress, stop.stop_token()), blocks);
    for (const std::string& path : files) {
      UniqueFd file = open_stored_file(path, direct);
      stream.pump(file.get(), path, {}, direct);
    }
    return stream.finish().sha256;
  } catch (const KestrumCancelled&) {
    throw;
  } catch (const KestrumError&) {
    return std::nullopt;
  }
}

// "x_2" gives ("x", 2): the counter that unique_path and unique_dir add to a
// taken name. nullopt for a text without one.
std::optional<std::pair<std::string, std::uint64_t>> trailing_counter(const std::string& text) {
  const std::size_t underscore = text.rfind('_');
  const std::size_t digits = underscore == std::string::npos ? 0 : text.size() - underscore - 1;
  if (underscore == std::string::npos || underscore == 0 || digits == 0 || digits > 19 ||
      text[underscore + 1] == '0')
    return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = underscore + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return std::pair(text.substr(0, underscore), n);
}

// The item's name and digest, found from the checksum files of each name it
// may have (in order of preference; `counter` is the "_{n}" its stored file
// or container took, 0 for none).
struct Identity {
  std::string name;
  std::optional<std::string> digest;
  bool mismatch = false;
  std::optional<std::string> checksum_file;  // the file the digest came from
};

// Files in `claimed` (path texts) already belong to an item and are passed
// by; the file chosen is added to it.
Identity identify(const std::string& meta, const std::vector<std::string>& names,
                  std::uint64_t counter, const std::optional<std::string>& current,
                  std::set<std::string>& claimed) {
  std::optional<Identity> disagreeing;
  for (const std::string& name : names) {
    std::vector<ChecksumFile> files = checksum_files_for(meta, name);
    std::erase_if(files, [&](const ChecksumFile& file) { return claimed.contains(file.path); });
    for (const ChecksumFile& file : files) {
      if (current && file.digest == *current) {
        claimed.insert(file.path);
        return Identity{name, current, false, file.path};
      }
    }
    if (!files.empty() && !disagreeing) {
      // Which of several checksum files belonged to this copy is unknown;
      // the one numbered like the stored file is the likeliest.
      const auto same_number = std::find_if(
          files.begin(), files.end(), [&](const ChecksumFile& f) { return f.counter == counter; });
      const ChecksumFile& likeliest = same_number != files.end() ? *same_number : files.front();
      disagreeing = Identity{name, likeliest.digest, true, likeliest.path};
    }
  }
  if (disagreeing) {
    claimed.insert(*disagreeing->checksum_file);
    return *disagreeing;
  }
  return Identity{names.front(), current, !current, std::nullopt};
}

void move_aside(const KestrumPaths& paths, const Logger& logger, RecoverSummary& summary) {
  const std::string base = paths.db + ".damaged-" + utc_now();
  std::string aside = base;
  for (int n = 1; stat_if_exists(aside); ++n)
    aside = base + "_" + std::to_string(n);
  if (::rename(paths.db.c_str(), aside.c_str()) != 0)
    throw_system_error(errno, paths.db);
  // A journal left beside the index belongs to the damaged file: SQLite
  // would otherwise play it back into the new index.
  for (const char* companion : {"-journal", "-wal", "-shm"}) {
    const std::string from = paths.db + companion;
    if (stat_if_exists(from) && ::rename(from.c_str(), (aside + companion).c_str()) != 0)
      throw_system_error(errno, from);
  }
  const FileOps direct;  // a recovery runs without an engine, and so without its seam
  sync_directory(paths.base, direct);
  summary.moved_index = aside;
  if (logger)
    logger("Moved the damaged index to " + aside);
}

}  // namespace

std::string recovered_item_line(const RecoveredItem& item) {
  if (item.mismatch)
    return "MISMATCH " + item.name;
  return "Recovered " + item.name + " as item " + std::to_string(item.id) + " (" +
         storage_mode_text(item.storage_mode) + ")";
}

std::string recover_summary_line(const RecoverSummary& summary) {
  return "Recovered " + std::to_string(summary.items) + " items (" + std::to_string(summary.whole) +
         " whole, " + std::to_string(summary.split) + " split), " +
         std::to_string(summary.mismatched) + " mismatched";
}

RecoverSummary recover_index(const KestrumPaths& paths, const Logger& logger,
                             const RecoverSink& sink, const CancelToken& stop,
                             const ProgressFn& progress) {
  RecoverSummary summary;
  if (index_damage(paths.db))
    move_aside(paths, logger, summary);
  const KestrumDB db(paths.db);
  // What killed removes and split ingests left is not an item to recover;
  // only a sound index can tell which containers no item names.
  if (!summary.moved_index)
    clear_interrupted_work(paths, db);

  const std::vector<Candidate> candidates = find_candidates(paths, named_files(db), logger);
  // The stored bytes are hashed several candidates at once; the items are
  // recorded and reported one by one in the candidates' order.
  // The checksum files that items still in the index keep.
  std::set<std::string> claimed;
  for (const auto& [id, path] :
       checksum_files_of_items(paths.meta, db.list_items(), recorded_checksum_files(db)))
    claimed.insert(path);

  std::vector<std::optional<std::string>> digests(candidates.size());
  std::vector<std::optional<IdentityRecord>> identities(candidates.size());
  const OsCatalog catalog;
  if (!candidates.empty())
    catalog.preload();
  std::int64_t total = 0;
  for (const Candidate& candidate : candidates)
    total += candidate.whole ? candidate.size : candidate.manifest.total_size();
  HashedBytes hashed(progress, total);
  const unsigned workers = hash_workers();
  OrderedWork work(candidates.size(), workers, stop);
  const std::size_t blocks =
      blocks_per_stream(static_cast<unsigned>(std::min<std::size_t>(workers, candidates.size())));
  const auto hash = [&](std::size_t index, unsigned /*worker*/) {
    digests[index] = digest_of(files_of(candidates[index]), stop, hashed.stream(), blocks);
    identities[index] = image_identity_of(candidates[index]);
  };
  work.run(hash, [&](std::size_t index) {
    // A stop records nothing more, even of what is already hashed.
    throw_if_stopped(stop.stop_token());
    const Candidate& candidate = candidates[index];
    std::vector<std::string> names;
    std::uint64_t counter = 0;
    if (candidate.whole) {
      names.push_back(candidate.file_name);
      const StemSuffix parts = split_stem_suffix(candidate.file_name);
      if (const auto base = trailing_counter(parts.stem)) {
        names.push_back(base->first + parts.suffix);
        counter = base->second;
      }
    } else {
      names.push_back(candidate.manifest.name);
      if (const auto base = trailing_counter(candidate.file_name))
        counter = base->second;
    }
    const Identity identity = identify(paths.meta, names, counter, digests[index], claimed);

    const std::int64_t size = candidate.whole ? candidate.size : candidate.manifest.total_size();
    const StorageMode mode = candidate.whole ? StorageMode::whole : StorageMode::split;
    ItemPayload payload(identity.name, candidate.stored_path, storage_mode_text(mode), size);
    payload.category = categorize_iso(identity.name);
    payload.sha256 = identity.digest;
    payload.status = "stored";
    std::vector<PartRecord> parts;
    if (!candidate.whole) {
      payload.split_size_mb = candidate.manifest.split_mb;
      parts = candidate.manifest.parts;
    }
    payload.part_count = static_cast<std::int64_t>(parts.size());
    std::optional<IdentityRecord>& image = identities[index];
    if (image) {
      image->os = catalog.identify(*image);
      image->identified_at = utc_now();
    }
    const std::int64_t id = db.add_item_with_parts_at(
        payload, parts, utc_text(candidate.modified.tv_sec),
        [&identity, &image](sqlite::Connection& connection, std::int64_t id) {
          if (identity.checksum_file)
            insert_checksum_file(connection, id, *identity.checksum_file);
          if (image)
            insert_identity(connection, id, *image);
        });

    ++summary.items;
    ++(candidate.whole ? summary.whole : summary.split);
    if (identity.mismatch)
      ++summary.mismatched;
    if (sink)
      sink(RecoveredItem{id, identity.name, mode, identity.mismatch});
  });
  return summary;
}

}  // namespace kestrum
