/*
 * Compares what a publisher lists now with the items recorded for a watch, reports each difference
 * as a line to a sink and, when asked, downloads what is new. A check reads the publisher, sorts
 * its images against the held items, saves the pages it read, then fetches and at last rotates out
 * old items. That order matters: a refused or unreadable publisher ends the check before anything
 * is recorded, and rotation waits until every attempted download has succeeded. Adding a watch
 * uses the same reading, but throws where a check would report a line.
 */
#include "engine/watching/watch_check.h"

#include <map>
#include <set>
#include <utility>

#include "archive/errors.h"
#include "archive/rules.h"
#include "engine/engine_calls.h"
#include "engine/fetching/url_name.h"
#include "engine/media/media_text.h"
#include "engine/origin/provenance.h"
#include "engine/reading/rebuild_verify.h"
#include "engine/upkeep/remove_item.h"
#include "engine/watching/watch_reader.h"
#include "index/media_table.h"

namespace kestrum {
namespace {

// Whether a good signature is demanded depends on the keyring: with one key or more, an unsigned
// checksum file or one signed by an unknown key is refused; with none, only a bad signature is.
PublisherView read_watch(const Ingester& ingester, const std::string& url,
                         const std::vector<WatchPage>& known, const CancelToken& stop) {
  const WatchTarget target = watch_target(url);
  const Keyring keyring(keyring_home(ingester.paths()));
  return read_publisher(target, known, keyring, !keyring.list().empty(), stop.stop_token());
}

// Takes `text` before `url` so that the URL can be left out, while WatchLine itself holds the URL
// first; swapping the two would still compile.
WatchLine line(WatchLine::Kind kind, std::int64_t watch_id, std::string name, std::string text,
               std::string url = {}) {
  return WatchLine{kind, watch_id, std::move(name), std::move(url), std::move(text)};
}

// The medium that holds a copy of the item, or nullopt.
std::optional<std::string> holding_medium(const KestrumDB& db, std::int64_t item_id) {
  // A medium whose placement reads "MISSING" does not count as holding a copy; the first other
  // placement decides.
  for (const PlacementRecord& placement : placements_of(db, item_id))
    if (placement.result != "MISSING")
      return placement.medium_name;
  return std::nullopt;
}

// Removes the oldest items of the watch beyond its keep count.
void rotate(const Ingester& ingester, const WatchRecord& watch, const WatchLineSink& sink,
            const CancelToken& stop) {
  if (!watch.keep)
    return;
  // Read again here, so that items linked during this check count towards the limit. The loop
  // below removes from the front and so relies on the oldest coming first.
  const std::vector<WatchItemRecord> items = watch_items(ingester.db(), watch.id);
  const auto keep = static_cast<std::size_t>(*watch.keep);
  // Adding `keep` to the index avoids an unsigned subtraction that would wrap when fewer items
  // than `keep` exist. With 5 items and keep 3, indexes 0 and 1 are visited.
  for (std::size_t i = 0; i + keep < items.size(); ++i) {
    const WatchItemRecord& item = items[i];
    // An item on a medium is passed over without another taking its place: with 5 items, keep 3
    // and the oldest on a medium, only the second goes and 4 remain.
    if (const auto medium = holding_medium(ingester.db(), item.item_id)) {
      sink(line(WatchLine::Kind::kept, watch.id, item.name,
                "Kept " + item.name + ": it is on " + *medium));
      continue;
    }
    remove_item(
        ingester.paths(), ingester.db(),
        [&ingester](const std::string& message) { ingester.log(message); }, item.item_id,
        ingester.file_ops(), stop);
    sink(line(WatchLine::Kind::removed, watch.id, item.name,
              "Removed " + item.name + ": item " + std::to_string(item.item_id)));
  }
}

// Downloads one NEW image with the checksum file just read as its proof,
// links it to the watch and verifies it again. False when it failed.
bool fetch_image(const Ingester& ingester, const WatchRecord& watch, const PublishedImage& image,
                 const WatchLineSink& sink, const ProgressFn& progress, const CancelToken& stop) {
  try {
    OriginClaim claim;
    claim.published_name = image.name;
    claim.sums = image.sums;
    // The callback refers to the local `claim`, so it must not be called after this block has
    // ended.
    const std::int64_t id = ingester.download_with_origin(
        image.url, DEFAULT_SPLIT_MB, progress, [&claim] { return claim; }, stop);
    // Linked before the verification, and the handlers below do not take the link back when that
    // fails.
    add_watch_item(ingester.db(), WatchItemRecord{watch.id, id, image.name, redact_url(image.url)});
    const VerifyResult verified =
        verify_stored_item(ingester.db(), id, progress, stop, ingester.file_ops());
    if (!verified.match)
      throw KestrumError("the stored copy of item " + std::to_string(id) +
                         " does not match its digest");
    sink(line(WatchLine::Kind::fetched, watch.id, image.name,
              "Fetched " + image.name + ": item " + std::to_string(id)));
    return true;
  } catch (const KestrumCancelled&) {
    // A stop leaves the whole check instead of becoming a "Failed" line, after which the next
    // image would be tried.
    throw;
  } catch (const std::exception& error) {
    sink(line(WatchLine::Kind::failed, watch.id, image.name,
              "Failed " + image.name + ": " + error.what()));
    return false;
  }
}

// NEW and GONE lines leave the result true; only a changed, refused or failed image or watch makes
// it false.
bool check_watch(const Ingester& ingester, const WatchRecord& watch, const WatchChoice& choice,
                 const WatchLineSink& sink, const ProgressFn& progress, const CancelToken& stop) {
  const KestrumDB& db = ingester.db();
  PublisherView view;
  try {
    view = read_watch(ingester, watch.url, watch_pages(db, watch.id), stop);
  } catch (const KestrumCancelled&) {
    throw;
  } catch (const KestrumError& error) {
    // This return and the one for a refusal come before finish_watch_check, so the next check
    // starts from the same kept pages as this one.
    sink(line(WatchLine::Kind::failed, watch.id, {},
              "Failed " + redact_url(watch.url) + ": " + error.what()));
    return false;
  }
  if (view.refusal) {
    sink(line(WatchLine::Kind::refused, watch.id, {}, *view.refusal));
    return false;
  }

  // A snapshot from before this check: `by_name` points into it, so it must not grow or shrink.
  // Links added below go to the index only.
  std::vector<WatchItemRecord> held = watch_items(db, watch.id);
  std::map<std::string, const WatchItemRecord*> by_name;
  for (const WatchItemRecord& item : held)
    by_name.emplace(item.name, &item);
  // Only held items of the same shape are compared. With "a-12.9.0.iso" held, "a-12.10.0.iso" has
  // to be newer, while "b-1.iso" passes at once, as does every name when nothing is held.
  const auto newer_than_held = [&held](const std::string& name) {
    for (const WatchItemRecord& item : held)
      if (has_shape_of(item.name, name) && !is_newer_version(name, item.name))
        return false;
    return true;
  };

  bool clean = true;
  std::vector<const PublishedImage*> fresh;
  std::set<std::string> listed;
  for (const PublishedImage& image : view.images) {
    listed.insert(image.name);
    const auto known = by_name.find(image.name);
    if (known != by_name.end()) {
      const std::int64_t id = known->second->item_id;
      const std::string holds = db.get_item(id).value_or(ItemRow{}).sha256.value_or("");
      if (holds == image.sha256) {
        sink(line(WatchLine::Kind::current, watch.id, image.name,
                  "CURRENT " + image.name + ": item " + std::to_string(id)));
      } else {
        // The held item is neither replaced nor downloaded again; the difference is only reported.
        clean = false;
        sink(line(WatchLine::Kind::changed, watch.id, image.name,
                  "CHANGED " + image.name + ": published " + image.sha256 + ", item " +
                      std::to_string(id) + " holds " + holds));
      }
    } else if (const auto same = db.find_by_digest(image.sha256)) {
      // The archive already has these bytes, so a link replaces the download. This is written even
      // when `choice.fetch` is false, and whatever the image's version.
      add_watch_item(db, WatchItemRecord{watch.id, same->id, image.name, redact_url(image.url)});
      sink(line(WatchLine::Kind::current, watch.id, image.name,
                "CURRENT " + image.name + ": item " + std::to_string(same->id)));
    } else if (newer_than_held(image.name)) {
      // Points into `view.images`, which must stay unchanged until the downloads are done. An
      // unheld image that is not newer gets no line at all.
      fresh.push_back(&image);
      sink(line(WatchLine::Kind::new_image, watch.id, image.name,
                "NEW " + image.name + ": " + redact_url(image.url), image.url));
    }
  }
  for (const WatchItemRecord& item : held)
    if (!listed.contains(item.name))
      sink(line(WatchLine::Kind::gone, watch.id, item.name,
                "GONE " + item.name + ": item " + std::to_string(item.item_id)));
  // Saved before the downloads. An image whose download fails has no link yet, so the next check
  // finds it NEW again, even from pages answered as unchanged.
  finish_watch_check(db, watch.id, view.pages, utc_now());

  if (!choice.fetch)
    return clean;
  bool fetched_all = true;
  bool fetched_any = false;
  for (const PublishedImage* image : fresh) {
    // A name that matches no NEW image downloads nothing and does not count as a failure.
    if (choice.only && *choice.only != image->name)
      continue;
    if (fetch_image(ingester, watch, *image, sink, progress, stop))
      fetched_any = true;
    else
      fetched_all = false;
  }
  // Nothing goes before what replaces it is stored, proven and verified.
  if (fetched_any && fetched_all)
    rotate(ingester, watch, sink, stop);
  return clean && fetched_all;
}

}  // namespace

std::int64_t add_watch_on(const Ingester& ingester, const std::string& url,
                          std::optional<std::int64_t> keep, const CancelToken& stop) {
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "ftp")
    throw KestrumError("Unsupported URL scheme: " + scheme);
  // No known pages are passed, so each one is fetched in full; the answers are stored with the
  // watch for its first check.
  const PublisherView view = read_watch(ingester, url, {}, stop);
  if (view.refusal)
    throw KestrumError(*view.refusal);
  // Both times are set, because adding has just read the publisher: a new watch does not show as
  // "never checked". The URL is stored unredacted, since later checks fetch from it.
  const std::string now = utc_now();
  return add_watch(ingester.db(), WatchRecord{0, url, keep, now, now}, view.pages);
}

