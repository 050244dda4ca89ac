// Resumed downloads against servers that answer a range falsely, end early,
// or changed the file under the same validator, end to end through the
// built `kestrum`: a short or spliced image is never stored.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "engine/fetching/partial_download.h"
#include "tests/cli/kestrum_process.h"
#include "tests/support/loopback_server.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace kestrum {
namespace {

using quillfen_test::read_file;
using quillfen_test::TempDir;
using quillfen_test::write_file;

constexpr std::size_t MIB = 1024 * 1024;
const std::string NAME = "distro-1.0.iso";

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes)
    c = static_cast<char>(random() & 0xff);
  return bytes;
}

using quillfen_test::sha256_of;

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Each request's Range and If-Range, in order.
struct Asked {
  std::string range;
  std::string if_range;
};

// Answers requests for the image with a behaviour the test sets, and logs
// what was asked; anything else (the checksum files looked for beside it) is
// not there.
class ScriptedServer {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  ScriptedServer() {
    _server.Get(R"([\s\S]*)", [this](const httplib::Request& request, httplib::Response& response) {
      if (!request.path.ends_with("/" + NAME)) {
        response.status = 404;
        return;
      }
      Answer answer;
      {
        std::lock_guard lock(_mutex);
        _asked.push_back({request.get_header_value("Range"), request.get_header_value("If-Range")});
        answer = _answer;
      }
      // cpp-httplib would answer the Range itself; the script answers instead.
      const_cast<httplib::Request&>(request).ranges.clear();
      answer(request, response);
    });
    _server.start();
  }

  void script(Answer answer) {
    std::lock_guard lock(_mutex);
    _answer = std::move(answer);
    _asked.clear();
  }

  std::vector<Asked> asked() {
    std::lock_guard lock(_mutex);
    return _asked;
  }

  std::string url(const std::string& path) const { return _server.url(path); }

 private:
  std::mutex _mutex;
  Answer _answer;
  std::vector<Asked> _asked;
  quillfen_test::LoopbackServer _server;  // last: stops before what its handler uses
};

// The first byte asked for by "bytes={first}-".
std::size_t first_asked(const httplib::Request& request) {
  const std::string range = request.get_header_value("Range");
  return range.starts_with("bytes=") ? std::stoul(range.substr(6)) : 0;
}

// Sends `body` as a 206 labelled with `content_range`, without a
// Content-Length, so that only the label says where it should end.
void send_range(httplib::Response& response, std::string body, const std::string& content_range) {
  response.status = 206;
  response.set_header("ETag", "\"v1\"");
  response.set_header("Content-Range", content_range);
  response.set_chunked_content_provider(
      "application/octet-stream",
      [body = std::move(body)](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        const std::size_t size = std::min<std::size_t>(65536, body.size() - offset);
        return sink.write(body.data() + offset, size);
      });
}

// Sends `body` whole with its length, cut off after `cut` bytes when given.
void send_whole(httplib::Response& response, std::string body,
                const std::vector<std::pair<std::string, std::string>>& headers,
                std::size_t cut = 0) {
  for (const auto& [name, value] : headers)
    response.set_header(name, value);
  const std::size_t size = body.size();
  response.set_content_provider(
      size, "application/octet-stream",
      [body = std::move(body), cut](std::size_t offset, std::size_t length,
                                    httplib::DataSink& sink) {
        if (cut > 0 && offset >= cut)
          return false;  // the connection closes part-way
        std::size_t n = std::min<std::size_t>(length, 65536);
        if (cut > 0)
          n = std::min(n, cut - offset);
        return sink.write(body.data() + offset, n);
      });
}

class ResumeTest : public ::testing::Test {
 protected:
  ResumeTest() { std::filesystem::create_directory(dir / "scratch"); }

