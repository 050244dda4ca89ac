// Hostile names, URLs, SQL text and paths through the kestrum command:
// everything lands inside the archive root, texts come back unchanged, and
// refusals are clear messages given before anything is written.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/kestrum_process.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/fault_helpers.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_server.h"

namespace kestrum::cli_test {
namespace {

using engine_test::content_snapshot;
using engine_test::EntryState;
using engine_test::integrity_check;
using engine_test::pattern_bytes;
using engine_test::read_file;
using engine_test::TempDir;
using engine_test::write_file;

// An archive root inside an area of its own, sources beside it, and a
// loopback HTTP server that answers every path with one image.
class KestrumHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"area", "src", "scratch"})
      ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
    root = dir / "area/root";
    server.Get(R"([\s\S]*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        requested.push_back(request.path);
      }
      response.set_content(body, "application/octet-stream");
    });
    server.start();
    ASSERT_EQ(kestrum({"init"}).status, 0);
  }

 public:
  KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    return run_kestrum(args, dir / "scratch");
  }

  // Runs a command that must succeed and returns what it printed.
  std::string succeed(const std::vector<std::string>& args) {
    const KestrumRun run = kestrum(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  }

  std::string url(const std::string& path) const { return server.url(path); }

  // Everything in the test folder except the root and the command's output.
  std::map<std::string, EntryState> outside_root() const {
    return content_snapshot(dir.path(), [this](const std::string& path) {
      return path == root || path == dir / "scratch";
    });
  }

  std::size_t request_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return requested.size();
  }

  TempDir dir;
  std::string root;
  const std::string body = pattern_bytes(4000, 5);
  std::mutex mutex;
  std::vector<std::string> requested;
  // Last, so that it stops before what its handler uses goes.
  quillfen_test::LoopbackServer server;
};

struct NameCase {
  std::string file;     // the source's file name
  std::string item;     // the item name, or "" when refused
  std::string refusal;  // the message of a refusal
};

TEST_F(KestrumHostileTest, HostileFileNamesAreStoredSafelyOrRefused) {
  const std::string longest = std::string(224, 'n') + ".iso";
  const std::string too_long = std::string(225, 'n') + ".iso";
  const std::vector<NameCase> cases = {
      {"..iso", "..iso", ""},
      {"...iso", "...iso", ""},
      {"new\nline\ttab.iso", "new_line_tab.iso", ""},
      {"\xc3( bad\xff.iso", "___bad_.iso", ""},
      {"--root.iso", "--root.iso", ""},
      {longest, longest, ""},
      {too_long, "", "kestrum: Name too long: " + too_long + "\n"},
  };
  for (const NameCase& c : cases)
    write_file(dir / ("src/" + c.file), "image of " + c.file);
  const auto outside = outside_root();

  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.item.empty() ? c.refusal : c.item);
    const auto before = content_snapshot(root);
    const KestrumRun run = kestrum({"ingest", dir / ("src/" + c.file)});
    if (!c.refusal.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, c.refusal);
      EXPECT_EQ(content_snapshot(root), before) << "a refused ingest wrote something";
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string id = run.out.substr(0, run.out.size() - 1);
    const std::string shown = succeed({"show", id});
    EXPECT_TRUE(shown.starts_with("Name: " + c.item + "\n")) << shown;
    EXPECT_NE(shown.find("\nStored Path: " + root + "/isos/" + c.item + "\n"), std::string::npos)
        << shown;
    EXPECT_TRUE(succeed({"verify", id}).starts_with("PASS ")) << id;
  }
  EXPECT_EQ(outside_root(), outside);
  EXPECT_EQ(integrity_check(root + "/kestrum.sqlite"), "ok");
}

struct UrlCase {
  std::string path;     // after the host
  std::string item;     // the item name, or "" when refused
  std::string refusal;  // the message of a refusal
};

TEST_F(KestrumHostileTest, HostileUrlsNameFilesInsideTmpOrAreRefusedBeforeFetching) {
  const std::string long_name = std::string(250, 'u') + ".iso";
  const std::vector<UrlCase> cases = {
      {"/a/../../../../tmp/escape.iso", "escape.iso", ""},
      {"/pub/..%2F..%2Fescape.iso", ".._2F.._2Fescape.iso", ""},
      {"/pub/%2e%2e/", "_2e_2e.iso", ""},
      {"/pub/..", "...iso", ""},
      {"/" + long_name, "", "kestrum: Name too long: " + long_name + "\n"},
  };
  const auto outside = outside_root();

  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    const std::size_t requests_before = request_count();
    const KestrumRun run = kestrum({"download", url(c.path)});
    if (!c.refusal.empty()) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, c.refusal);
      EXPECT_EQ(request_count(), requests_before) << "fetched before refusing";
      continue;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string shown = succeed({"show", run.out.substr(0, run.out.size() - 1)});
    EXPECT_TRUE(shown.starts_with("Name: " + c.item + "\n")) << shown;
    EXPECT_NE(shown.find("\nOriginal Path: " + root + "/tmp/" + c.item + "\n"), std::string::npos)
        << shown;
  }
  EXPECT_EQ(outside_root(), outside);
  EXPECT_EQ(engine_test::listing(root + "/tmp"), std::set<std::string>{});
}

