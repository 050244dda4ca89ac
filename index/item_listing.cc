#include "index/item_listing.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/kestrum_db.h"
#include "index/row_reading.h"
#include "index/sqlite.h"
#include "index/verification_table.h"

namespace kestrum {
namespace {

constexpr const char* kItemColumns =
    "i.id, i.name, i.source_url, i.original_path, i.stored_path, i.storage_mode, i.category, "
    "i.sha256, i.file_size, i.split_size_mb, i.part_count, i.status, i.created_at, i.updated_at";

// The item's latest verification, in the order KestrumDB::last_verification
// reads it.
constexpr const char* kVerificationColumns = ", v.id, v.verified_at, v.result, v.digest";
constexpr const char* kVerificationJoin =
    " LEFT JOIN kestrum_verifications v ON v.id = (SELECT id FROM kestrum_verifications "
    "WHERE kestrum_item_id = i.id ORDER BY verified_at DESC, id DESC LIMIT 1)";
// An index made before verifications were recorded has no such table.
constexpr const char* kNoVerificationColumns = ", NULL, NULL, NULL, NULL";

constexpr const char* kProvenanceColumns =
    ", p.kestrum_item_id, p.checksum, p.published_name, p.sums_source, p.sums_name, "
    "p.expected_sha256, p.signature, p.signer_fingerprint, p.signer_user_id, p.kept_sums_path, "
    "p.kept_signature_path, p.checked_at";
constexpr const char* kProvenanceJoin =
    " LEFT JOIN kestrum_provenance p ON p.kestrum_item_id = i.id";

constexpr const char* kIdentityJoin = " LEFT JOIN kestrum_identity d ON d.kestrum_item_id = i.id";

// Where each group of columns starts in a row of the page query.
constexpr int kVerificationAt = 14;
constexpr int kProvenanceAt = 18;
constexpr int kIdentityAt = 30;

// The ids of one page of items (a table `page`): after the last one of the
// page before (bound as updated_at ?1 then id ?2), in list order, at most as
// many as bound last. The items after the last one are those of its time with
// lower ids, then those of earlier times: two ranges of the list order index,
// merged, where one comparison of the pair would scan every item of that time
// from the start of the list on every page.
constexpr const char* kFirstPage =
    "WITH page(id, updated_at) AS MATERIALIZED (SELECT id, updated_at FROM kestrum_items "
    "ORDER BY updated_at DESC, id DESC LIMIT ?1) ";
constexpr const char* kNextPage =
    "WITH page(id, updated_at) AS MATERIALIZED (SELECT id, updated_at FROM kestrum_items "
    "WHERE updated_at = ?1 AND id < ?2 UNION ALL SELECT id, updated_at FROM kestrum_items "
    "WHERE updated_at < ?1 ORDER BY 2 DESC, 1 DESC LIMIT ?3) ";

// An index that can only be read may lack the identity table: its columns
// are then NULL.
std::string no_identity_columns() {
  std::string text;
  for (int i = 0; i < IDENTITY_COLUMN_COUNT; ++i)
    text += ", NULL";
  return text;
}

std::string page_query(bool has_verifications, bool has_identity, bool first) {
  return std::string(first ? kFirstPage : kNextPage) + "SELECT " + kItemColumns +
         (has_verifications ? kVerificationColumns : kNoVerificationColumns) + kProvenanceColumns +
         (has_identity ? ", " + identity_columns("d") : no_identity_columns()) +
         " FROM page JOIN kestrum_items i ON i.id = page.id" +
         (has_verifications ? kVerificationJoin : "") + kProvenanceJoin +
         (has_identity ? kIdentityJoin : "");
}

// The list order. The page query leaves the order to read_page: SQLite would
// otherwise copy every wide row into a sorter.
bool in_list_order(const ListedItem& a, const ListedItem& b) {
  if (a.item.updated_at != b.item.updated_at)
    return a.item.updated_at > b.item.updated_at;
  return a.item.id > b.item.id;
}

// The parts of the items page_query(_, first) selects, by item then in
// recording order; bound the same way.
std::string parts_query(bool first) {
  return std::string(first ? kFirstPage : kNextPage) +
         "SELECT kestrum_item_id, part_name, part_path, part_size FROM kestrum_parts "
         "WHERE kestrum_item_id IN (SELECT id FROM page) ORDER BY kestrum_item_id, id";
}

// The current row into `listed`, an item of an earlier page or a new one:
// every member is set, its texts in the room they had.
void read_listed_item(const sqlite::Statement& query, ListedItem& listed) {
  row_reading::read_item_row_into(query, listed.item);
  if (query.optional_int64_column(kVerificationAt))
    listed.last_verification =
        row_reading::read_verification_row(query, listed.item.id, kVerificationAt + 1);
  else
    listed.last_verification.reset();
  if (query.optional_int64_column(kProvenanceAt))
    listed.origin = row_reading::read_provenance_row(query, kProvenanceAt + 1);
  else
    listed.origin.reset();
  read_identity_row_into(query, kIdentityAt, listed.identity);
}

// One page of the walk. Its items stay from page to page, so that the next
// page's texts go into their room instead of new allocations; only the first
// `count` are this page's.
struct Page {
  std::vector<ListedItem> items;
  std::size_t count = 0;
};

// Binds the page's bounds: the last item of the page before, when there is
// one, then the page size.
void bind_page(sqlite::Statement& query, const std::optional<ItemRow>& after,
               std::size_t page_size) {
  int next = 1;
  if (after) {
    query.bind(next++, after->updated_at);
    query.bind(next++, after->id);
  }
  query.bind(next, static_cast<std::int64_t>(page_size));
}

// The page after `after` (the first page without it), with its parts, into
// `page`.
void read_page(sqlite::Connection& db, const std::optional<ItemRow>& after, std::size_t page_size,
               Page& page) {
  // One snapshot for both statements, so the parts are those of these items.
  sqlite::Transaction snapshot(db);
  const bool first = !after;
  sqlite::Statement items(db,
                          page_query(has_verification_table(db), has_identity_table(db), first));
  bind_page(items, after, page_size);
  page.count = 0;
  while (items.step()) {
    if (page.count == page.items.size())
      page.items.emplace_back();
    read_listed_item(items, page.items[page.count++]);
  }
  const auto begin = page.items.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(page.count);
  // The rows come in the page's order as a rule; moving wide rows only when
  // they do not.
  if (!std::is_sorted(begin, end, in_list_order))
    std::sort(begin, end, in_list_order);
  std::unordered_map<std::int64_t, std::size_t> position;
  position.reserve(page.count);
  for (std::size_t i = 0; i < page.count; ++i)
    position.emplace(page.items[i].item.id, i);
  std::vector<std::size_t> parts_read(page.count, 0);
  sqlite::Statement parts(db, parts_query(first));
  bind_page(parts, after, page_size);
  while (parts.step()) {
    const auto found = position.find(parts.int64_column(0));
    if (found == position.end())
      continue;
    std::vector<PartRow>& item_parts = page.items[found->second].parts;
    std::size_t& read = parts_read[found->second];
    if (read == item_parts.size())
      item_parts.emplace_back();
    PartRow& part = item_parts[read++];
    parts.text_column_into(1, part.part_name);
    parts.text_column_into(2, part.part_path);
    part.part_size = parts.int64_column(3);
  }
  for (std::size_t i = 0; i < page.count; ++i)
    page.items[i].parts.resize(parts_read[i]);
  snapshot.commit();
}

}  // namespace

void for_each_listed_item(const KestrumDB& index,
                          const std::function<void(const ListedItem&)>& each,
                          std::size_t page_size) {
  page_size = std::max<std::size_t>(page_size, 1);
  sqlite::Connection db(index.db_path);
  std::optional<ItemRow> after;
  Page page;
  for (;;) {
    read_page(db, after, page_size, page);
    for (std::size_t i = 0; i < page.count; ++i)
      each(page.items[i]);
    if (page.count < page_size)
      return;
    after = page.items[page.count - 1].item;
  }
}

std::optional<ListedItem> listed_item_of(const KestrumDB& index, std::int64_t item_id) {
  sqlite::Connection db(index.db_path);
  // One snapshot for every read, so the parts and records are the row's.
  sqlite::Transaction snapshot(db);
  std::optional<ItemRow> item = read_item(db, item_id);
  if (!item)
    return std::nullopt;
  ListedItem listed{std::move(*item), read_parts(db, item_id), read_last_verification(db, item_id),
                    read_provenance(db, item_id), read_identity(db, item_id)};
  snapshot.commit();
  return listed;
}

}  // namespace kestrum
