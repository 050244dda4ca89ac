/*
 * Checks SHA-256 digests against fixed vectors, against the same bytes fed in other portions, and
 * against the sha256sum tool. A hasher takes its data through update calls and gives the result
 * with hex_digest, while hex_digest_so_far can be asked in between without ending the computation.
 * The file tests write into temporary directories and also cover failures, where the message must
 * name the path and no descriptor may stay open.
 */
#include "archive/sha256.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "tests/archive/test_files.h"

namespace kestrum {
namespace {

using testing::TempDir;
using testing::write_file;

// Starts a new hasher on each call and feeds it once, so the result can serve as the reference for
// data fed in pieces.
std::string digest_of(const std::string& data) {
  Sha256 hasher;
  hasher.update(data.data(), data.size());
  return hasher.hex_digest();
}

TEST(ArchiveSha256, KnownVectors) {
  // The 56-byte text matters for padding: with the end marker and the 8-byte length it no longer
  // fits one 64-byte block, so a second one is needed, unlike for "abc".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [data, expected] : cases) {
    EXPECT_EQ(digest_of(data), expected) << "input of " << data.size() << " bytes";
  }
}

TEST(ArchiveSha256, PiecesGiveTheSameDigestAsTheWhole) {
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 hasher;
  // An empty update must leave the state as it was.
  hasher.update(data.data(), 0);
  // Pieces of 1, 2, 3 and more bytes start at 0, 1, 3, 6 and so on. The last starts at 55 with
  // step 11, and std::min cuts it to the one byte left.
  for (std::size_t pos = 0, step = 1; pos < data.size(); pos += step, ++step) {
    hasher.update(data.data() + pos, std::min(step, data.size() - pos));
  }
  const std::string digest = hasher.hex_digest();
  EXPECT_EQ(digest, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hasher.hex_digest(), digest);  // asking again gives the same text
}

TEST(ArchiveSha256, TheDigestSoFarLeavesTheComputationGoing) {
  const std::string data = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 hasher;
  EXPECT_EQ(hasher.hex_digest_so_far(), digest_of(""));
  hasher.update(data.data(), 3);
  EXPECT_EQ(hasher.hex_digest_so_far(), digest_of("abc"));
  EXPECT_EQ(hasher.hex_digest_so_far(), digest_of("abc"));  // asking twice changes nothing
  // If one of the calls above had finished the hash, adding these 53 bytes would not lead to the
  // digest of the whole text.
  hasher.update(data.data() + 3, data.size() - 3);
  EXPECT_EQ(hasher.hex_digest(), digest_of(data));
}

// The digest the sha256sum tool computes for `path`.
std::string reference_digest(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  // The deleter runs pclose on every return path, which also waits for the child process. It is
  // not called for a null pipe.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot run sha256sum";
    return {};
  }
  char line[256] = {};
  if (std::fgets(line, sizeof line, pipe.get()) == nullptr) {
    ADD_FAILURE() << "no output from sha256sum";
    return {};
  }
  // The line starts with the digest, 256 bits as 64 hex digits, followed by the file name.
  return std::string(line).substr(0, 64);
}

TEST(ArchiveSha256, FileDigestMatchesSha256sumAroundTheBlockSize) {
  TempDir temp;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{3}, IO_BLOCK - 1, IO_BLOCK, IO_BLOCK + 1, 3 * IO_BLOCK + 17}) {
    std::string data(size, '\0');
    // Unsigned arithmetic wraps by definition, so each size gives the same bytes on every run.
    // Varied content makes a skipped, repeated or swapped block change the digest.
    std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 1;
    for (char& c : data) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    const std::string path = temp / ("data-" + std::to_string(size));
    write_file(path, data);
    const std::string expected = reference_digest(path);
    // Stops here when the tool gave no full digest, so sha256_file is not compared with an empty
    // text.
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(sha256_file(path), expected) << "size " << size;
  }
}

// The count includes ".", ".." and the descriptor opendir itself holds. That surplus is the same
// each time, so only the difference between two counts has a meaning.
std::size_t open_descriptor_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/fd";
    return 0;
  }
  while (::readdir(dir) != nullptr) {
    ++count;
  }
  ::closedir(dir);
  return count;
}

TEST(ArchiveSha256, FileFailuresNameThePathAndLeaveNoDescriptorOpen) {
  TempDir temp;
  write_file(temp / "ok", "abc");
  ASSERT_EQ(::mkdir((temp / "dir").c_str(), 0777), 0);
  const std::size_t before = open_descriptor_count();

  struct Case {
    std::string path;
    int error;
  };
  // On Linux a directory can be opened for reading and then fail on the read, so that case can
  // fail with a descriptor already held.
  const std::vector<Case> cases = {
      {temp / "missing.iso", ENOENT},
      {temp / "dir", EISDIR},
      {temp / "ok/below", ENOTDIR},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      try {
        const std::string digest = sha256_file(c.path);
        ADD_FAILURE() << "digest " << digest << " for " << c.path;
      } catch (const KestrumError& error) {
        EXPECT_EQ(std::string(error.what()), system_message(c.error, c.path));
      }
    }
    // A readable file after the failures shows that they leave nothing behind, and puts the
    // successful path under the descriptor count too.
    EXPECT_EQ(sha256_file(temp / "ok"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

}  // namespace
}  // namespace kestrum
