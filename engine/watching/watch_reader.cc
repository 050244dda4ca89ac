#include "engine/watching/watch_reader.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "archive/errors.h"
#include "engine/fetching/page_fetch.h"
#include "engine/fetching/url_name.h"
#include "engine/media/media_text.h"
#include "engine/origin/provenance.h"
#include "engine/origin/published_sums.h"
#include "engine/watching/listed_images.h"

namespace kestrum {
namespace {

// The common names of a release folder's checksum file, in the order tried.
const std::vector<std::string>& folder_sums_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = sums_file_names("");
    all.pop_back();  // the per-image form, tried apart
    return all;
  }();
  return names;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return lines;
}

// Fetches pages with the validators of their last answers, and collects the
// answers used.
class PageReader {
 public:
  PageReader(const std::vector<WatchPage>& known, const std::stop_token& stop) : _stop(stop) {
    for (const WatchPage& page : known)
      _known.emplace(page.url, page);
  }

  bool knows(const std::string& url) const { return _known.contains(url); }

  // Whether the server said that the page at `url` has not changed since
  // it was read last.
  bool unchanged(const std::string& url) const { return _unchanged.contains(url); }

  // The content at `url`, or nullopt when the server does not have it.
  std::optional<std::string> file(const std::string& url) {
    return read(url, [](std::string body) { return body; });
  }

  // The entries of the index page at `url` (listed_entries), or nullopt when
  // the server has none; a 304 reuses what was read from the page before.
  std::optional<std::vector<std::string>> listing(const std::string& url) {
    const auto kept = read(
        url, [&url](const std::string& body) { return join_lines(listed_entries(body, url)); });
    if (!kept)
      return std::nullopt;
    return split_lines(*kept);
  }

  std::vector<WatchPage> used() const {
    std::vector<WatchPage> pages;
    for (const auto& [url, page] : _used)
      pages.push_back(page);
    return pages;
  }

 private:
  template <typename Keep>
  std::optional<std::string> read(const std::string& url, const Keep& keep) {
    if (const auto done = _used.find(url); done != _used.end())
      return done->second.body;
    PageRequest request{url, {}, {}};
    const auto known = _known.find(url);
    if (known != _known.end())
      request = PageRequest{url, known->second.etag, known->second.last_modified};
    PageAnswer answer = fetch_page(request, MAX_SUMS_BYTES, _stop);
    if (answer.status == PageAnswer::Status::missing)
      return std::nullopt;
    if (answer.status == PageAnswer::Status::not_modified && known != _known.end()) {
      _used.emplace(url, known->second);
      _unchanged.insert(url);
      return known->second.body;
    }
    if (answer.status == PageAnswer::Status::not_modified)  // validators it was never sent
      answer = fetch_page(PageRequest{url, {}, {}}, MAX_SUMS_BYTES, _stop);
    WatchPage page{url, answer.etag, answer.last_modified, keep(std::move(answer.body))};
    _used.emplace(url, page);
    return page.body;
  }

  std::map<std::string, WatchPage> _known;
  std::map<std::string, WatchPage> _used;
  std::set<std::string> _unchanged;
  const std::stop_token& _stop;
};

// `names` with those whose URL in `folder` was answered last time first, so
// that an unchanged folder costs one request.
std::vector<std::string> known_first(const PageReader& pages, const std::string& folder,
                                     std::vector<std::string> names) {
  std::stable_partition(names.begin(), names.end(), [&](const std::string& name) {
    return pages.knows(folder + escape_segment(name));
  });
  return names;
}

// The text of a checksum file in which its lines are looked for before the
// signature is checked: a clear-signed file's signed body.
bool lists_an_image(const std::string& content, const std::string& file_name,
                    const std::string& pattern) {
  try {
    const std::string text = is_clear_signed(content) ? clear_signed_body(content) : content;
    return !listed_digests(text, file_name, pattern).empty();
  } catch (const KestrumError&) {
    return true;  // unreadable lines count as a listing: the reading then refuses it
  }
}

PublishedSums sums_at(PageReader& pages, const std::string& url, std::string content) {
  PublishedSums sums;
  sums.where = redact_url(url);
  sums.file_name = published_name_from_url(url);
  sums.content = std::move(content);
  if (is_clear_signed(sums.content))
    return sums;
  std::vector<std::string> suffixes(SIGNATURE_SUFFIXES.begin(), SIGNATURE_SUFFIXES.end());
  // A checksum file unchanged since a check that found no signature beside
  // it is not asked about again: four requests answered 404 on every check.
  // A signature published later is looked for once the checksum file changes.
  const bool had_signature = std::any_of(suffixes.begin(), suffixes.end(), [&](const auto& suffix) {
    return pages.knows(url + suffix);
  });
  if (pages.unchanged(url) && !had_signature)
    return sums;
  std::stable_partition(suffixes.begin(), suffixes.end(),
                        [&](const std::string& suffix) { return pages.knows(url + suffix); });
  for (const std::string& suffix : suffixes) {
    if (auto signature = pages.file(url + suffix)) {
      sums.signature = std::move(signature);
      sums.signature_suffix = suffix;
      break;
    }
  }
  return sums;
}

