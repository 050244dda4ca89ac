#include "engine/identity/os_catalog.h"

// libosinfo's headers do not declare C linkage themselves.
extern "C" {
#include <osinfo/osinfo.h>
}

#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {
namespace {

// Owns one reference to a GObject.
template <typename T>
struct GObjectRef {
  explicit GObjectRef(T* object = nullptr) : object(object) {}
  ~GObjectRef() {
    if (object)
      g_object_unref(object);
  }
  GObjectRef(GObjectRef&& other) noexcept : object(std::exchange(other.object, nullptr)) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  GObjectRef& operator=(GObjectRef&&) = delete;
  T* get() const { return object; }
  T* object;
};

// Owns a GError.
struct ErrorRef {
  ~ErrorRef() {
    if (error)
      g_error_free(error);
  }
  GError* error = nullptr;
};

std::string text_of(const gchar* text) {
  return text ? std::string(text) : std::string();
}

// The characters of `pattern` that any text it matches must contain, in
// order: its literal start, up to the first character with a meaning of
// its own. Empty when it has none, or when an alternation may make even
// that start optional.
std::string literal_start(std::string_view pattern) {
  if (pattern.find('|') != std::string_view::npos)
    return {};
  std::string literal;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (std::string_view("\\.^$?*+()[]{}").find(c) != std::string_view::npos) {
      // A repetition that may take the character before it away.
      if ((c == '?' || c == '*' || c == '{') && !literal.empty())
        literal.pop_back();
      break;
    }
    literal += c;
  }
  return literal;
}

}  // namespace

// The loaded database, and for each system the literal starts of its media's
// volume id patterns, so that only systems that may match are handed to
// libosinfo's own matching.
struct OsCatalog::Database {
  struct Candidate {
    OsinfoOs* os;                       // owned by `loader`'s database
    std::vector<std::string> literals;  // an empty one matches any volume id
  };
  GObjectRef<OsinfoLoader> loader;
  std::vector<Candidate> candidates;

  static std::shared_ptr<Database> load() {
    auto database = std::make_shared<Database>();
    database->loader.object = osinfo_loader_new();
    ErrorRef error;
    osinfo_loader_process_default_path(database->loader.get(), &error.error);
    OsinfoDb* db = osinfo_loader_get_db(database->loader.get());
    if (!db)
      return nullptr;
    GObjectRef<OsinfoOsList> oses(osinfo_db_get_os_list(db));
    const gint count = osinfo_list_get_length(OSINFO_LIST(oses.get()));
    for (gint i = 0; i < count; ++i) {
      OsinfoOs* os = OSINFO_OS(osinfo_list_get_nth(OSINFO_LIST(oses.get()), i));
      GObjectRef<OsinfoMediaList> media(osinfo_os_get_media_list(os));
      Candidate candidate{os, {}};
      const gint media_count = osinfo_list_get_length(OSINFO_LIST(media.get()));
      for (gint m = 0; m < media_count; ++m) {
        OsinfoMedia* one = OSINFO_MEDIA(osinfo_list_get_nth(OSINFO_LIST(media.get()), m));
        candidate.literals.push_back(literal_start(text_of(osinfo_media_get_volume_id(one))));
      }
      if (!candidate.literals.empty())
        database->candidates.push_back(std::move(candidate));
    }
    return database;
  }
};

OsCatalog::OsCatalog() = default;

OsCatalog::~OsCatalog() {
  // A loading still under way ends before the catalog it belongs to.
  if (_loading)
    _loading->wait();
}

std::shared_future<std::shared_ptr<OsCatalog::Database>> OsCatalog::_database() const {
  const std::lock_guard lock(_mutex);
  if (!_loading) {
    _loading = std::async(std::launch::async, [] {
                 try {
                   return Database::load();
                 } catch (...) {
                   return std::shared_ptr<Database>();
                 }
               }).share();
  }
  return *_loading;
}

void OsCatalog::preload() const {
  try {
    _database();
  } catch (...) {
    // No thread to load on: identify() tries again.
  }
}

std::optional<IdentifiedOs> OsCatalog::identify(const IdentityRecord& image) const {
  if (image.format != "iso9660" || !image.volume_id)
    return std::nullopt;
  try {
    const std::shared_ptr<Database> database = _database().get();
    if (!database)
      return std::nullopt;
    const std::lock_guard lock(_mutex);
    // A database of the systems whose media may match, so that libosinfo
    // tries a few patterns rather than thousands.
    GObjectRef<OsinfoDb> few(osinfo_db_new());
    bool any = false;
    for (const Database::Candidate& candidate : database->candidates) {
      for (const std::string& literal : candidate.literals) {
        if (image.volume_id->find(literal) != std::string::npos) {
          osinfo_db_add_os(few.get(), candidate.os);
          any = true;
          break;
        }
      }
    }
    if (!any)
      return std::nullopt;
    GObjectRef<OsinfoMedia> media(osinfo_media_new("quillfen:image", nullptr));
    OsinfoEntity* entity = OSINFO_ENTITY(media.get());
    const auto set = [entity](const char* key, const std::optional<std::string>& value) {
      if (value)
        osinfo_entity_set_param(entity, key, value->c_str());
    };
    set(OSINFO_MEDIA_PROP_VOLUME_ID, image.volume_id);
    set(OSINFO_MEDIA_PROP_SYSTEM_ID, image.system_id);
    set(OSINFO_MEDIA_PROP_PUBLISHER_ID, image.publisher);
    set(OSINFO_MEDIA_PROP_APPLICATION_ID, image.application);
    if (image.volume_size)
      osinfo_entity_set_param_int64(entity, OSINFO_MEDIA_PROP_VOLUME_SIZE, *image.volume_size);
    if (!osinfo_db_identify_media(few.get(), media.get()))
      return std::nullopt;
    GObjectRef<OsinfoOs> os(osinfo_media_get_os(media.get()));
    if (!os.get())
      return std::nullopt;
    OsinfoProduct* product = OSINFO_PRODUCT(os.get());
    return IdentifiedOs{text_of(osinfo_product_get_short_id(product)),
                        text_of(osinfo_product_get_name(product)),
                        text_of(osinfo_product_get_version(product)),
                        text_of(osinfo_media_get_architecture(media.get())),
                        osinfo_media_get_live(media.get()) ? "live" : "installer"};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kestrum
