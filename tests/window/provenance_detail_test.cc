// What the window shows of an image's origin: the status line of the ingest
// and the lines of the detail pane.
#include <QPlainTextEdit>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "engine/origin/provenance.h"
#include "engine/origin/signature_check.h"
#include "tests/support/test_signer.h"
#include "tests/window/window_fixture.h"

namespace window_test {
namespace {

using quillfen_test::TestKey;
using quillfen_test::TestSigner;

class ProvenanceDetailTest : public quillfen_test::WithTestKeys<WindowTest> {
 protected:
  // Puts `name` with `bytes` in its own folder under home, beside `files`.
  std::string image_in_folder(const std::string& folder, const std::string& name,
                              const std::string& bytes,
                              const std::vector<std::pair<std::string, std::string>>& files) {
    std::filesystem::create_directory(home / folder);
    const std::string path = home / (folder + "/" + name);
    write_file(path, bytes);
    for (const auto& [file, content] : files)
      write_file(home / (folder + "/" + file), content);
    return path;
  }

  // Runs "Ingest Local ISO" on `path` and returns the statuses it showed.
  QStringList ingest(const std::string& path) {
    type("Local ISO", QString::fromStdString(path));
    statuses.clear();
    click("Ingest Local ISO");
    EXPECT_TRUE(wait_for_job_reported());
    return statuses;
  }

  // The detail text's lines after "Updated: ..." for item `id`.
  std::string origin_lines(std::int64_t id) {
    select_item(id);
    const std::string text = app->detail_pane()->toPlainText().toStdString();
    const std::size_t at = text.find("\nPublished Checksum: ");
    if (at == std::string::npos)
      return "(none in: " + text + ")";
    // Up to the "Last Written:" line, which is about drives, not the origin.
    const std::size_t written = text.find("\nLast Written: ", at);
    return text.substr(at + 1, written == std::string::npos ? std::string::npos : written - at - 1);
  }
};

TEST_F(ProvenanceDetailTest, EachOutcomeReachesTheStatusLineAndTheDetailPane) {
  open_window();
  kestrum::Keyring(kestrum::keyring_home(*app->current().paths))
      .add(read_file(publisher->public_key_path), publisher->public_key_path);

  const std::string bytes = sample_bytes(40000, 3);
  kestrum::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  const std::string digest = hash.hex_digest();
  const std::string sums = digest + "  disc.iso\n";
  const std::string good_path = image_in_folder(
      "good", "disc.iso", bytes,
      {{"SHA256SUMS", sums}, {"SHA256SUMS.sign", signer->detach_sign(*publisher, sums)}});
  const std::string unknown_path = image_in_folder(
      "unknown", "disc.iso", bytes,
      {{"CHECKSUM", signer->clear_sign(*stranger, "SHA256 (disc.iso) = " + digest + "\n")}});
  const std::string bare_path = image_in_folder("bare", "disc.iso", bytes, {});

  const QStringList good = ingest(good_path);
  EXPECT_EQ(good.value(2), "Published checksum matched (SHA256SUMS), signature: good");
  EXPECT_EQ(good.value(3), "Stored disc.iso as direct");
  // The same bytes again, each copy stored once the user says so.
  const QString again = "disc.iso is already stored as item 1. Store another copy?";
  dialogs->queue_question(true, again);
  EXPECT_EQ(ingest(unknown_path).value(2),
            "Published checksum matched (CHECKSUM), signature: unknown key");
  dialogs->queue_question(true, again);
  EXPECT_EQ(ingest(bare_path).value(2), "Stored disc.iso as direct");

  EXPECT_EQ(origin_lines(1), "Published Checksum: matched (" + home / "good/SHA256SUMS" +
                                 ")\nSignature: good, " + publisher->user_id + " [" +
                                 publisher->fingerprint + "]");
  EXPECT_EQ(origin_lines(2), "Published Checksum: matched (" + home / "unknown/CHECKSUM" +
                                 ")\nSignature: unknown key [" + stranger->fingerprint + "]");
  EXPECT_EQ(origin_lines(3), "Published Checksum: not found\nSignature: none");

  // A contradicted image fails its job with the message, and adds no row.
  const std::string wrong = std::string(64, 'e');
  const std::string contradicted =
      image_in_folder("wrong", "disc.iso", bytes, {{"SHA256SUMS", wrong + "  disc.iso\n"}});
  type("Local ISO", QString::fromStdString(contradicted));
  dialogs->queue_question(true, again);
  dialogs->expect_error(QString::fromStdString("Published checksum does not match: expected " +
                                               wrong + ", got " + digest));
  click("Ingest Local ISO");
  ASSERT_TRUE(wait_for_status("Job failed"));
  ASSERT_TRUE(wait_until([&] { return dialogs->pending() == 0; }));
  EXPECT_EQ(index()->list_items().size(), 3u);
}

}  // namespace
}  // namespace window_test
