#include "engine/origin/provenance.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "index/provenance_table.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/loopback_server.h"

namespace kestrum::engine_test {
namespace {

class ProvenanceEngineTest : public EngineTest {};

// A split image is checked once its single read has produced the digest; a
// contradicted one loses its parts, manifest and container again.
TEST_F(ProvenanceEngineTest, SplitImagesAreCheckedAndRemovedWhenContradicted) {
  const std::string bytes = pattern_bytes(3 * MiB + 5);
  const std::string path = source("big.iso", bytes);
  const std::string digest = sha256sum_of(path);
  const std::string wrong(64, '0');

  write_file(dir / "src/SHA256SUMS", wrong + "  big.iso\n");
  try {
    engine(MiB).ingest_file(path, std::nullopt, 1);
    ADD_FAILURE() << "a contradicted image was stored";
  } catch (const KestrumError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Published checksum does not match: expected " + wrong + ", got " + digest);
  }
  EXPECT_EQ(listing(paths->shards), std::set<std::string>{});
  EXPECT_EQ(listing(paths->meta), std::set<std::string>{});
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
  EXPECT_TRUE(db->list_items().empty());
  EXPECT_EQ(read_file(path), bytes);

  write_file(dir / "src/SHA256SUMS", "SHA256 (big.iso) = " + digest + "\n");
  const std::int64_t id = engine(MiB).ingest_file(path, std::nullopt, 1);
  EXPECT_EQ(item(id).storage_mode, "split");
  EXPECT_EQ(db->get_parts(id).size(), 4u);
  const auto record = get_provenance(*db, id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->checksum, "matched");
  EXPECT_EQ(record->sums_source, dir / "src/SHA256SUMS");
  EXPECT_EQ(record->expected_sha256, digest);
  EXPECT_EQ(record->published_name, "big.iso");
  EXPECT_EQ(record->kept_sums_path, paths->meta + "/big.iso.sha256.sums");
  EXPECT_EQ(record->kept_signature_path, std::nullopt);
  EXPECT_EQ(messages[messages.size() - 2],
            "Published checksum matched (SHA256SUMS), signature: none");
}

// Checksums of an image behind a password are fetched with it, and recorded
// without it.
TEST_F(ProvenanceEngineTest, ChecksumRequestsCarryTheCredentialsThatTheRecordHides) {
  const std::string bytes = pattern_bytes(5000);
  const std::string digest = sha256sum_of(source("probe.iso", bytes));
  std::mutex mutex;
  std::vector<std::string> authorized;
  quillfen_test::LoopbackServer server;
  server.Get("/pub/My Disc.iso", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(bytes, "application/octet-stream");
  });
  server.Get("/pub/SHA256SUMS", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    authorized.push_back(request.get_header_value("Authorization"));
    // Published under its own name, not the sanitised item name.
    response.set_content(std::string(64, 'f') + "  My_Disc.iso\n" + digest + "  My Disc.iso\n",
                         "text/plain");
  });
  server.start();
  const std::string url =
      "http://ana:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/pub/My%20Disc.iso";

  const std::int64_t id = engine().download_and_ingest(url);
  EXPECT_EQ(item(id).name, "My_20Disc.iso");
  const auto record = get_provenance(*db, id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->checksum, "matched");
  EXPECT_EQ(record->published_name, "My Disc.iso");
  EXPECT_EQ(record->sums_source,
            "http://ana:***@127.0.0.1:" + std::to_string(server.port()) + "/pub/SHA256SUMS");
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(authorized, std::vector<std::string>{"Basic YW5hOnMzY3JldA=="});
  for (const std::string& message : messages)
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
}

}  // namespace
}  // namespace kestrum::engine_test
