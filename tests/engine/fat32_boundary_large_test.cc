#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/constants.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/engine_fixture.h"

namespace kestrum::engine_test {
namespace {

// SHA-256 of `size` zero bytes, computed in memory with OpenSSL: the
// reference for the sparse sources, without reading 4 GiB once more.
std::string zeros_digest(std::int64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr), 1);
  const std::vector<unsigned char> zeros(MiB, 0);
  for (std::int64_t left = size; left > 0; left -= MiB) {
    EVP_DigestUpdate(context.get(), zeros.data(), static_cast<std::size_t>(std::min(left, MiB)));
  }
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_DigestFinal_ex(context.get(), raw, &length), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[raw[i] >> 4];
    hex += "0123456789abcdef"[raw[i] & 15];
  }
  return hex;
}

// Writes about 4 GiB per case (the stored image or its parts are real data,
// although the sources are sparse), so it runs apart from the quick tests.
using Fat32BoundaryTest = EngineTest;

TEST_F(Fat32BoundaryTest, TheLimitIsStoredWholeAndOneByteMoreIsSplit) {
  const struct {
    const char* name;
    std::int64_t size;
    const char* mode;
    std::vector<std::int64_t> parts;
  } cases[] = {
      {"limit.iso", FAT32_LIMIT, "direct", {}},
      {"above.iso", FAT32_LIMIT + 1, "split", {4095 * 1048576LL, 1048576}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir / ("src/" + std::string(c.name));
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);

    // The largest split size: its full part still fits FAT32, and 2^32 bytes
    // take a second part.
    const std::int64_t id = engine().ingest_file(src, std::nullopt, 4095);

    const ItemRow row = item(id);
    EXPECT_EQ(row.storage_mode, c.mode);
    EXPECT_EQ(row.file_size, c.size);
    EXPECT_EQ(row.sha256, zeros_digest(c.size));
    const std::vector<PartRow> parts = db->get_parts(id);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].part_size, c.parts[i]);
      EXPECT_EQ(stat_of(parts[i].part_path).st_size, c.parts[i]);
      EXPECT_LE(parts[i].part_size, FAT32_LIMIT);
    }
    if (parts.empty()) {
      EXPECT_EQ(stat_of(row.stored_path).st_size, c.size);
    }
    EXPECT_TRUE(listing(paths->tmp).empty());

    // Free the disk before the next case.
    for (const PartRow& part : parts)
      ::unlink(part.part_path.c_str());
    if (parts.empty())
      ::unlink(row.stored_path.c_str());
    ::unlink(src.c_str());
  }
}

}  // namespace
}  // namespace kestrum::engine_test