  cli_test::KestrumRun kestrum(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root});
    const cli_test::KestrumRun run = cli_test::run_kestrum(args, dir / "scratch", dir.path());
    EXPECT_EQ(run.signal, 0);
    return run;
  }

  // A fresh archive holding the first `kept` bytes of `body` as the partial
  // download of `url`, recorded with `length` and the ETag "v1".
  void plant_partial(const std::string& url, const std::string& body, std::size_t kept,
                     std::size_t length) {
    root = dir / ("root" + std::to_string(++_roots));
    ASSERT_EQ(kestrum({"init"}).status, 0);
    const std::string stem = root + "/tmp/" + partial_download_stem(url);
    write_file(stem + ".partial", body.substr(0, kept));
    write_file(stem + ".record",
               "url=" + url + "\nvalidator=\"v1\"\nlength=" + std::to_string(length) + "\n");
  }

  // Nothing stored or recorded.
  void expect_nothing_stored() {
    const cli_test::KestrumRun list = kestrum({"list"});
    EXPECT_EQ(list.out.find('\n'), list.out.size() - 1) << "an item was listed:\n" << list.out;
    EXPECT_EQ(entries_of(root + "/isos"), std::vector<std::string>{});
    EXPECT_EQ(entries_of(root + "/shards"), std::vector<std::string>{});
  }

  TempDir dir;
  std::string root;
  const std::string body = random_bytes(3 * MIB, 7);
  ScriptedServer server;

 private:
  int _roots = 0;
};

// A 206 must continue the body begun, from the byte asked for to the length
// recorded, and deliver all of it; anything else stores nothing.
TEST_F(ResumeTest, ARangeThatDoesNotContinueTheBodyIsNeverStored) {
  const std::size_t total = body.size();
  const std::string range_rest = "bytes " + std::to_string(MIB) + "-" + std::to_string(total - 1);
  struct Case {
    std::string what;
    std::size_t recorded_length;
    ScriptedServer::Answer answer;
    int status;
    std::string message;        // the last line of the error output, when it fails
    bool partial_kept = false;  // kept for a later resume
  };
  const std::vector<Case> cases = {
      {"an honest range", total,
       [&](const httplib::Request& request, httplib::Response& response) {
         send_range(response, body.substr(first_asked(request)),
                    range_rest + "/" + std::to_string(total));
       },
       0, ""},
      {"a total the body never reaches", 50000000,
       [&](const httplib::Request& request, httplib::Response& response) {
         send_range(response, body.substr(first_asked(request)),
                    "bytes " + std::to_string(MIB) + "-49999999/50000000");
       },
       1, "Download failed: the body ended after 3145728 of 50000000 bytes", true},
      {"a total other than the one recorded", total,
       [&](const httplib::Request& request, httplib::Response& response) {
         send_range(response, body.substr(first_asked(request)),
                    "bytes " + std::to_string(MIB) + "-49999999/50000000");
       },
       1, "Download failed: the server resumed at the wrong place"},
      {"a range from another byte", total,
       [&](const httplib::Request&, httplib::Response& response) {
         send_range(response, body.substr(2 * MIB),
                    "bytes " + std::to_string(2 * MIB) + "-" + std::to_string(total - 1) + "/" +
                        std::to_string(total));
       },
       1, "Download failed: the server resumed at the wrong place"},
      {"a total left unsaid", total,
       [&](const httplib::Request& request, httplib::Response& response) {
         send_range(response, body.substr(first_asked(request)), range_rest + "/*");
       },
       1, "Download failed: the server resumed at the wrong place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = server.url("/" + std::to_string(&c - cases.data()) + "/" + NAME);
    plant_partial(url, body, 2 * MIB, c.recorded_length);
    server.script(c.answer);
    const cli_test::KestrumRun run = kestrum({"download", url});
    ASSERT_EQ(server.asked().size(), 1u);
    // The resume asks again for the last MiB it keeps, only while the file
    // is the one begun.
    EXPECT_EQ(server.asked()[0].range, "bytes=" + std::to_string(MIB) + "-");
    EXPECT_EQ(server.asked()[0].if_range, "\"v1\"");
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(read_file(root + "/isos/" + NAME), body);
      continue;
    }
    EXPECT_TRUE(run.err.ends_with("\nkestrum: " + c.message + "\n")) << run.err;
    EXPECT_EQ(run.err.find("Stored "), std::string::npos) << run.err;
    expect_nothing_stored();
    EXPECT_EQ(entries_of(root + "/tmp").size(), c.partial_kept ? 2u : 0u);
  }
}

