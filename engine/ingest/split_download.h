#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/layout.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/hash_stream.h"
#include "engine/fetching/partial_download.h"
#include "engine/fetching/url_fetcher.h"
#include "engine/ingest/ingester.h"
#include "engine/storing/split_store.h"

namespace kestrum {

// Where a download's body goes: when `splits` says so for the length the
// server announces, it is cut into parts of `split_mb` MB in a container in
// shards as it arrives, instead of being kept whole in tmp.
struct SplitChoice {
  std::function<bool(std::int64_t length)> splits;
  std::int64_t split_mb = 0;
  // Throws when the item's name or the split size will be refused once the
  // body is in: such a body is not cut into parts.
  std::function<void()> refuse_unsupported;
};

// The split container that a download of the item `name` cuts its body into
// while it arrives. The container goes with this object unless finish() hands
// it over. One thread at a time; the sink it gives out runs on the fetch's
// writing thread while the fetch runs.
class SplitDownload {
 public:
  // Keeps references to all four: they must outlive this object.
  SplitDownload(const KestrumPaths& paths, const std::string& name, const SplitChoice& choice,
                const FileOps& ops);
  ~SplitDownload();
  SplitDownload(const SplitDownload&) = delete;
  SplitDownload& operator=(const SplitDownload&) = delete;

  // Drops any container begun and, when a body of `length` bytes is split
  // (and neither its name nor the split size will be refused once it is in:
  // such a body is kept whole, to be refused as before), begins a new one.
  // Returns whether it did. Throws what SplitWriter throws.
  bool begin(std::int64_t length);

  // For fetch_url's body_sink: a resumed body continues the container
  // begun, if any; a fresh one begins anew. An empty sink keeps the body
  // whole in the partial body.
  BlockSink sink_for(const BodyStart& body);

  // The sink that appends to the container; only while active().
  BlockSink sink();

  bool active() const { return _writer != nullptr; }

  // Writes the manifest and flushes; the container is the caller's now, as a
  // StoredImage not yet recorded. Throws the file system's message.
  StoredImage finish();

  // Continues the container that a stopped download of this body (of
  // `length` bytes) kept at `container`, when such a body is still split
  // and the container can be continued (SplitWriter::resume); returns the
  // bytes its parts hold, or 0 when nothing was continued. Throws what
  // SplitWriter throws.
  std::int64_t resume(const std::string& container, std::int64_t length);

  // The paths of the parts so far, in order; only while active().
  std::vector<std::string> part_paths() const { return _writer->part_paths(); }

  // The container's path; only while active().
  const std::string& container() const { return _container; }

  // Marks the container as kept for the download whose record in tmp is
  // named `record_name` (kept_mark_name), so that no sweep takes it while
  // that record is there. Only while active(). Throws the file system's
  // message.
  void mark_kept(const std::string& record_name);

  // Lets go of the container, its lock included, without removing it: the
  // record names it for a later resume. Only while active().
  void keep() noexcept;

 private:
  void _discard() noexcept;

  const KestrumPaths& _paths;
  const std::string& _name;
  const SplitChoice& _choice;
  const FileOps& _ops;
  std::unique_ptr<SplitWriter> _writer;
  std::string _container;
  std::string _mark;  // the kept mark's path, once made
};

}  // namespace kestrum
