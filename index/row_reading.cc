/*
 * Turns the current row of a stepped statement into a record by column position. No function here
 * steps the statement or checks column names, so the caller must have a row ready and a SELECT in
 * the expected order. Nullable columns go into optionals; a NULL in a column read as plain text
 * becomes an empty string.
 */
#include "index/row_reading.h"

namespace kestrum::row_reading {

std::string list_query(const char* rest) {
  // `rest` is pasted in as it stands, so values belong in it as ? parameters to be bound later.
  // "WHERE id = ?" gives a query with one parameter.
  return std::string("SELECT ") + LIST_COLUMNS + " FROM kestrum_items " + rest;
}

ListRow read_list_row(const sqlite::Statement& query) {
  ListRow row;
  row.id = query.int64_column(0);
  row.name = query.text_column(1);
  row.storage_mode = query.text_column(2);
  row.category = query.optional_text_column(3);
  row.file_size = query.int64_column(4);
  row.sha256 = query.optional_text_column(5);
  row.stored_path = query.text_column(6);
  row.source_url = query.optional_text_column(7);
  row.updated_at = query.text_column(8);
  return row;
}

ItemRow read_item_row(const sqlite::Statement& query, int first) {
  ItemRow row;
  // A fresh row goes through the reusing form, so the column order is written down once for both.
  read_item_row_into(query, row, first);
  return row;
}

// Each field is assigned, and optionals are reset on NULL, so nothing of the previous row stays
// behind when `row` is reused. With `first` 2, the id comes from column 2 and updated_at from
// column 15.
void read_item_row_into(const sqlite::Statement& query, ItemRow& row, int first) {
  row.id = query.int64_column(first);
  query.text_column_into(first + 1, row.name);
  query.optional_text_column_into(first + 2, row.source_url);
  query.optional_text_column_into(first + 3, row.original_path);
  query.text_column_into(first + 4, row.stored_path);
  query.text_column_into(first + 5, row.storage_mode);
  query.optional_text_column_into(first + 6, row.category);
  query.optional_text_column_into(first + 7, row.sha256);
  row.file_size = query.int64_column(first + 8);
  row.split_size_mb = query.optional_int64_column(first + 9);
  row.part_count = query.optional_int64_column(first + 10);
  query.text_column_into(first + 11, row.status);
  query.text_column_into(first + 12, row.created_at);
  query.text_column_into(first + 13, row.updated_at);
}

VerificationRow read_verification_row(const sqlite::Statement& query, std::int64_t item_id,
                                      int first) {
  VerificationRow row;
  row.item_id = item_id;
  row.verified_at = query.text_column(first);
  const std::string result = query.text_column(first + 1);
  row.passed = result == "PASS";
  // The third column holds two kinds of text: the reason for an ERROR, otherwise the digest. Any
  // result other than PASS or ERROR reads as a failed verification with a digest.
  if (result == "ERROR")
    row.error = query.text_column(first + 2);
  else
    row.digest = query.text_column(first + 2);
  return row;
}

// `first` is the position of checksum, not of the item id: a SELECT that puts the item id in
// column 0 needs `first` 1.
ProvenanceRecord read_provenance_row(const sqlite::Statement& query, int first) {
  ProvenanceRecord record;
  record.checksum = query.text_column(first);
  record.published_name = query.optional_text_column(first + 1);
  record.sums_source = query.optional_text_column(first + 2);
  record.sums_name = query.optional_text_column(first + 3);
  record.expected_sha256 = query.optional_text_column(first + 4);
  record.signature = query.text_column(first + 5);
  record.signer_fingerprint = query.optional_text_column(first + 6);
  record.signer_user_id = query.optional_text_column(first + 7);
  record.kept_sums_path = query.optional_text_column(first + 8);
  record.kept_signature_path = query.optional_text_column(first + 9);
  record.checked_at = query.text_column(first + 10);
  return record;
}

}  // namespace kestrum::row_reading
