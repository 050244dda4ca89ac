#include "index/row_reading.h"

namespace kestrum::row_reading {

std::string list_query(const char* rest) {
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

}  // namespace kestrum::row_reading
