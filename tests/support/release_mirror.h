#pragma once

// A publisher's mirror for tests: folders of files served from memory the way
// the common web servers serve them. A folder answers with an index page
// (a parent link, sorting links, one link per entry); every answer carries
// an ETag and a Last-Modified date and is 304 when the request's
// If-None-Match or If-Modified-Since names them; Range and If-Range are
// honoured. Each request is logged with its answer's status.

#include <httplib.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace quillfen_test {

class ReleaseMirror {
 public:
  struct Request {
    std::string path;
    std::string if_none_match;
    std::string if_modified_since;
    std::string range;
    int status = 0;
  };

  ReleaseMirror() {
    _server.Get(R"([\s\S]*)", [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    });
    _server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
      const std::lock_guard lock(_mutex);
      _log.push_back(Request{request.path, request.get_header_value("If-None-Match"),
                             request.get_header_value("If-Modified-Since"),
                             request.get_header_value("Range"), response.status});
    });
    _server.start();
  }

  // Puts a file at `path` ("/pub/12.9.0/SHA256SUMS"), replacing one there;
  // it gets a new ETag and a later Last-Modified date.
  void put(const std::string& path, const std::string& content) {
    const std::lock_guard lock(_mutex);
    _files[path] = File{content, ++_generation};
  }

  // Removes every file whose path starts with `prefix`.
  void remove(const std::string& prefix) {
    const std::lock_guard lock(_mutex);
    std::erase_if(_files, [&](const auto& file) { return file.first.starts_with(prefix); });
    ++_generation;
  }

  // Raw HTML put into the index page of `folder` ("/pub/") after its entries.
  void add_to_index(const std::string& folder, const std::string& html) {
    const std::lock_guard lock(_mutex);
    _extra[folder] += html;
    ++_generation;
  }

  // The next answer for `path` breaks off after `bytes` bytes of its body.
  void cut_next(const std::string& path, std::size_t bytes) {
    const std::lock_guard lock(_mutex);
    _cuts[path] = bytes;
  }

  std::vector<Request> requests() const {
    const std::lock_guard lock(_mutex);
    return _log;
  }
  void clear_log() {
    const std::lock_guard lock(_mutex);
    _log.clear();
  }

  std::string url(const std::string& path) const { return _server.url(path); }

 private:
  struct File {
    std::string content;
    int generation = 0;
  };

  // A date that grows with `generation`, in the form HTTP uses.
  static std::string http_date(int generation) {
    const time_t at = 1700000000 + static_cast<time_t>(generation) * 60;
    tm parts{};
    gmtime_r(&at, &parts);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
  }

  // The index page of `folder`, as Apache writes one, and the newest
  // generation among its entries; empty when no file lies below it.
  std::string index_page(const std::string& folder, int& generation) const {
    std::set<std::string> entries;
    generation = 0;
    for (const auto& [path, file] : _files) {
      if (!path.starts_with(folder) || path.size() == folder.size())
        continue;
      const std::string rest = path.substr(folder.size());
      const std::size_t slash = rest.find('/');
      entries.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
      generation = std::max(generation, file.generation);
    }
    if (entries.empty())
      return {};
    std::string parent = folder.substr(0, folder.rfind('/', folder.size() - 2) + 1);
    std::string page =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<html>\n<head>"
        "<title>Index of " +
        folder + "</title></head>\n<body>\n<h1>Index of " + folder +
        "</h1>\n<table>\n<tr><th><a href=\"?C=N;O=D\">Name</a></th>"
        "<th><a href=\"?C=M;O=A\">Last modified</a></th></tr>\n"
        "<tr><td><a href=\"" +
        parent + "\">Parent Directory</a></td></tr>\n";
    for (const std::string& entry : entries)
      page += "<tr><td><a href=\"" + entry + "\">" + entry + "</a></td></tr>\n";
    if (const auto extra = _extra.find(folder); extra != _extra.end())
      page += extra->second;
    return page + "</table>\n</body></html>\n";
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    std::string body;
    int generation = 0;
    std::string type = "application/octet-stream";
    std::size_t cut = 0;
    {
      const std::lock_guard lock(_mutex);
      if (const auto file = _files.find(request.path); file != _files.end()) {
        body = file->second.content;
        generation = file->second.generation;
        if (!request.path.ends_with(".iso"))
          type = "text/plain";
      } else if (request.path.ends_with("/")) {
        body = index_page(request.path, generation);
        type = "text/html";
        if (body.empty()) {
          response.status = 404;
          return;
        }
      } else {
        response.status = 404;
        return;
      }
      if (const auto at = _cuts.find(request.path); at != _cuts.end()) {
        cut = at->second;
        _cuts.erase(at);
      }
    }
    const std::string etag = "\"" + std::to_string(std::hash<std::string>{}(body)) + "-" +
                             std::to_string(generation) + "\"";
    const std::string modified = http_date(generation);
    response.set_header("ETag", etag);
    response.set_header("Last-Modified", modified);
    const std::string none_match = request.get_header_value("If-None-Match");
    if ((!none_match.empty() && none_match == etag) ||
        (none_match.empty() && request.get_header_value("If-Modified-Since") == modified)) {
      response.status = 304;
      return;
    }
    if (request.has_header("If-Range") && request.get_header_value("If-Range") != etag)
      const_cast<httplib::Request&>(request).ranges.clear();
    if (cut == 0) {
      response.set_content(body, type);
      return;
    }
    // Sends the first `cut` bytes, then drops the connection.
    response.set_content_provider(
        body.size(), type,
        [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= cut)
            return false;
          return sink.write(body.data() + offset, std::min(length, cut - offset));
        });
  }

  mutable std::mutex _mutex;
  std::map<std::string, File> _files;
  std::map<std::string, std::string> _extra;
  std::map<std::string, std::size_t> _cuts;
  std::vector<Request> _log;
  int _generation = 0;
  // Last, so that it stops before what its handlers use goes.
  LoopbackServer _server;
};

}  // namespace quillfen_test