// Bytes that differ from the kept ones under the same ETag mean the file
// changed upstream: the download starts over and stores the new file whole.
TEST_F(ResumeTest, AChangedFileUnderTheSameValidatorIsFetchedAgainFromTheStart) {
  const std::string changed = random_bytes(body.size(), 8);
  const std::string url = server.url("/" + NAME);
  plant_partial(url, body, 2 * MIB, body.size());
  server.script([&](const httplib::Request& request, httplib::Response& response) {
    const std::size_t first = first_asked(request);
    if (request.has_header("Range")) {
      send_range(response, changed.substr(first),
                 "bytes " + std::to_string(first) + "-" + std::to_string(changed.size() - 1) + "/" +
                     std::to_string(changed.size()));
    } else {
      send_whole(response, changed, {{"ETag", "\"v1\""}});
    }
  });
  const cli_test::KestrumRun run = kestrum({"download", url});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("The server's file changed since the download began; downloading again "
                         "from the start\n"),
            std::string::npos)
      << run.err;
  const std::vector<Asked> asked = server.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].range, "bytes=" + std::to_string(MIB) + "-");
  EXPECT_EQ(asked[1].range, "");
  EXPECT_EQ(read_file(root + "/isos/" + NAME), changed);
  EXPECT_EQ(kestrum({"show", "1"}).out.find(sha256_of(body)), std::string::npos);
  EXPECT_NE(kestrum({"show", "1"}).out.find(sha256_of(changed)), std::string::npos);
}

// If-Range carries only a strong ETag or a Last-Modified date: a weak ETag
// cannot vouch that a range continues the same bytes.
TEST_F(ResumeTest, OnlyAStrongValidatorIsSentBack) {
  const std::string modified = "Wed, 01 Jan 2025 00:00:00 GMT";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string if_range;  // "" when the second run cannot resume
  };
  const std::vector<Case> cases = {
      {"a strong ETag", {{"ETag", "\"s1\""}, {"Last-Modified", modified}}, "\"s1\""},
      {"a weak ETag and a date", {{"ETag", "W/\"w1\""}, {"Last-Modified", modified}}, modified},
      {"a weak ETag alone", {{"ETag", "W/\"w1\""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root = dir / ("validators" + std::to_string(&c - cases.data()));
    const std::string url = server.url("/" + std::to_string(&c - cases.data()) + "/" + NAME);
    server.script([&](const httplib::Request&, httplib::Response& response) {
      send_whole(response, body, c.headers, body.size() / 2);
    });
    const cli_test::KestrumRun cut = kestrum({"download", url});
    EXPECT_EQ(cut.status, 1) << cut.err;
    expect_nothing_stored();

    server.script([&](const httplib::Request& request, httplib::Response& response) {
      const std::size_t first = first_asked(request);
      if (first == 0) {
        send_whole(response, body, c.headers);
        return;
      }
      for (const auto& [name, value] : c.headers)
        response.set_header(name, value);
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                               std::to_string(body.size() - 1) + "/" +
                                               std::to_string(body.size()));
      response.set_content(body.substr(first), "application/octet-stream");
    });
    const cli_test::KestrumRun resumed = kestrum({"download", url});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    ASSERT_EQ(server.asked().size(), 1u);
    EXPECT_EQ(server.asked()[0].if_range, c.if_range);
    EXPECT_EQ(server.asked()[0].range.empty(), c.if_range.empty());
    EXPECT_EQ(read_file(root + "/isos/" + NAME), body);
  }
}

// A link put in place of a kept partial body or its record is removed (the
// link, never what it points to), and the download starts afresh.
TEST_F(ResumeTest, ALinkInPlaceOfAPartialIsRemovedAndTheDownloadStartsAfresh) {
  const std::string precious = dir / "precious";
  write_file(precious, "not the archive's\n");
  for (const std::string suffix : {".partial", ".record"}) {
    SCOPED_TRACE(suffix);
    const std::string url = server.url("/" + suffix.substr(1) + "/" + NAME);
    plant_partial(url, body, 2 * MIB, body.size());
    const std::string planted = root + "/tmp/" + partial_download_stem(url) + suffix;
    std::filesystem::remove(planted);
    std::filesystem::create_symlink(precious, planted);
    server.script([&](const httplib::Request&, httplib::Response& response) {
      send_whole(response, body, {{"ETag", "\"v1\""}});
    });
    const cli_test::KestrumRun run = kestrum({"download", url});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(root + "/isos/" + NAME), body);
    EXPECT_EQ(read_file(precious), "not the archive's\n");
    EXPECT_FALSE(std::filesystem::is_symlink(planted));
    EXPECT_EQ(entries_of(root + "/tmp"), std::vector<std::string>{});
    ASSERT_EQ(server.asked().size(), 1u);
    EXPECT_EQ(server.asked()[0].range, "");
  }
}

}  // namespace
}  // namespace kestrum