bool check_watches(const Ingester& ingester, const WatchChoice& choice, const WatchLineSink& sink,
                   const ProgressFn& progress, const CancelToken& stop) {
  std::vector<WatchRecord> chosen;
  if (choice.ids.empty()) {
    chosen = list_watches(ingester.db());
  } else {
    // The set sorts the ids and drops repeats: 3, 1, 3 checks watch 1, then watch 3.
    std::set<std::int64_t> ids(choice.ids.begin(), choice.ids.end());
    for (const std::int64_t id : ids) {
      std::optional<WatchRecord> watch = find_watch(ingester.db(), id);
      if (!watch)
        throw KestrumError("No watch with id " + std::to_string(id));
      chosen.push_back(std::move(*watch));
    }
  }
  // An empty sink is replaced by one that does nothing, so the functions above can call it without
  // testing it.
  const WatchLineSink send = sink ? sink : [](const WatchLine&) {};
  bool clean = true;
  for (const WatchRecord& watch : chosen) {
    throw_if_stopped(stop.stop_token());
    if (!check_watch(ingester, watch, choice, send, progress, stop))
      clean = false;
  }
  return clean;
}

std::string watch_line(const WatchRecord& watch) {
  return std::to_string(watch.id) + "  " + redact_url(watch.url) + "  keep " +
         (watch.keep ? std::to_string(*watch.keep) : std::string("all")) + "  " +
         (watch.checked_at.empty() ? std::string("never checked")
                                   : "last checked " + watch.checked_at);
}

void forget_watch(const KestrumDB& db, std::int64_t watch_id) {
  if (!remove_watch(db, watch_id))
    throw KestrumError("No watch with id " + std::to_string(watch_id));
}

}  // namespace kestrum
