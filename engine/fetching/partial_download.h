#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/basics/file_ops.h"
#include "engine/engine_records.h"

namespace kestrum {

// What a partial download needs to resume: the URL as shown (secrets masked),
// the validator that If-Range sends back (an ETag, or a Last-Modified date
// when the server gave no ETag) and the body's announced length. A body cut
// into parts as it arrives keeps its bytes in a split container in shards,
// not in the partial body: `container` is its path, empty for a body kept
// whole.
struct PartialRecord {
  std::string url;
  std::string validator;
  std::int64_t length = 0;
  std::string container;
};

// The body of a download kept in tmp so that an interrupted download can
// resume: "download-{32 hex}.partial", named after the SHA-256 of the full
// URL, with the record "download-{32 hex}.record" beside it (lines "url=",
// "validator=", "length=", and "container=" for a body kept in parts). The body is locked (flock)
// while this object lives, so that another process neither resumes it at the same time nor removes
// it as a leftover. One thread at a time.
class PartialDownload {
 public:
  // Opens, or creates empty, the partial body for `url` in `tmp` and locks
  // it. A symbolic link or any other non-plain file standing at the body's or
  // the record's name is removed first (the name, never what it points to),
  // so that the download starts afresh. Returns nullopt when another process holds it. Throws
  // KestrumError naming `shown` (the download's target as the user knows it) when it cannot be
  // opened. The body is opened, and the record written and removed, through
  // `ops`, which must outlive the object.
  static std::optional<PartialDownload> open(const std::string& tmp, const std::string& url,
                                             const std::string& shown, const FileOps& ops);

  int fd() const { return _file.get(); }
  const std::string& body_path() const { return _body; }
  // The body's name within tmp.
  std::string body_name() const;
  // The record's name within tmp.
  std::string record_name() const;

  // The bytes on disk now. Throws KestrumError naming the body.
  std::int64_t size() const;

  // The record, when there is one that belongs to `shown_url` and says no
  // fewer bytes than the body holds; else nullopt.
  std::optional<PartialRecord> record(const std::string& shown_url) const;

  // Writes the record, replacing any earlier one. Throws KestrumError.
  void write_record(const PartialRecord& record) const;

  // Removes the record: the body is no longer one that can be resumed.
  void drop_record() const;

  // Empties the body and removes the record: the download starts over.
  void restart() const;

  // Removes body and record; the lock goes with the object.
  void remove() const;

  // Hands the open, locked body over: the caller renames it and owns the
  // descriptor. The record is removed; the object holds nothing afterwards.
  UniqueFd release();

 private:
  PartialDownload(UniqueFd file, std::string body, std::string record, const FileOps& ops)
      : _file(std::move(file)), _body(std::move(body)), _record(std::move(record)), _ops(&ops) {}

  UniqueFd _file;
  std::string _body;
  std::string _record;
  const FileOps* _ops;
};

// The name stem "download-{32 hex}" of the partial body and record of `url`.
std::string partial_download_stem(const std::string& url);

// Removes, from `tmp`, partial downloads whose body and record have not been
// written for `max_age` (with the split container a record names, when it
// carries that record's kept mark, interrupted_work.h), records without a
// body, bodies without a record and anything but a plain file standing at a
// body's or record's name;
// a body another process holds stays. The age is measured on the clock of
// `ops`, through which the removals go too. Failures are ignored: a leftover
// that stays only takes room. Any thread.
void remove_expired_partials(const std::string& tmp, std::chrono::seconds max_age,
                             const FileOps& ops);

// How long an interrupted download stays resumable.
inline constexpr std::chrono::seconds PARTIAL_DOWNLOAD_MAX_AGE = std::chrono::hours(24 * 7);

}  // namespace kestrum
