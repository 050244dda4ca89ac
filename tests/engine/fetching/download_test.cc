/*
 * Downloads bodies from a loopback HTTP server into an archive in a temporary folder, then checks
 * what the index, the shards folder, tmp and the log messages hold afterwards. The fixture sets up
 * the archive folders, the database and the routes before it starts the server. A test builds an
 * engine with the split threshold and file operations it needs, asks it for a URL, and compares
 * the result with the fixture's body, or the caught error text with the expected one. Some tests
 * skip the engine and call fetch_url on an open file, and a few use raw canned responses or a
 * child process instead of the routes. Handlers run beside the test body, so what they record is
 * kept under a mutex.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/errors.h"
#include "archive/layout.h"
#include "archive/path_text.h"
#include "archive/sha256.h"
#include "engine/engine_records.h"
#include "engine/fetching/url_fetcher.h"
#include "engine/kestrum_archive.h"
#include "index/kestrum_db.h"

#include "tests/engine/child_report.h"
#include "tests/engine/faulty_file_ops.h"
#include "tests/engine/small_file_system.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scripted_server.h"
#include "tests/support/shared_helpers.h"
#include "tests/support/temp_files.h"

namespace kestrum {
namespace {

using quillfen_test::OneShotServer;
using quillfen_test::read_file;
using quillfen_test::TempDir;
using quillfen_test::write_file;

// access() follows symbolic links, so a link whose destination is missing counts as not existing.
bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

using quillfen_test::listing;
using quillfen_test::sha256_of;

// Bytes that no off-by-one or reordering can leave unchanged.
std::string make_body(std::size_t size) {
  // The fixed seed gives the same bytes on every run, so a failing comparison can be repeated.
  std::mt19937 random(20240501);
  std::string body(size, '\0');
  for (char& c : body) {
    c = static_cast<char>(random() & 0xff);
  }
  return body;
}

// Fetches `url` into the file `target`, created when missing.
FileDigest fetch_into(const std::string& url, const std::string& target,
                      const ProgressFn& progress = {}) {
  // There is no O_TRUNC here: an existing target keeps its old bytes until fetch_url deals with
  // them, which is what the tests with a prefilled target depend on.
  const UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!out)
    throw_system_error(errno, target);
  return fetch_url(url, out.get(), target, FetchControl{progress, {}, {}, {}, {}}, FileOps());
}

// Runs `operation` and returns the text of the KestrumError it throws. If nothing is thrown, it
// records a test failure and returns an empty string, so the caller's next comparisons still run.
// Exceptions of other types are not caught here and go on to the test framework.
template <typename Operation>
std::string failure_of(Operation&& operation) {
  try {
    operation();
  } catch (const KestrumError& error) {
    return error.what();
  }
  ADD_FAILURE() << "the operation did not fail";
  return {};
}

// A listening socket that nobody accepts on: it tells whether a client
// connected, without answering.
class ConnectionProbe {
 public:
  int port() const { return _socket.port(); }
  bool was_contacted() const {
    // The zero timeout makes this a check of the present moment, not a wait. A connection the
    // kernel has completed makes a listening socket readable, and since nothing here accepts it,
    // one contact keeps showing in later calls.
    pollfd waiting{_socket.fd(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
  }

 private:
  quillfen_test::LoopbackSocket _socket;
};

// Gives each test its own folder, archive, index and server, so no test sees the items or
// leftovers of another. Tests read the index through the same `_db` that the engines write to.
class DownloadTest : public ::testing::Test {
 protected:
  // The body is 3 * 1048576 + 17 = 3145745 bytes: cut into parts of 1 MB it gives three full ones
  // and a last one of 17 bytes, so a short final part is covered too.
  DownloadTest() : _body(make_body(3 * 1048576 + 17)) {
    _paths = std::make_shared<const KestrumPaths>(_dir / "archive");
    _paths->ensure();
    _db = std::make_shared<const KestrumDB>(_paths->db);
    _secret = _dir / "secret.iso";
    write_file(_secret, "bytes that must stay where they are");
    // Routes are added before the server starts, so no request can meet a half-filled route table.
    add_routes();
    _server.start();
  }

  void add_routes() {
    // The response claims to be gzip, but its bytes are the plain random body. A client that tried
    // to decode it could not give back `_body`, so the stored file shows whether the bytes were
    // left alone.
    _server.Get("/gz.iso", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(_mutex);
        _accept_encoding = req.get_header_value("Accept-Encoding");
      }
      res.set_header("Content-Encoding", "gzip");
      res.set_content(_body, "application/octet-stream");
    });
    // The media type has mixed case and a charset parameter, so a plain comparison with
    // "text/html" would not recognise this page.
    _server.Get("/page.iso", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><body>Not found</body></html>\n", "Text/HTML; charset=utf-8");
    });
    // With no body to look at, only the Content-Type header can tell that this is a web page.
    _server.Get("/empty-page.iso", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "text/html");
    });
    // An image that never ends.
    _server.Get("/endless.iso", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         static const std::string block(65536, 'e');
                                         // sink.done() is never called, so the response goes on
                                         // until a write fails, as it does once the client has
                                         // closed the connection; returning that result ends the
                                         // handler.
                                         return sink.write(block.data(), block.size());
                                       });
    });
    _server.Get("/pub/small.iso", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(_body, "application/octet-stream");
    });
    _server.Get("/empty.iso", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    // No Content-Length: the body comes in chunks of unknown total.
    _server.Get("/stream.iso", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
            // Sends one block per call, and ends the body on the call whose offset has reached its
            // size. For 3145745 bytes that is 48 blocks of 65536 (3145728 bytes), one of 17, then
            // a call that only says done.
            if (offset < _body.size()) {
              const std::size_t n = std::min<std::size_t>(65536, _body.size() - offset);
              sink.write(_body.data() + offset, n);
            } else {
              sink.done();
            }
            return true;
          });
    });
    // The first of two hops, which end at a path whose last segment differs from this one, so a
    // name taken from the final URL would show.
    _server.Get("/hop/a.iso", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hop/b", 302);
    });
    _server.Get("/hop/b", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/pub/small.iso", 302);
    });
    _server.Get("/loop.iso", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/loop.iso", 302);
    });
    _server.Get("/missing.iso", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    _server.Get("/broken.iso", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("server trouble", "text/plain");
    });
    _server.Get("/to-file.iso", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file://" + _secret, 302);
    });
    _server.Get("/private/x.iso", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string authorization = req.get_header_value("Authorization");
      {
        // Recorded before the check below, so a refused request leaves its values here too.
        std::lock_guard<std::mutex> lock(_mutex);
        _authorization = authorization;
        _token = req.get_param_value("token");
      }
      if (authorization != "Basic dXNlcjpzZWNyZXQ=") {  // user:secret
        res.status = 401;
        return;
      }
      res.set_content(_body, "application/octet-stream");
    });
  }

  // Makes a new engine over the fixture's one archive and index, so items stored by one engine can
  // be read after it is gone. Every engine made in a test appends to the same `_messages`, which
  // therefore keeps growing until a test clears it. The smallest split size is set to 1 because
  // the split tests ask for parts of 1 MB.
  KestrumArchive engine(std::int64_t split_threshold = FAT32_LIMIT,
                        std::shared_ptr<const FileOps> file_ops = nullptr) {
    return KestrumArchive(
        _paths, _db, [this](const std::string& message) { _messages.push_back(message); },
        EngineOptions{.split_threshold = split_threshold,
                      .file_ops = std::move(file_ops),
                      .smallest_split_mb = 1});
  }

  std::string url(const std::string& path) const { return _server.url(path); }

  std::string tmp(const std::string& name) const { return join_path(_paths->tmp, name); }

  // Takes the lock because the handler for /private/x.iso writes the value from the server's side;
  // returning a copy lets the caller use it after the lock is released.
  std::string seen_authorization() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _authorization;
  }

  // Declared first and so destroyed last, after the index and the server whose files and handlers
  // refer to paths inside it.
  TempDir _dir;
  // Handlers read this without the mutex, which is sound because it is const and set before the
  // server starts.
  const std::string _body;
  std::shared_ptr<const KestrumPaths> _paths;
  std::shared_ptr<const KestrumDB> _db;
  // A file outside the archive. Tests aim file URLs, a redirect and a symbolic link at it, and
  // some then check that its content is unchanged.
  std::string _secret;
  std::vector<std::string> _messages;
  // Guards `_authorization`, `_token` and `_accept_encoding`, which handlers write while the test
  // may be reading. `_messages` is not covered by it.
  std::mutex _mutex;
  std::string _authorization;
  std::string _token;
  std::string _accept_encoding;
  // Last, so that it stops before what its handlers use goes.
  quillfen_test::LoopbackServer _server;
};

TEST_F(DownloadTest, StoresTheBodyWholeAndLeavesNothingInTmp) {
  // The query has to survive in source_url but must not become part of the item's name.
  const std::string source = url("/pub/small.iso?mirror=2");
  const std::int64_t id = engine().download_and_ingest(source);

  const std::optional<ItemRow> item = _db->get_item(id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "small.iso");
  EXPECT_EQ(item->source_url, source);
  EXPECT_EQ(item->original_path, tmp("small.iso"));
  EXPECT_EQ(item->storage_mode, "direct");
  EXPECT_EQ(item->file_size, static_cast<std::int64_t>(_body.size()));
  EXPECT_EQ(item->sha256, sha256_of(_body));
  EXPECT_EQ(read_file(item->stored_path), _body);
  EXPECT_TRUE(listing(_paths->tmp).empty());
  ASSERT_FALSE(_messages.empty());
  EXPECT_EQ(_messages.front(), "Downloading " + source);
  EXPECT_EQ(_messages.back(), "Stored small.iso as direct");
}

TEST_F(DownloadTest, SplitsADownloadAboveTheThreshold) {
  constexpr std::int64_t MB = 1048576;
  // The threshold of 1048576 bytes is below the body's 3145745, so this download has to be stored
  // as parts.
  const KestrumArchive small_limit = engine(MB);
  const std::int64_t id = small_limit.download_and_ingest(url("/pub/small.iso"), 1);

  const std::optional<ItemRow> item = _db->get_item(id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->storage_mode, "split");
  EXPECT_EQ(item->split_size_mb, 1);
  EXPECT_EQ(item->part_count, 4);
  EXPECT_EQ(item->sha256, sha256_of(_body));
  std::string joined;
  std::vector<std::int64_t> sizes;
  for (const PartRow& part : _db->get_parts(id)) {
    joined += read_file(part.part_path);
    sizes.push_back(part.part_size);
  }
  // Three parts of 1048576 bytes and the 17 left over make up the 3145745 bytes of the body;
  // joining them in the order get_parts returns must give the body back.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{MB, MB, MB, 17}));
  EXPECT_EQ(joined, _body);
  EXPECT_TRUE(listing(_paths->tmp).empty());
  EXPECT_TRUE(small_limit.verify_item(id).match);
}

// A body announced above the threshold is cut into parts as it arrives: the
// same parts and manifest as a split ingest of the same file, and the body is
// never kept (nor flushed) in tmp on the way.
TEST_F(DownloadTest, ASplitDownloadStoresWhatASplitIngestOfTheSameFileStores) {
  constexpr std::int64_t MB = 1048576;
  auto no_flush_in_tmp = std::make_shared<engine_test::FaultyFileOps>();
  // An fsync on a descriptor whose path lies in tmp now returns EIO, so a download that staged its
  // body there and flushed it would run into an error instead of passing unnoticed.
  no_flush_in_tmp->failing_sync = _paths->tmp;
  const std::int64_t downloaded =
      engine(MB, no_flush_in_tmp).download_and_ingest(url("/pub/small.iso"), 1);
  // Checked before the ingest below, which uses the same message list and may add to it.
  EXPECT_EQ(_messages.back(), "Stored small.iso as split");
  // The copy has the same file name as the URL's last segment, because part names and manifests of
  // the two items are compared.
  const std::string copy = _dir / "small.iso";
  write_file(copy, _body);
  const std::int64_t ingested = engine(MB).ingest_file(copy, std::nullopt, 1);

  // The two items are stored at different moments, so the `created=` line is removed before the
  // manifests are compared; everything else in them must be equal.
  const auto manifest_without_date = [](const std::string& path) {
    return std::regex_replace(read_file(path), std::regex("created=[^\n]*\n"), "");
  };
  const std::optional<ItemRow> a = _db->get_item(downloaded);
  const std::optional<ItemRow> b = _db->get_item(ingested);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->storage_mode, "split");
  EXPECT_EQ(a->sha256, b->sha256);
  EXPECT_EQ(a->part_count, b->part_count);
  EXPECT_EQ(manifest_without_date(a->stored_path), manifest_without_date(b->stored_path));
  const std::vector<PartRow> parts_a = _db->get_parts(downloaded);
  const std::vector<PartRow> parts_b = _db->get_parts(ingested);
  // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
  ASSERT_EQ(parts_a.size(), parts_b.size());
  for (std::size_t i = 0; i < parts_a.size(); ++i) {
    EXPECT_EQ(parts_a[i].part_name, parts_b[i].part_name);
    EXPECT_EQ(parts_a[i].part_size, parts_b[i].part_size);
    EXPECT_EQ(read_file(parts_a[i].part_path), read_file(parts_b[i].part_path)) << i;
  }
  EXPECT_TRUE(listing(_paths->tmp).empty());
}

TEST_F(DownloadTest, FollowsARedirectChainAndKeepsTheFirstUrlsName) {
  const std::string source = url("/hop/a.iso");
  const std::int64_t id = engine().download_and_ingest(source);

  const std::optional<ItemRow> item = _db->get_item(id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name, "a.iso");
  EXPECT_EQ(item->source_url, source);
  EXPECT_EQ(read_file(item->stored_path), _body);
  EXPECT_TRUE(listing(_paths->tmp).empty());
}

TEST_F(DownloadTest, ServerRefusalsFailAndCreateNoItem) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/missing.iso", "Download failed: HTTP 404"},
      {"/broken.iso", "Download failed: HTTP 500"},
      {"/private/x.iso", "Download failed: HTTP 401"},
  };
  for (const Case& c : cases) {
    // Messages pile up over all engines of a test, so without this the exact comparison below
    // would also see those of the earlier cases.
    _messages.clear();
    const std::string source = url(c.path);
    EXPECT_EQ(failure_of([&] { engine().download_and_ingest(source); }), c.message) << c.path;
    EXPECT_EQ(_messages, std::vector<std::string>{"Downloading " + source});
    // The error page is not saved as the image.
    EXPECT_TRUE(listing(_paths->tmp).empty()) << c.path;
  }
  EXPECT_TRUE(_db->list_items().empty());
}

// The route redirects to itself, so only a limit on the number of redirects can end this request,
// and the message has to mention that limit.
TEST_F(DownloadTest, EndlessRedirectsStopAfterTen) {
  const std::string message = failure_of([&] { engine().download_and_ingest(url("/loop.iso")); });
  EXPECT_TRUE(message.starts_with("Download failed: ")) << message;
  EXPECT_NE(message.find("10"), std::string::npos) << message;
  EXPECT_TRUE(_db->list_items().empty());
}

TEST_F(DownloadTest, ABodyShorterThanAnnouncedFails) {
  // Stored whole, and announced above the threshold so that it is cut into
  // parts as it arrives: both fail alike and leave nothing behind.
  for (const std::int64_t threshold : {FAT32_LIMIT, std::int64_t{100}}) {
    SCOPED_TRACE(threshold);
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
                         std::string(10, 'z'));
    const std::string message =
        failure_of([&] { engine(threshold).download_and_ingest(server.url("/cut.iso")); });
    EXPECT_TRUE(message.starts_with("Download failed: ")) << message;
    // The header announces 1000 bytes and 10 arrive, so 1000 - 10 = 990 are missing.
    EXPECT_NE(message.find("990 bytes remaining"), std::string::npos) << message;
    EXPECT_TRUE(_db->list_items().empty());
    // What arrived is not left in tmp, nor a container in shards.
    EXPECT_TRUE(listing(_paths->tmp).empty());
    EXPECT_TRUE(listing(_paths->shards).empty());
  }
}

TEST_F(DownloadTest, AHostThatRefusesConnectionsFails) {
  // The port is free again, and nobody listens.
  const int port = quillfen_test::LoopbackSocket().port();
  const std::string source = "http://127.0.0.1:" + std::to_string(port) + "/x.iso";
  const std::string message = failure_of([&] { engine().download_and_ingest(source); });
  EXPECT_TRUE(message.starts_with("Download failed: ")) << message;
  EXPECT_NE(message.find("connect"), std::string::npos) << message;
  EXPECT_TRUE(_db->list_items().empty());
  EXPECT_FALSE(exists(tmp("x.iso")));
}

TEST_F(DownloadTest, OtherSchemesAreRefusedBeforeAnyRequest) {
  // The network URLs below point at this port, so a connection attempt made before the scheme is
  // refused would be noticed.
  ConnectionProbe probe;
  const std::string host = "127.0.0.1:" + std::to_string(probe.port());
  struct Case {
    std::string url;
    std::string scheme;
  };
  const std::vector<Case> cases = {
      {"file://" + _secret, "file"},
      {"FILE://" + _secret, "file"},
      {"file:" + _secret, "file"},
      {"gopher://" + host + "/x.iso", "gopher"},
      {"dict://" + host + "/x.iso", "dict"},
      {"scp://" + host + "/x.iso", "scp"},
      {"ftps://" + host + "/x.iso", "ftps"},
      {"telnet://" + host + "/x.iso", "telnet"},
      {"localhost:" + std::to_string(probe.port()) + "/x.iso", "localhost"},
      {host + "/x.iso", "(none)"},
      {"//" + host + "/x.iso", "(none)"},
  };
  const std::string secret_before = read_file(_secret);
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { engine().download_and_ingest(c.url); }),
              "Unsupported URL scheme: " + c.scheme)
        << c.url;
    // The probe never accepts, so a contact made by one case would also show in the cases after
    // it; the first label reported is the one to look at.
    EXPECT_FALSE(probe.was_contacted()) << c.url;
    EXPECT_TRUE(listing(_paths->tmp).empty()) << c.url;
  }
  EXPECT_EQ(read_file(_secret), secret_before);
  EXPECT_TRUE(_db->list_items().empty());
}

TEST_F(DownloadTest, ARedirectToAFileUrlIsRefused) {
  const std::string message =
      failure_of([&] { engine().download_and_ingest(url("/to-file.iso")); });
  EXPECT_TRUE(message.starts_with("Download failed: ")) << message;
  EXPECT_NE(message.find("file"), std::string::npos) << message;
  EXPECT_FALSE(exists(tmp("to-file.iso")));
  EXPECT_TRUE(_db->list_items().empty());
}

// The server must receive the real password and token, while the item and the messages show them
// as `***`. The query holds the key in two spellings, `Token` and `token`, and both values have to
// be masked.
TEST_F(DownloadTest, APasswordReachesTheServerButNotTheLogOrTheIndex) {
  const std::string host = "127.0.0.1:" + std::to_string(_server.port());
  const std::string full =
      "http://user:secret@" + host + "/private/x.iso?Token=secret2&token=secret3";
  const std::string shown = "http://user:***@" + host + "/private/x.iso?Token=***&token=***";
  const std::int64_t id = engine().download_and_ingest(full);

  EXPECT_EQ(seen_authorization(), "Basic dXNlcjpzZWNyZXQ=");
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Parameter names are matched with their case, so the handler's lookup of `token` finds
    // secret3 and not the secret2 given under `Token`.
    EXPECT_EQ(_token, "secret3");
  }
  const std::optional<ItemRow> item = _db->get_item(id);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->source_url, shown);
  EXPECT_EQ(read_file(item->stored_path), _body);
  ASSERT_FALSE(_messages.empty());
  EXPECT_EQ(_messages.front(), "Downloading " + shown);
  for (const std::string& message : _messages) {
    // The password and both token values all contain "secret", so one search covers the three.
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
  // Searches the raw bytes of the database file, so the password would be found in whatever table
  // or column it had been written to.
  EXPECT_EQ(read_file(_paths->db).find(":secret@"), std::string::npos);
}

TEST_F(DownloadTest, LinksStandingAtTheTargetAreNeverWrittenThrough) {
  const std::string before = read_file(_secret);
  const std::string linked = _dir / "linked.iso";
  write_file(linked, "a file of the user");
  // Three kinds of link stand under the names the downloads would use in tmp: one to an existing
  // file, one to a missing file that writing through it would create, and a hard link, which
  // shares its inode with the user's file.
  ASSERT_EQ(::symlink(_secret.c_str(), tmp("small.iso").c_str()), 0);
  ASSERT_EQ(::symlink((_dir / "new-file").c_str(), tmp("empty.iso").c_str()), 0);
  ASSERT_EQ(::link(linked.c_str(), tmp("stream.iso").c_str()), 0);

  const std::int64_t a = engine().download_and_ingest(url("/pub/small.iso"));
  const std::int64_t b = engine().download_and_ingest(url("/empty.iso"));
  const std::int64_t c = engine().download_and_ingest(url("/stream.iso"));

  EXPECT_EQ(read_file(_secret), before);
  EXPECT_FALSE(exists(_dir / "new-file"));
  EXPECT_EQ(read_file(linked), "a file of the user");
  struct stat user {};
  struct stat stored {};
  ASSERT_EQ(::stat(linked.c_str(), &user), 0);
  ASSERT_EQ(::stat(_db->get_item(c)->stored_path.c_str(), &stored), 0);
  // An equal inode number would mean that the user's own file had become the stored one, which
  // comparing contents at one moment might not reveal.
  EXPECT_NE(user.st_ino, stored.st_ino);
  EXPECT_EQ(user.st_nlink, 2u);  // itself and the link in tmp, nothing more
  EXPECT_EQ(read_file(_db->get_item(a)->stored_path), _body);
  EXPECT_EQ(read_file(_db->get_item(b)->stored_path), "");
  EXPECT_EQ(read_file(_db->get_item(c)->stored_path), _body);
}

TEST_F(DownloadTest, AsksForTheIdentityEncodingAndStoresTheBodyAsSent) {
  const std::int64_t id = engine().download_and_ingest(url("/gz.iso"));
  {
    std::lock_guard<std::mutex> lock(_mutex);
    EXPECT_EQ(_accept_encoding, "identity");
  }
  EXPECT_EQ(read_file(_db->get_item(id)->stored_path), _body);
}

TEST_F(DownloadTest, RefusedResponsesFailAndLeaveNothingInTmp) {
  struct Case {
    std::string label;
    std::string url;
    std::string message;
  };
  // Twelve bytes follow, enough to satisfy either announced length, so this failure can only come
  // from the headers disagreeing and not from a short body.
  OneShotServer conflicting(
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 12\r\n"
      "Connection: close\r\n\r\n0123456789ab");
  const std::string page = url("/page.iso?key=hidden");
  const std::vector<Case> cases = {
      // The URL in the message shows no secret.
      {"a web page", page,
       "The server sent a web page, not a disc image: " + url("/page.iso?key=***")},
      {"an empty web page", url("/empty-page.iso"),
       "The server sent a web page, not a disc image: " + url("/empty-page.iso")},
      {"conflicting lengths", conflicting.url("/two.iso"),
       "Download failed: conflicting Content-Length headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string message = failure_of([&] { engine().download_and_ingest(c.url); });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(message.find("hidden"), std::string::npos) << message;
    EXPECT_TRUE(listing(_paths->tmp).empty());
  }
  EXPECT_TRUE(_db->list_items().empty());
}

TEST_F(DownloadTest, FetchReplacesTheTargetAndReportsProgress) {
  const std::string target = tmp("small.iso");
  // If the new body were only written over the start, 5000 bytes of 'o' would remain at the end
  // and both the size and the content would differ.
  write_file(target, std::string(_body.size() + 5000, 'o'));  // longer than the new body
  std::vector<Progress> reports;
  const FileDigest digest =
      fetch_into(url("/pub/small.iso"), target, [&](const Progress& p) { reports.push_back(p); });

  EXPECT_EQ(digest.size, static_cast<std::int64_t>(_body.size()));
  EXPECT_EQ(digest.sha256, sha256_of(_body));
  EXPECT_EQ(read_file(target), _body);
  ASSERT_FALSE(reports.empty());
  // `done` may repeat but must not go back, and the last report has to reach the full size.
  std::int64_t last = 0;
  for (const Progress& p : reports) {
    EXPECT_EQ(p.phase, Phase::downloading);
    EXPECT_EQ(p.total, static_cast<std::int64_t>(_body.size()));
    EXPECT_GE(p.done, last);
    last = p.done;
  }
  EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(_body.size()));
}

TEST_F(DownloadTest, FetchOfAnUnannouncedLengthReportsAnUnknownTotal) {
  const std::string target = tmp("stream.iso");
  std::vector<Progress> reports;
  const FileDigest digest =
      fetch_into(url("/stream.iso"), target, [&](const Progress& p) { reports.push_back(p); });

  EXPECT_EQ(digest.sha256, sha256_of(_body));
  EXPECT_EQ(read_file(target), _body);
  ASSERT_FALSE(reports.empty());
  for (const Progress& p : reports) {
    // Without a Content-Length the total is reported as -1, while `done` still counts up to the
    // real size.
    EXPECT_EQ(p.total, -1);
  }
  EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(_body.size()));
}

TEST_F(DownloadTest, FetchOfAnEmptyBodyLeavesAnEmptyTarget) {
  const std::string target = tmp("empty.iso");
  // No body byte arrives to overwrite this text, so the target must be emptied even when nothing
  // is written to it.
  write_file(target, "an earlier, failed attempt");
  const FileDigest digest = fetch_into(url("/empty.iso"), target);

  EXPECT_EQ(digest.size, 0);
  EXPECT_EQ(digest.sha256, sha256_of(""));
  EXPECT_TRUE(exists(target));
  EXPECT_EQ(read_file(target), "");
}

TEST_F(DownloadTest, WriteFailuresNameTheTarget) {
  // Every write to /dev/full fails.
  EXPECT_EQ(failure_of([&] { fetch_into(url("/stream.iso"), "/dev/full"); }),
            system_message(ENOSPC, "/dev/full"));
  // The staging file cannot be made in a missing tmp folder; the message
  // names the target as the user knows it.
  std::filesystem::remove_all(_paths->tmp);
  EXPECT_EQ(failure_of([&] { engine().download_and_ingest(url("/pub/small.iso")); }),
            system_message(ENOENT, tmp("small.iso")));
  EXPECT_TRUE(_db->list_items().empty());
}

TEST_F(DownloadTest, AnEndlessBodyStopsAtTheFreeSpaceAndIsRemoved) {
  // On a small file system of its own, in a program of its own: this process
  // runs the server's thread.
  const std::string root = _dir / "small";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  engine_test::ChildRun child(
      {"download-on-small-disk", root, url("/endless.iso"), std::to_string(8 * 1048576)});
  // The child downloads from this process's server, so the fixture has to stay alive until the
  // report is in.
  const std::string report = child.finish(std::chrono::seconds(60));
  // Where the small file system cannot be mounted the test is skipped; the next test covers the
  // same limit with a reported figure and needs no mount.
  if (report == engine_test::NO_MOUNT)
    GTEST_SKIP() << report;
  EXPECT_TRUE(std::regex_match(
      report, std::regex("Not enough free space in " + root + "/tmp: .* needed, .* available")))
      << report;
}

TEST_F(DownloadTest, AnEndlessBodyStopsAtTheReportedFreeSpaceAndIsRemoved) {
  auto ops = std::make_shared<engine_test::FaultyFileOps>();
  // statvfs goes on reporting this figure however much has been written. With fragments of 4096
  // bytes it becomes 2097152 / 4096 = 512 blocks, shown as 2.00 MB in the message, and the amount
  // needed must lie between that and 3 MB.
  ops->free_bytes = 2 * 1048576;
  const std::string message =
      failure_of([&] { engine(FAT32_LIMIT, ops).download_and_ingest(url("/endless.iso")); });
  EXPECT_TRUE(std::regex_match(message, std::regex("Not enough free space in " + _paths->tmp +
                                                   ": 2\\.\\d\\d MB needed, 2\\.00 MB available")))
      << message;
  EXPECT_EQ(listing(_paths->tmp), std::set<std::string>{});
  EXPECT_TRUE(_db->list_items().empty());
}

TEST_F(DownloadTest, AnAnnouncedLengthBeyondTheFreeSpaceFailsBeforeWriting) {
  // 2^62 bytes: more than any test machine holds.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n" +
                       std::string(4096, 'z'));
  // The length still fits a signed 64-bit integer. Only 4096 bytes of it are sent, so an engine
  // that read on to the end would complain of missing bytes; the message about free space shows
  // that the announced length was checked first.
  const std::string message =
      failure_of([&] { engine().download_and_ingest(server.url("/huge.iso")); });
  EXPECT_TRUE(message.starts_with("Not enough free space in " + _paths->tmp + ": ")) << message;
  EXPECT_NE(message.find(" needed, "), std::string::npos) << message;
  EXPECT_FALSE(exists(tmp("huge.iso")));
  EXPECT_TRUE(_db->list_items().empty());
}

}  // namespace
}  // namespace kestrum
