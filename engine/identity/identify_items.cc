#include "engine/identity/identify_items.h"

#include <algorithm>
#include <exception>
#include <random>
#include <utility>

#include "archive/errors.h"
#include "archive/rules.h"
#include "engine/basics/ordered_work.h"
#include "engine/identity/identity_text.h"
#include "engine/identity/image_reading.h"
#include "index/sqlite.h"

namespace kestrum {

IdentityRecord identify_stored(const ItemRow& item, const std::vector<PartRow>& parts,
                               const FileOps& ops, const OsCatalog& catalog) {
  IdentityRecord record = read_image_identity(stored_sources(item, parts), ops);
  record.os = catalog.identify(record);
  record.identified_at = utc_now();
  return record;
}

IdentityRecord identify_item(const KestrumDB& db, std::int64_t item_id, const FileOps& ops,
                             const OsCatalog& catalog) {
  const std::optional<ItemRow> item = db.get_item(item_id);
  if (!item)
    throw item_not_found(item_id);
  catalog.preload();
  IdentityRecord record = identify_stored(*item, db.get_parts(item_id), ops, catalog);
  record_identity(db, item_id, record);
  return record;
}

IdentifySummary identify_items(const KestrumDB& db, const FileOps& ops, const OsCatalog& catalog,
                               bool only_missing,
                               const std::function<void(const ItemIdentification&)>& sink,
                               const CancelToken& stop, std::size_t limit) {
  std::vector<std::int64_t> ids;
  if (only_missing) {
    ids = unidentified_items(db);
  } else {
    for (const ListRow& row : db.list_items())
      ids.push_back(row.id);
    std::sort(ids.begin(), ids.end());
  }
  if (ids.size() > limit) {
    std::shuffle(ids.begin(), ids.end(), std::mt19937(std::random_device()()));
    ids.resize(limit);
    std::sort(ids.begin(), ids.end());
  }
  IdentifySummary summary;
  if (ids.empty())
    return summary;

  struct Read {
    std::optional<ItemRow> item;
    std::optional<IdentityRecord> identity;
    std::string error;
  };
  std::vector<Read> reads(ids.size());
  // A few blocks an image: a few readers keep up, and each holds an index
  // connection with a page cache of its own.
  constexpr unsigned MAX_READERS = 8;
  const unsigned workers = std::min(hash_workers(), MAX_READERS);
  // One connection to the index per worker, opened on its first item.
  std::vector<std::optional<sqlite::Connection>> connections(workers + 1);
  OrderedWork work(ids.size(), workers, stop);
  const auto read = [&](std::size_t index, unsigned worker) {
    Read& one = reads[index];
    try {
      std::optional<sqlite::Connection>& connection = connections.at(worker);
      if (!connection)
        connection.emplace(db.db_path);
      one.item = read_item(*connection, ids[index]);
      if (!one.item)
        return;  // removed meanwhile
      one.identity =
          read_image_identity(stored_sources(*one.item, read_parts(*connection, ids[index])), ops);
      // The system database loads while the rest are read.
      catalog.preload();
    } catch (const std::exception& error) {
      one.error = error.what();
    }
  };
  // Rows are committed a batch at a time: one commit per item would cost a
  // flush of the index each.
  constexpr std::size_t BATCH = 256;
  sqlite::Connection writer(db.db_path);
  std::optional<sqlite::Transaction> batch;
  std::size_t in_batch = 0;
  const auto take = [&](std::size_t index) {
    Read& one = reads[index];
    if (!one.item && one.error.empty())
      return;
    ItemIdentification item{ids[index], one.item ? one.item->name : std::string(), {}, one.error};
    ++summary.items;
    if (one.identity) {
      one.identity->os = catalog.identify(*one.identity);
      one.identity->identified_at = utc_now();
      if (!batch)
        batch.emplace(writer);
      insert_identity(writer, ids[index], *one.identity);
      if (++in_batch == BATCH) {
        batch->commit();
        batch.reset();
        in_batch = 0;
      }
      item.identity = std::move(one.identity);
      ++summary.identified;
    } else {
      ++summary.errors;
    }
    one = Read{};
    if (sink)
      sink(item);
  };
  try {
    work.run(read, take);
  } catch (...) {
    // What was identified before a stop or failure stays recorded.
    if (batch)
      batch->commit();
    throw;
  }
  if (batch)
    batch->commit();
  return summary;
}

std::optional<std::string> write_warning(const KestrumDB& db, const ItemRow& item,
                                         const FileOps& ops, const OsCatalog& catalog) {
  std::optional<IdentityRecord> identity = get_identity(db, item.id);
  if (!identity) {
    try {
      identity = identify_item(db, item.id, ops, catalog);
    } catch (const KestrumError&) {
      return std::nullopt;  // the write itself says what is wrong with the files
    }
  }
  return stick_warning(identity, item.name);
}

}  // namespace kestrum