TEST_F(KestrumHostileTest, APasswordInTheUrlReachesNeitherLogNorIndex) {
  const std::string password = "pa'ss;--";
  const std::string full =
      "http://user:" + password + "@127.0.0.1:" + std::to_string(server.port()) + "/c.iso";
  const std::string shown_url =
      "http://user:***@127.0.0.1:" + std::to_string(server.port()) + "/c.iso";

  const KestrumRun run = kestrum({"download", full});

  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.starts_with("Downloading " + shown_url + "\n")) << run.err;
  const std::string shown = succeed({"show", "1"});
  EXPECT_NE(shown.find("\nSource URL: " + shown_url + "\n"), std::string::npos) << shown;
  for (const std::string& file : {root + "/logs/kestrum.log", root + "/kestrum.sqlite"}) {
    EXPECT_EQ(read_file(file).find(password), std::string::npos) << file;
  }
  EXPECT_EQ(succeed({"list"}).find(password), std::string::npos);
}

TEST_F(KestrumHostileTest, QuotesAndSqlInPathsAndUrlsComeBackUnchanged) {
  const std::string folder = dir / "src/it's \"quoted\"; DROP TABLE kestrum_items;--";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string source = folder + "/o'brien\"); DELETE FROM kestrum_parts;--.iso";
  write_file(source, "local image");
  const std::string address = url("/q.iso?name=x');DROP%20TABLE%20kestrum_items;--&t='1'%22");

  const KestrumRun local = kestrum({"ingest", source});
  const KestrumRun fetched = kestrum({"download", address});

  ASSERT_EQ(local.status, 0) << local.err;
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  const std::string shown_local = succeed({"show", "1"});
  EXPECT_TRUE(shown_local.starts_with("Name: o_brien____DELETE_FROM_kestrum_parts_--.iso\n"))
      << shown_local;
  EXPECT_NE(shown_local.find("\nOriginal Path: " + source + "\n"), std::string::npos)
      << shown_local;
  const std::string shown_fetched = succeed({"show", "2"});
  EXPECT_NE(shown_fetched.find("\nSource URL: " + address + "\n"), std::string::npos)
      << shown_fetched;
  // Both items are listed and whole; the tables are all still there.
  const std::string listed = succeed({"list"});
  EXPECT_NE(listed.find("\n1\to_brien____DELETE_FROM_kestrum_parts_--.iso\tdirect\t"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find("\n2\tq.iso\tdirect\t"), std::string::npos) << listed;
  EXPECT_TRUE(succeed({"verify", "1"}).starts_with("PASS "));
  EXPECT_TRUE(succeed({"verify", "2"}).starts_with("PASS "));
  EXPECT_EQ(integrity_check(root + "/kestrum.sqlite"), "ok");
}

TEST_F(KestrumHostileTest, RootsTooLongFailWithAMessageAndWriteNothingElsewhere) {
  std::string beyond = dir / "area/deep";
  while (beyond.size() <= PATH_MAX)
    beyond += "/" + std::string(200, 'r');
  write_file(dir / "src/disc.iso", "image");
  const auto outside = outside_root();

  const KestrumRun run =
      run_kestrum({"--root", beyond, "ingest", dir / "src/disc.iso"}, dir / "scratch");

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "kestrum: File name too long: " + beyond + "\n");
  EXPECT_EQ(outside_root(), outside);
}

TEST_F(KestrumHostileTest, ImpossibleLengthsAreRefusedAndNothingIsStored) {
  struct Case {
    std::string length;  // the Content-Length the server announces
    std::string message;
  };
  const std::string no_room = "kestrum: Not enough free space in " + root + "/tmp: ";
  const std::vector<Case> cases = {
      // Taken for no length at all, the short body would pass for the image.
      {"18446744073709551615",
       "kestrum: The server announced an impossible length: 18446744073709551615\n"},
      {"9223372036854775808",
       "kestrum: The server announced an impossible length: 9223372036854775808\n"},
      {"000000000000000000000018446744073709551616",
       "kestrum: The server announced an impossible length: "
       "000000000000000000000018446744073709551616\n"},
      // The largest length a file may have: with the room kept beside it, the
      // sum must not wrap round into a small need.
      {"9223372036854775807", no_room},
      {"9223372036853727232", no_room},  // 2^63 - 2^20: the margin alone passes 2^63 - 1
  };
  const std::string image = pattern_bytes(2 * 1048576, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    quillfen_test::OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: " + c.length +
                                        "\r\nConnection: close\r\n\r\n" + image);
    const KestrumRun run = kestrum({"download", server.url("/disc.iso")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    // The log's line, then the refusal.
    EXPECT_TRUE(run.err.starts_with("Downloading " + server.url("/disc.iso") + "\n" + c.message))
        << run.err;
    if (c.message == no_room) {
      EXPECT_NE(run.err.find(" needed, "), std::string::npos) << run.err;
    }
    for (const char* folder : {"/isos", "/shards", "/tmp"})
      EXPECT_EQ(engine_test::listing(root + folder), std::set<std::string>{}) << folder;
    EXPECT_EQ(kestrum({"list"}).out.find("disc.iso"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrum::cli_test
