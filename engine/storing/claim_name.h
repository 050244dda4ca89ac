#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/basics/file_ops.h"

namespace kestrum {

// Final names in isos, meta and shards are taken without ever replacing an
// entry that is already there, so that two processes working on one archive
// at once never share a name: each candidate is claimed with one atomic call
// (renameat2 with RENAME_NOREPLACE, link, or mkdir) and a taken one, whatever
// it is (a dangling link included), moves the claim on to the next. The
// candidates are those of the free-name rule: `name`, then the numbered forms.

// How the counter is added to a taken name.
enum class Numbering {
  before_suffix,  // "{stem}_{n}{suffix}", for files
  after_name,     // "{name}_{n}", for folders
};

// The n-th candidate for `name`: `name` itself for n = 0, else the numbered
// form. Any thread.
std::string numbered_name(const std::string& name, std::uint64_t n, Numbering numbering);

// Moves the file `from` (in the folder open as `from_dir`) into the folder
// open as `to_dir` under the first candidate for `name` that nothing holds,
// and returns that candidate. Where the file system cannot rename without
// replacing, the file is linked under the candidate and its old name removed.
// Returns nullopt, having changed nothing, when the two folders are on
// different file systems. Throws KestrumError("{strerror}: {path}") naming the
// candidate (under `to_folder`, a path text for messages). Renames through
// `ops`. Any thread.
std::optional<std::string> rename_to_free_name(int from_dir, const std::string& from, int to_dir,
                                               const std::string& to_folder,
                                               const std::string& name, Numbering numbering,
                                               const FileOps& ops);

// Creates the first candidate folder for `name` inside `folder` (which must
// exist) with mkdir and returns its path text. Throws KestrumError naming the
// candidate when mkdir fails for another reason than the name being taken.
// Any thread.
std::string make_free_directory(const std::string& folder, const std::string& name);

}  // namespace kestrum
