// Hostile file names, URLs and paths: every item lands inside the archive
// root under a safe name, nothing outside the root changes, and what cannot
// be stored is refused with a clear message before anything is written.
#include <gtest/gtest.h>
#include <httplib.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "engine/kestrum_archive.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/fault_helpers.h"
#include "tests/support/loopback_server.h"

namespace kestrum::engine_test {
namespace {

const std::set<std::string> kRootEntries = {"isos", "shards", "meta",
                                            "logs", "tmp",    "kestrum.sqlite"};

// An archive next to its sources, and a loopback HTTP server that answers
// every path with the same image and records the paths asked for.
class HostileInputTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    server.Get(R"([\s\S]*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        requested.push_back(request.path);
      }
      response.set_content(body, "application/octet-stream");
    });
    server.start();
  }

 public:
  std::string url(const std::string& path) const { return server.url(path); }

  // Everything in the folder that holds the root, except the root itself.
  std::map<std::string, EntryState> outside_root() const {
    return content_snapshot(dir.path(), [this](const std::string& path) { return path == root; });
  }

  // The item's files, links resolved, lie inside the root's isos or shards.
  void expect_stored_inside_root(std::int64_t id) {
    char real_root[PATH_MAX];
    ASSERT_NE(::realpath(root.c_str(), real_root), nullptr);
    std::vector<std::string> files = {item(id).stored_path};
    for (const PartRow& part : db->get_parts(id))
      files.push_back(part.part_path);
    for (const std::string& file : files) {
      char real[PATH_MAX];
      ASSERT_NE(::realpath(file.c_str(), real), nullptr) << file;
      const std::string resolved = real;
      EXPECT_TRUE(resolved.starts_with(std::string(real_root) + "/isos/") ||
                  resolved.starts_with(std::string(real_root) + "/shards/"))
          << resolved;
      EXPECT_EQ(resolved, file) << "stored under a path that is not plain";
    }
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return requested;
  }

  std::string failure_of(const std::function<void()>& operation) {
    try {
      operation();
    } catch (const KestrumError& error) {
      return error.what();
    }
    ADD_FAILURE() << "expected a failure";
    return {};
  }

  const std::string body = pattern_bytes(5000, 31);
  std::mutex mutex;
  std::vector<std::string> requested;
  // Last, so that it stops before what its handler uses goes.
  quillfen_test::LoopbackServer server;
};

struct NameCase {
  std::string file;  // the source's file name
  std::string item;  // the item name it becomes
};

TEST_F(HostileInputTest, LocalNamesBecomeSafeItemNamesInsideTheRoot) {
  const std::vector<NameCase> cases = {
      {"..iso", "..iso"},    // stem "."
      {"...iso", "...iso"},  // stem ".."
      {"a\nb\x01"
       "c\x7f.iso",
       "a_b_c_.iso"},
      {"\xff\xfe bad\xc3.iso", "___bad_.iso"},
      {"x\\..\\y.iso", "x_.._y.iso"},
      {"%2F..%2Fup.iso", "_2F.._2Fup.iso"},
      {"-rf $(touch pwned) `id`.iso", "-rf___touch_pwned___id_.iso"},
      {std::string(224, 'n') + ".iso", std::string(224, 'n') + ".iso"},  // the longest accepted
  };
  for (const NameCase& c : cases)
    source(c.file, pattern_bytes(1000 + c.file.size(), 7));
  const auto before = outside_root();

  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string src = dir / ("src/" + c.file);
    const std::string content = read_file(src);
    const std::int64_t whole = engine().ingest_file(src);
    const std::int64_t split = engine(0).ingest_file(src, std::nullopt, 1);
    for (const std::int64_t id : {whole, split}) {
      EXPECT_EQ(item(id).name, c.item);
      EXPECT_EQ(item(id).original_path, src);
      expect_stored_inside_root(id);
      EXPECT_TRUE(engine().verify_item(id).match);
      EXPECT_EQ(read_file(engine().rebuild_item(id, dir / "out")), content);
    }
    EXPECT_EQ(read_file(root + "/meta/" + c.item + ".sha256").substr(64), "  " + c.item + "\n");
  }

  std::filesystem::remove_all(dir / "out");
  EXPECT_EQ(outside_root(), before);
  EXPECT_EQ(listing(root), kRootEntries);
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
}

