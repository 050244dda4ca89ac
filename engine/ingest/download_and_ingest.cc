#include "engine/ingest/download_and_ingest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/rules.h"
#include "engine/basics/file_ops.h"
#include "engine/basics/hash_stream.h"
#include "engine/basics/hash_write_queue.h"
#include "engine/engine_records.h"
#include "engine/fetching/partial_download.h"
#include "engine/fetching/url_fetcher.h"
#include "engine/fetching/url_name.h"
#include "engine/ingest/ingester.h"
#include "engine/ingest/split_download.h"
#include "engine/storing/interrupted_work.h"
#include "engine/storing/staging_file.h"

namespace kestrum {
namespace {

// Hashes the first `size` bytes of the partial body, the part a resume keeps,
// handing them to `sink` as well when it is set; reading, hashing and the
// sink run on three threads.
std::unique_ptr<Sha256> hash_kept_bytes(const PartialDownload& partial, std::int64_t size,
                                        const ProgressFn& progress, const BlockSink& sink,
                                        const FileOps& ops) {
  HashWriteQueue queue(nullptr, sink);
  std::vector<char> block(HashWriteQueue::BLOCK);
  std::int64_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), size - done));
    const ssize_t got = ops.pread(partial.fd(), block.data(), want, done);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      throw_system_error(got < 0 ? errno : EIO, partial.body_path());
    queue.append(block.data(), static_cast<std::size_t>(got));
    done += got;
    if (progress)
      progress(Progress{Phase::hashing, done, size});
  }
  return queue.finish();
}

// The SHA-256 of the bytes the kept parts hold (their first `kept` bytes, in
// order) and the last min(kept, RESUME_OVERLAP) of them, which a resume
// compares, from one read.
struct KeptParts {
  std::unique_ptr<Sha256> hash;
  std::string tail;
};
KeptParts read_kept_parts(const std::vector<std::string>& parts, std::int64_t kept,
                          const ProgressFn& progress, const FileOps& ops) {
  HashWriteQueue queue(nullptr, {});
  KeptParts read;
  const std::int64_t tail_from = kept - std::min(kept, RESUME_OVERLAP);
  std::vector<char> block(HashWriteQueue::BLOCK);
  std::int64_t done = 0;
  for (const std::string& path : parts) {
    const UniqueFd part = open_stored_file(path, ops);
    ::posix_fadvise(part.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      const auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), kept - done));
      if (want == 0)
        break;
      const auto got =
          static_cast<std::int64_t>(read_some(part.get(), block.data(), want, path, ops));
      if (got == 0)
        break;
      queue.append(block.data(), static_cast<std::size_t>(got));
      const std::int64_t end = done + got;
      if (end > tail_from) {
        const std::int64_t from = std::max(done, tail_from);
        read.tail.append(block.data() + (from - done), static_cast<std::size_t>(end - from));
      }
      done = end;
      if (progress)
        progress(Progress{Phase::hashing, done, kept});
    }
  }
  if (done != kept)
    throw_system_error(EIO, parts.empty() ? std::string() : parts.back());
  read.hash = queue.finish();
  return read;
}

}  // namespace