// The checksum files of the release folder `folder`: the first common one
// that lists an image of the watch's shape, else the per-image files.
std::vector<PublishedSums> folder_sums(PageReader& pages, const std::string& folder,
                                       const std::string& pattern, bool own_folder) {
  for (const std::string& name : known_first(pages, folder, folder_sums_names())) {
    const std::string url = folder + name;
    auto content = pages.file(url);
    if (content && lists_an_image(*content, name, pattern))
      return {sums_at(pages, url, std::move(*content))};
  }
  if (own_folder && !pattern.empty()) {
    const std::string url = folder + escape_segment(pattern) + ".sha256";
    if (auto content = pages.file(url))
      return {sums_at(pages, url, std::move(*content))};
  }
  // The image the URL named has moved on: its successors' files, as listed.
  std::vector<std::string> per_image;
  if (const auto entries = pages.listing(folder)) {
    for (const std::string& entry : *entries) {
      const std::string name = entry_name(entry);
      if (name.ends_with(".sha256") && is_iso_name(name.substr(0, name.size() - 7)) &&
          has_shape_of(name.substr(0, name.size() - 7), pattern))
        per_image.push_back(entry);
    }
  }
  std::vector<PublishedSums> found;
  for (const std::string& entry : per_image) {
    const std::string url = folder + entry;
    if (auto content = pages.file(url))
      found.push_back(sums_at(pages, url, std::move(*content)));
  }
  return found;
}

// The refusal of a checksum file whose signature does not count, or nullopt.
std::optional<std::string> signature_refusal(const SignatureResult& signature,
                                             const PublishedSums& sums, bool require_good) {
  if (signature.outcome == SignatureOutcome::bad)
    return bad_signature_message(signature, sums.file_name);
  if (!require_good || signature.outcome == SignatureOutcome::good)
    return std::nullopt;
  if (signature.outcome == SignatureOutcome::unknown_key)
    return "UNSIGNED " + sums.where + ": signed by unknown key [" + signature.fingerprint + "]";
  return "UNSIGNED " + sums.where;
}

// The newer sibling folders of the watch's release folder, oldest first.
std::vector<std::string> newer_folders(PageReader& pages, const WatchTarget& target) {
  std::vector<std::pair<std::string, std::string>> newer;  // version, folder
  const auto entries = pages.listing(target.listing);
  if (!entries)
    return {};
  for (const std::string& entry : *entries) {
    const std::string name = entry_name(entry);
    if (entry.ends_with('/') && is_newer_version(name, target.version))
      newer.emplace_back(name, target.listing + entry + target.below.substr(1));
  }
  std::sort(newer.begin(), newer.end(),
            [](const auto& a, const auto& b) { return is_newer_version(b.first, a.first); });
  std::vector<std::string> folders;
  for (auto& [version, folder] : newer)
    folders.push_back(std::move(folder));
  return folders;
}

}  // namespace

PublisherView read_publisher(const WatchTarget& target, const std::vector<WatchPage>& known,
                             const Keyring& keyring, bool require_good,
                             const std::stop_token& stop) {
  PageReader pages(known, stop);
  std::vector<std::string> folders = {target.folder};
  if (!target.version.empty()) {
    for (std::string& folder : newer_folders(pages, target))
      folders.push_back(std::move(folder));
  }
  PublisherView view;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    const std::vector<PublishedSums> found = folder_sums(pages, folder, target.image, i == 0);
    if (found.empty()) {
      if (i == 0 && folders.size() > 1)
        continue;  // the watch's own release has moved away; its siblings remain
      throw KestrumError("No checksum file in " + redact_url(folder));
    }
    for (const PublishedSums& sums : found) {
      const SignedSums checked = check_signature(sums.content, sums.signature, keyring);
      if (auto refusal = signature_refusal(checked.signature, sums, require_good)) {
        view.refusal = std::move(refusal);
        view.images.clear();
        return view;
      }
      for (ListedDigest& listed : listed_digests(checked.text, sums.file_name, target.image)) {
        if (!seen.insert(listed.name).second)
          continue;
        view.images.push_back(PublishedImage{listed.name, folder + escape_segment(listed.name),
                                             std::move(listed.sha256), sums});
      }
    }
  }
  view.pages = pages.used();
  return view;
}

}  // namespace kestrum
