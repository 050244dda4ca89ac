#include "engine/origin/sums_search.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "archive/errors.h"
#include "archive/path_text.h"
#include "archive/unicode_text.h"
#include "engine/basics/file_ops.h"
#include "engine/engine_calls.h"
#include "engine/fetching/url_fetcher.h"
#include "engine/fetching/url_name.h"
#include "engine/origin/published_sums.h"

namespace kestrum {
namespace {

// A fresh folder for fetched checksum files, removed with its content.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& parent) {
    std::string pattern = join_path(parent, ".sums-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
      throw_system_error(errno, parent);
    _path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::string file(const std::string& name) const { return join_path(_path, name); }

 private:
  std::string _path;
};

// Reads one candidate: the content, or nullopt when it is not there or
// cannot be read.
using Reader = std::function<std::optional<std::string>(const std::string& location)>;

std::string given_digest(const std::string& text) {
  if (!is_sha256_hex(text))
    throw KestrumError("Not a SHA-256 digest: " + text);
  return ascii_lower(text);
}

// The text in which the image's line is looked for: a clear-signed file's
// signed body only, so that lines added around the signature never count.
// A file whose line for the image is unreadable or contradicted still counts
// as found: the origin check then refuses it rather than passing it over.
std::string lines_of(const std::string& content) {
  return is_clear_signed(content) ? clear_signed_body(content) : content;
}

bool has_line_for(const std::string& content, const std::string& published_name) {
  return mentions_file(lines_of(content), published_name);
}

// Fills in the first detached signature that `read` finds at `location`
// followed by one of SIGNATURE_SUFFIXES.
void add_signature(PublishedSums& sums, const std::function<std::string(std::string_view)>& beside,
                   const Reader& read) {
  if (is_clear_signed(sums.content))
    return;
  for (const std::string_view suffix : SIGNATURE_SUFFIXES) {
    if (auto signature = read(beside(suffix))) {
      sums.signature = std::move(signature);
      sums.signature_suffix = suffix;
      return;
    }
  }
}

std::string fetch_small(const std::string& url, const std::string& target) {
  const ProgressFn limit = [](const Progress& progress) {
    if (progress.done > static_cast<std::int64_t>(MAX_SUMS_BYTES) ||
        progress.total > static_cast<std::int64_t>(MAX_SUMS_BYTES)) {
      throw KestrumError("larger than " + std::to_string(MAX_SUMS_BYTES) + " bytes");
    }
  };
  {
    const FileOps direct;  // a checksum file in a private folder, no part of the archive
    const UniqueFd out = create_file(target, 0600, true, direct);
    fetch_url(url, out.get(), target, FetchControl{limit, {}, {}, {}, {}}, direct);
  }
  return read_small_file(target);
}

std::optional<std::string> read_if_there(const std::string& path) {
  try {
    const auto st = stat_if_exists(path);
    if (!st || !S_ISREG(st->st_mode))
      return std::nullopt;
    return read_small_file(path);
  } catch (const KestrumError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string read_small_file(const std::string& path) {
  // A FIFO or device named with --sums is refused at once, never waited on.
  struct stat st {};
  const FileOps direct;  // a file the user names, or kept evidence, read whole: outside the seam
  UniqueFd file = open_regular_file(path, st, direct);
  std::string content;
  char buffer[65536];
  for (;;) {
    const std::size_t n = read_some(file.get(), buffer, sizeof buffer, path, direct);
    if (n == 0)
      return content;
    content.append(buffer, n);
    if (content.size() > MAX_SUMS_BYTES)
      throw KestrumError(path + " is larger than " + std::to_string(MAX_SUMS_BYTES) + " bytes");
  }
}

OriginClaim find_sums_online(const std::string& url, const SumsChoice& choice,
                             const std::string& scratch) {
  OriginClaim claim;
  claim.published_name = published_name_from_url(url);
  if (choice.sha256) {
    claim.given_sha256 = given_digest(*choice.sha256);
    return claim;
  }
  if (claim.published_name.empty() && !choice.sums)
    return claim;  // a URL naming a folder publishes no file to look up
  const ScratchFolder folder(scratch);
  int fetched = 0;
  const Reader fetch = [&folder, &fetched](const std::string& location) {
    try {
      return std::optional<std::string>(
          fetch_small(location, folder.file(std::to_string(++fetched))));
    } catch (const KestrumError&) {
      return std::optional<std::string>();
    }
  };
  const auto found_at = [&](const std::string& sums_url, std::string content) {
    PublishedSums sums;
    sums.where = redact_url(sums_url);
    sums.file_name = published_name_from_url(sums_url);
    sums.content = std::move(content);
    add_signature(
        sums,
        [&sums_url](std::string_view suffix) {
          return sibling_url(sums_url, raw_last_segment(sums_url) + std::string(suffix));
        },
        fetch);
    return sums;
  };

  if (choice.sums) {
    std::string content;
    try {
      content = fetch_small(*choice.sums, folder.file("named"));
    } catch (const KestrumError& error) {
      throw KestrumError("Cannot fetch " + redact_url(*choice.sums) + ": " + error.what());
    }
    if (!has_line_for(content, claim.published_name)) {
      throw KestrumError("No line for " + claim.published_name + " in " +
                         published_name_from_url(*choice.sums));
    }
    claim.sums = found_at(*choice.sums, std::move(content));
    return claim;
  }
  for (const std::string& name : sums_file_names(raw_last_segment(url))) {
    const std::string sums_url = sibling_url(url, name);
    auto content = fetch(sums_url);
    if (content && has_line_for(*content, claim.published_name)) {
      claim.sums = found_at(sums_url, std::move(*content));
      break;
    }
  }
  return claim;
}

OriginClaim find_sums_locally(const std::string& source_path, const SumsChoice& choice) {
  OriginClaim claim;
  claim.published_name = final_component(source_path);
  if (choice.sha256) {
    claim.given_sha256 = given_digest(*choice.sha256);
    return claim;
  }
  const auto found_at = [](const std::string& path, std::string content) {
    PublishedSums sums;
    sums.where = normalize_path(path);
    sums.file_name = final_component(path);
    sums.content = std::move(content);
    add_signature(
        sums, [&path](std::string_view suffix) { return path + std::string(suffix); },
        read_if_there);
    return sums;
  };

  if (choice.sums) {
    std::string content;
    try {
      content = read_small_file(*choice.sums);
    } catch (const KestrumError& error) {
      throw KestrumError("Cannot read " + normalize_path(*choice.sums) + ": " + error.what());
    }
    if (!has_line_for(content, claim.published_name)) {
      throw KestrumError("No line for " + claim.published_name + " in " +
                         final_component(*choice.sums));
    }
    claim.sums = found_at(*choice.sums, std::move(content));
    return claim;
  }
  const std::string folder = parent_path(source_path);
  for (const std::string& name : sums_file_names(claim.published_name)) {
    const std::string path = join_path(folder, name);
    auto content = read_if_there(path);
    if (content && has_line_for(*content, claim.published_name)) {
      claim.sums = found_at(path, std::move(*content));
      break;
    }
  }
  return claim;
}

}  // namespace kestrum