DownloadedImage download_to_tmp(const KestrumPaths& paths, const std::string& url,
                                const std::string& name, const std::string& target,
                                const ProgressFn& progress, const CancelToken& stop,
                                const std::function<void(const std::string&)>& log,
                                const std::function<void()>& check, const SplitChoice& split,
                                const FileOps& ops) {
  const std::string shown_url = redact_url(url);
  std::optional<PartialDownload> partial = PartialDownload::open(paths.tmp, url, target, ops);
  if (!partial) {
    // Another process is fetching the same URL: this one fetches on its own,
    // without keeping anything for a resume.
    StagingFile staging(paths.tmp, name, target, 0666, ops);
    const FileDigest fetched = fetch_url(
        url, staging.fd(), target, FetchControl{progress, stop.stop_token(), {}, {}, {}}, ops);
    check();
    sync_file(staging.fd(), target, ops);
    return DownloadedImage{std::move(staging), {}, fetched};
  }

  // Only a body whose length and validator are known can be resumed later.
  const auto keep_record = [&partial, &shown_url](const BodyStart& body) {
    if (body.length >= 0 && !body.validator.empty()) {
      partial->write_record({shown_url, body.validator, body.length, {}});
    } else {
      partial->drop_record();
    }
  };
  SplitDownload parts(paths, name, split, ops);
  // A body cut into parts keeps its bytes there for a resume: the record
  // names the container, and the container carries a mark naming the record,
  // so that no sweep takes it meanwhile.
  const auto sink_for = [&](const BodyStart& body) {
    BlockSink sink = parts.sink_for(body);
    if (parts.active()) {
      if (std::optional<PartialRecord> record = partial->record(shown_url)) {
        parts.mark_kept(partial->record_name());
        record->container = parts.container();
        partial->write_record(*record);
      }
    }
    return sink;
  };
  const auto fetch = [&](std::optional<ResumePoint> resume) {
    return fetch_url(
        url, partial->fd(), target,
        FetchControl{progress, stop.stop_token(), std::move(resume), keep_record, sink_for}, ops);
  };
  // A split body that stops early stays in its container, which the record
  // names; when the record is gone, nothing is kept.
  const auto keep_parts = [&] {
    const std::optional<PartialRecord> record = partial->record(shown_url);
    if (parts.active() && record && record->container == parts.container())
      parts.keep();
  };
  // Same validator, other bytes: nothing kept can be trusted.
  const auto fetch_again = [&](const KestrumResumeMismatch& mismatch) {
    if (log)
      log(std::string(mismatch.what()) + "; downloading again from the start");
    partial->restart();
    return fetch(std::nullopt);
  };

  FileDigest fetched;
  try {
    const std::int64_t kept = partial->size();
    const auto record = partial->record(shown_url);
    const std::int64_t in_parts =
        record && !record->container.empty() ? parts.resume(record->container, record->length) : 0;
    if (in_parts > 0 && in_parts < record->length) {
      // The kept parts are read once, to hash them, and appended to.
      KeptParts kept_parts = read_kept_parts(parts.part_paths(), in_parts, progress, ops);
      if (log)
        log("Resuming download at " + human_bytes(in_parts));
      try {
        fetched = fetch(ResumePoint{in_parts, record->validator, std::move(kept_parts.hash),
                                    record->length, std::move(kept_parts.tail)});
      } catch (const KestrumResumeMismatch& mismatch) {
        fetched = fetch_again(mismatch);
      }
    } else if (record && record->container.empty() && kept > 0 && kept < record->length) {
      // A body that is split goes into parts from its first byte: the kept
      // bytes are copied there on the one read that hashes them.
      const BlockSink into_parts = parts.begin(record->length) ? parts.sink() : BlockSink{};
      std::unique_ptr<Sha256> hash = hash_kept_bytes(*partial, kept, progress, into_parts, ops);
      if (log)
        log("Resuming download at " + human_bytes(kept));
      try {
        fetched = fetch(ResumePoint{kept, record->validator, std::move(hash), record->length, {}});
      } catch (const KestrumResumeMismatch& mismatch) {
        fetched = fetch_again(mismatch);
      }
    } else {
      // Kept parts that cannot be continued go; the download starts over.
      if (record && !parts.active())
        remove_kept_container(record->container, partial->record_name());
      partial->restart();
      fetched = fetch(std::nullopt);
    }
    check();
    if (parts.active()) {
      // Every byte is in the parts, flushed there: the partial body (empty,
      // or the kept bytes already copied) is not needed.
      DownloadedImage image{std::nullopt, parts.finish(), fetched};
      partial->remove();
      return image;
    }
    sync_file(partial->fd(), target, ops);
  } catch (const KestrumCancelled&) {
    // Quitting keeps what a later download can resume; a cancel does not.
    if (stop.keeps_partial())
      keep_parts();
    if (!stop.keeps_partial() || !partial->record(shown_url))
      partial->remove();
    throw;
  } catch (const KestrumDownloadInterrupted&) {
    keep_parts();
    if (!partial->record(shown_url))
      partial->remove();
    throw;
  } catch (...) {
    partial->remove();
    throw;
  }
  return DownloadedImage{StagingFile::take_locked(paths.tmp, partial->body_name(), name,
                                                  partial->release(), target, ops),
                         {},
                         fetched};
}

std::int64_t Ingester::download_and_ingest(const std::string& url, std::int64_t split_mb,
                                           const ProgressFn& progress, const SumsChoice& sums,
                                           const CancelToken& stop) const {
  return download_with_origin(
      url, split_mb, progress, [&] { return find_sums_online(url, sums, _paths->tmp); }, stop);
}

std::int64_t Ingester::download_with_origin(const std::string& url, std::int64_t split_mb,
                                            const ProgressFn& progress,
                                            const std::function<OriginClaim()>& origin_for,
                                            const CancelToken& stop) const {
  const ProgressFn checked = stoppable(progress, stop.stop_token());
  // The fetched file is the ingest's staging copy: it is neither copied nor
  // renamed before it is stored.
  const std::string name = file_name_from_url(url);
  refuse_long_name(name);
  if (_catalog)
    _catalog->preload();
  const std::string target = join_path(_paths->tmp, name);
  // Secrets in the URL must reach the server but neither the log nor the
  // index.
  const std::string shown_url = redact_url(url);
  log("Downloading " + shown_url);
  for (const std::string* folder : {&_paths->tmp, &_paths->isos, &_paths->meta})
    remove_stale_staging(*folder);
  throw_if_stopped(stop.stop_token());

  ItemPayload payload(name, "", "", 0);
  payload.source_url = shown_url;
  payload.original_path = target;
  payload.category = categorize_iso(name);

  DownloadedImage image = download_to_tmp(
      *_paths, url, name, target, checked, stop, _logger,
      [this, &name, split_mb] { refuse_unsupported(name, split_mb); },
      SplitChoice{[this](std::int64_t length) { return splits(length); }, split_mb,
                  [this, &name, split_mb] { refuse_unsupported(name, split_mb); }},
      *_file_ops);
  if (image.staging) {
    const OriginClaim origin = origin_for();
    return _store_staged(*image.staging, name, payload, split_mb, image.digest, checked, origin,
                         stop.stop_token())
        .id;
  }
  // Cut into parts as it arrived: stored already, to be recorded.
  OriginClaim origin;
  try {
    origin = origin_for();
  } catch (...) {
    image.split.remove();
    throw;
  }
  log("Ingesting " + name + " (" + human_bytes(image.digest.size) + ")");
  return _record_stored(image.split, payload, split_mb, image.digest, origin, stop.stop_token(), {},
                        {})
      .id;
}

}  // namespace kestrum
