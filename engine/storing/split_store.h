#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/progress.h"
#include "engine/engine_records.h"
#include "index/records.h"

namespace kestrum {

// What a split leaves: the manifest's path and the parts in order, and the
// container's lock (claim_locked_container), to be held until the item is
// recorded or the container removed.
struct SplitResult {
  std::string manifest_path;
  std::vector<PartRecord> parts;
  UniqueFd container_lock;
};

// Cuts a stream of bytes into parts of `split_mb` MB inside a fresh container
// in `shards` named after the stem of the item name `name`, as the bytes come:
// the container is claimed with mkdir, so that no other process shares it,
// and locked, so that no sweep takes it for a leftover. Each part is flushed
// to the disk while the next is written. One thread at a time (which need not
// be the one that made it). Flushes and the free-space lookup go through `ops`.
class SplitWriter {
 public:
  // Makes a missing shards folder again and claims the container; its path
  // text goes to `container` as soon as it exists, so that the caller can
  // remove it after a failure (this does not). Throws "Not enough free space
  // in {folder}: {needed} needed, {available} available" before making
  // anything when shards lacks room for `total` bytes and INGEST_MARGIN, or
  // the file system's message.
  SplitWriter(const std::string& shards, const std::string& name, std::int64_t split_mb,
              std::int64_t total, std::string& container, const FileOps& ops);
  // Continues the container at `container` that a stopped writer of the item
  // `name` with parts of `split_mb` MB left: its parts as this writer names
  // them, every one full but the last, and nothing else but kept marks. Locks
  // it, flushes the parts, and appends after the last part; the first
  // `kept()` bytes are the parts'. nullptr when the container is gone, held by
  // a live process or not such a container. Throws "Not enough free space in
  // {folder}: ..." when shards lacks room for the `total` bytes' rest and
  // INGEST_MARGIN, or the file system's message.
  static std::unique_ptr<SplitWriter> resume(const std::string& shards, const std::string& name,
                                             std::int64_t split_mb, std::int64_t total,
                                             const std::string& container, const FileOps& ops);
  ~SplitWriter();
  SplitWriter(const SplitWriter&) = delete;
  SplitWriter& operator=(const SplitWriter&) = delete;

  // Appends `size` bytes, starting a new part when one is full. Throws the
  // file system's message.
  void write(const std::byte* data, std::size_t size);

  // The paths of the parts begun so far, in order: what the stream has
  // written, should it stop here.
  std::vector<std::string> part_paths() const;

  // The bytes the parts held when resume() found them; 0 for a new writer.
  std::int64_t kept() const { return _kept; }

  // Closes the last part, writes the manifest and flushes parts, manifest and
  // folders to the disk. Call once. Throws the file system's message.
  SplitResult finish();

 private:
  struct Parts;
  SplitWriter(const std::string& shards, const std::string& name, std::int64_t split_mb,
              const FileOps& ops);

  const std::string _shards;
  const std::string _name;
  const std::int64_t _split_mb;
  const FileOps& _ops;
  std::vector<std::string> _created;
  UniqueFd _lock;
  std::string _container;
  std::unique_ptr<Parts> _parts;
  std::int64_t _kept = 0;
};

// Cuts everything from `source` (an open file named `source_shown` in
// messages, read from its current offset to its end) into parts of
// `split_mb` MB inside a fresh container in `shards` named after the stem of
// the item name `name`, claimed with mkdir so that no other process shares
// it and locked so that no sweep takes it for a leftover; writes the manifest and flushes parts,
// manifest and folders to the disk. A missing shards folder is made again. `streamed` receives the
// size and SHA-256 of the bytes read, from the same single read; `container` the container's path
// text as soon as it exists, so that the caller can remove it after a failure (this does not).
// `progress` gets Phase::splitting. Throws "Not enough free space in {folder}: {needed} needed,
// {available} available" before writing anything when shards lacks room for the source and
// INGEST_MARGIN, or the file system's message. Runs on the calling thread; one thread at a time per
// source. Flushes and the free-space lookup go through `ops`.
SplitResult split_and_store(int source, const std::string& source_shown, const std::string& shards,
                            const std::string& name, std::int64_t split_mb, FileDigest& streamed,
                            std::string& container, const ProgressFn& progress, const FileOps& ops);

}  // namespace kestrum
