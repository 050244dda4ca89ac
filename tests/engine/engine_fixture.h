#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/constants.h"
#include "archive/layout.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"

#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace kestrum::engine_test {

using quillfen_test::TempDir;
using quillfen_test::write_file;

// Bytes that never repeat at part boundaries, so that parts joined in the
// wrong order or shifted by a byte cannot pass for the original.
inline std::string pattern_bytes(std::size_t size, std::uint32_t seed = 1) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bytes[i] = static_cast<char>(state >> 56);
  }
  return bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in `dir`, without "." and ".."; empty when it cannot be read.
inline std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The names in `dir` as listing gives them, in a vector.
inline std::vector<std::string> files_in(const std::string& dir) {
  const std::set<std::string> names = listing(dir);
  return {names.begin(), names.end()};
}

// The paths of every entry below `folder`, relative to it, sorted.
inline std::vector<std::string> relative_entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    names.push_back(entry.path().lexically_relative(folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every entry below `root` with its size and modification time, to show that
// an operation wrote nothing.
inline std::map<std::string, std::pair<std::int64_t, std::int64_t>> tree_snapshot(
    const std::string& root) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> snapshot;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    snapshot[entry.path().string()] = {
        static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return snapshot;
}

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return {-1, output};
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, got);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The digest as the sha256sum tool computes it: an oracle independent of the
// code under test.
inline std::string sha256sum_of(const std::string& path) {
  const auto [status, output] = run_command("sha256sum " + shell_quote(path));
  EXPECT_EQ(status, 0) << output;
  return output.substr(0, 64);
}

// An archive in a temporary folder with an engine whose logger records.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir / "root";
    paths = std::make_shared<KestrumPaths>(root);
    paths->ensure();
    db = std::make_shared<KestrumDB>(paths->db);
    ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
  }

  // Members are public so that tables of cases can reach them.
 public:
  // An engine that splits images above `split_threshold` bytes, into parts
  // as small as 1 MB, makes its file-system calls through `file_ops` (the
  // real ones when null) and finds its drives through `drives` (none but
  // the presented ones in a test that writes or checks drives).
  KestrumArchive engine(std::int64_t split_threshold = FAT32_LIMIT,
                        std::shared_ptr<const FileOps> file_ops = nullptr,
                        DriveSource drives = {}) {
    return KestrumArchive(
        paths, db,
        [this](const std::string& message) {
          // Imports log from two threads at once.
          std::lock_guard lock(messages_mutex);
          messages.push_back(message);
        },
        EngineOptions{.split_threshold = split_threshold,
                      .file_ops = std::move(file_ops),
                      .smallest_split_mb = 1,
                      .drives = std::move(drives)});
  }

  // Writes `content` to src/{name} and returns its path.
  std::string source(const std::string& name, const std::string& content) {
    const std::string path = dir / ("src/" + name);
    write_file(path, content);
    return path;
  }

  ItemRow item(std::int64_t id) {
    const auto row = db->get_item(id);
    EXPECT_TRUE(row.has_value()) << "no item " << id;
    return row.value_or(ItemRow{});
  }

  TempDir dir;
  std::string root;
  std::shared_ptr<KestrumPaths> paths;
  std::shared_ptr<KestrumDB> db;
  std::vector<std::string> messages;
  std::mutex messages_mutex;
};

using quillfen_test::MiB;

}  // namespace kestrum::engine_test
