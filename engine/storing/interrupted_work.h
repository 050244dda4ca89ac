#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/layout.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"
#include "index/kestrum_db.h"

namespace kestrum {

// What a process killed part-way through a remove or a split ingest leaves
// is marked so that the next opening of the archive can tell it from the
// work of a live process and finish it: a remove writes a note of its files
// before it deletes the item's rows, and a split ingest holds a lock on its
// container until the item is recorded. Both are flock locks, as on staging
// files (staging_file.h): the kernel lets go of them when the process dies.

// A note in tmp, ".{item id}.removal-{16 hex digits}", of the files a remove
// is about to delete once the item's rows are gone: each named by its path
// and its device and inode as they are now. The note is locked while this
// object lives; unless discarded it stays when the object goes, so that the
// next opening finishes a remove that failed part-way as one killed.
class RemovalNote {
 public:
  // Writes and flushes the note of the item `item_id` for `files` (files
  // first, then folders, which are removed only when empty), writing and
  // flushing through `ops`. Throws KestrumError naming the note when it
  // cannot be written.
  RemovalNote(const std::string& tmp, std::int64_t item_id, const std::vector<std::string>& files,
              const std::vector<std::string>& folders, const FileOps& ops);
  ~RemovalNote() = default;

  // Deletes the note: the remove is complete, or the item stays.
  void discard();
  RemovalNote(const RemovalNote&) = delete;
  RemovalNote& operator=(const RemovalNote&) = delete;

 private:
  UniqueFd _tmp;
  UniqueFd _file;
  std::string _name;
};

// Creates the first free container folder for `name` in `shards`
// (make_free_directory), sets `container` to its path text and returns it
// open and locked: while the descriptor stays open,
// clear_interrupted_work leaves the container alone. Throws KestrumError
// naming the container when it cannot be made or opened.
UniqueFd claim_locked_container(const std::string& shards, const std::string& name,
                                std::string& container);

// The mark a split container carries while a stopped download keeps its
// bytes there to resume: an empty file ".kept-for-{record}" naming the
// download's record in tmp. Any thread.
std::string kept_mark_name(const std::string& record_name);

// Whether the container at `container` carries the kept mark of the record
// named `record_name`. Any thread; never throws.
bool is_kept_for(const std::string& container, const std::string& record_name);

// Removes the container at `container`, whole, when it carries the kept mark
// of the record named `record_name` (and so holds nothing but a stopped
// download's parts); anything else is left. Any thread; never throws.
void remove_kept_container(const std::string& container, const std::string& record_name);

// Finishes what killed processes left: for each removal note in tmp that no
// live process holds, deletes the files it lists when the index no longer
// has its item (and they are still the files it named), then the note; and
// removes each container in shards that no live process holds, that has no
// manifest, that no item of the index names (a split ingest killed while it
// cut the parts) and whose kept mark, if any, names no record in tmp.
// Failures are ignored: what stays only takes room, and the next opening
// tries again. It runs while an archive is opened or recovered, before any
// engine and so outside the FileOps seam. Any thread.
void clear_interrupted_work(const KestrumPaths& paths, const KestrumDB& db);

}  // namespace kestrum