TEST_F(HostileInputTest, NamesTooLongForTheArchiveAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string label;
    std::function<void()> run;
    std::string message;
  };
  const std::string n229 = std::string(225, 'l') + ".iso";
  const std::string n255 = std::string(251, 'l') + ".iso";
  const std::string sanitised = std::string(250, 'l') + "_.iso";
  const std::string src229 = source(n229, "image");
  const std::string src255 = source(n255, "image");
  const std::string src_blank = source(std::string(250, 'l') + " .iso", "image");
  const std::string long_component = dir / ("src/" + std::string(300, 'c') + ".iso");
  std::string long_path = dir / "src";
  while (long_path.size() <= PATH_MAX)
    long_path += "/" + std::string(200, 'p');
  long_path += "/x.iso";
  const std::string long_url = url("/pub/" + std::string(250, 'u') + ".iso");

  const std::vector<Case> cases = {
      {"one byte over, whole", [&] { engine().ingest_file(src229); }, "Name too long: " + n229},
      {"one byte over, split", [&] { engine(0).ingest_file(src229, std::nullopt, 1); },
       "Name too long: " + n229},
      {"the longest file name", [&] { engine().ingest_file(src255); }, "Name too long: " + n255},
      {"long after sanitising", [&] { engine().ingest_file(src_blank); },
       "Name too long: " + sanitised},
      {"a component no folder can hold", [&] { engine().ingest_file(long_component); },
       "File name too long: " + long_component},
      {"a path beyond the system's limit", [&] { engine().ingest_file(long_path); },
       "File name too long: " + long_path},
      {"a URL naming a long file", [&] { engine().download_and_ingest(long_url); },
       "Name too long: " + std::string(250, 'u') + ".iso"},
  };
  const auto inside = content_snapshot(root);
  const auto outside = outside_root();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(failure_of(c.run), c.message);
    EXPECT_EQ(content_snapshot(root), inside);
  }
  EXPECT_EQ(outside_root(), outside);
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_TRUE(requests().empty()) << "fetched before refusing";
}

struct UrlCase {
  std::string path;  // after the host
  std::string item;  // the item name
};

TEST_F(HostileInputTest, UrlPathsNameAFileInsideTmpOnly) {
  std::string deep = "/";
  for (int i = 0; i < 1500; ++i)
    deep += "d/";
  const std::vector<UrlCase> cases = {
      {"/pub/../../../etc/passwd", "passwd.iso"},
      {"/a/b/..", "...iso"},
      {"/a/b/./.", "b.iso"},
      {"/x/..%2F..%2Fescape.iso", ".._2F.._2Fescape.iso"},
      {"/x/%2e%2e", "_2e_2e.iso"},
      {"/x/a%00b%0A.iso", "a_00b_0A.iso"},
      {"/get?f=../../x.iso#../y", "get.iso"},
      {deep + "deep.iso", "deep.iso"},
  };
  const auto before = outside_root();

  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 60));
    const std::int64_t id = engine().download_and_ingest(url(c.path));
    EXPECT_EQ(item(id).name, c.item);
    EXPECT_EQ(item(id).source_url, url(c.path));
    EXPECT_EQ(item(id).original_path, root + "/tmp/" + c.item);
    expect_stored_inside_root(id);
    EXPECT_EQ(read_file(item(id).stored_path), body);
  }
  // Each image is fetched once; the other requests look for checksums
  // published beside it, which this server answers with the image itself.
  const std::vector<std::string> sums_names = {"/SHA256SUMS", "/SHA256SUMS.txt", "/sha256sum.txt",
                                               "/CHECKSUM", ".sha256"};
  const auto is_sums_request = [&sums_names](const std::string& path) {
    return std::any_of(sums_names.begin(), sums_names.end(),
                       [&path](const std::string& name) { return path.ends_with(name); });
  };
  const std::vector<std::string> asked = requests();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(), std::not_fn(is_sums_request)),
            static_cast<std::ptrdiff_t>(cases.size()));
  EXPECT_EQ(outside_root(), before);
  EXPECT_EQ(listing(root), kRootEntries);
  EXPECT_EQ(listing(paths->tmp), std::set<std::string>{});
}

TEST_F(HostileInputTest, LinksPlantedInTheArchiveLeadNothingOutsideIt) {
  const std::string outside = dir / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  write_file(outside + "/victim.iso", "precious");
  // Links at every name the ingests below will use: to a file that exists
  // and to names that do not exist yet.
  const std::vector<std::pair<std::string, std::string>> links = {
      {paths->tmp + "/disc.iso", outside + "/victim.iso"},
      {paths->isos + "/disc.iso", outside + "/new-image"},
      {paths->meta + "/disc.iso.sha256", outside + "/new-checksum"},
      {paths->shards + "/disc", outside + "/new-folder"},
  };
  for (const auto& [link, target] : links)
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  const std::string src = source("disc.iso", "the image");
  const auto before = outside_root();

  for (const std::int64_t threshold : {FAT32_LIMIT, std::int64_t{0}}) {
    SCOPED_TRACE(threshold == 0 ? "split" : "whole");
    try {
      const std::int64_t id = engine(threshold).ingest_file(src, std::nullopt, 1);
      expect_stored_inside_root(id);
    } catch (const KestrumError& error) {
      // A refusal names the link it met.
      bool named = false;
      for (const auto& [link, target] : links)
        named = named || std::string(error.what()).ends_with(": " + link);
      EXPECT_TRUE(named) << error.what();
    }
  }
  EXPECT_EQ(outside_root(), before);
  EXPECT_EQ(read_file(outside + "/victim.iso"), "precious");
  EXPECT_EQ(listing(outside), std::set<std::string>{"victim.iso"});
}

}  // namespace
}  // namespace kestrum::engine_test
