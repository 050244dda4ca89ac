#include "engine/identity/os_catalog.h"

// libosinfo's headers do not declare C linkage themselves.
extern "C" {
#include <osinfo/osinfo.h>
}

#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/errors.h"
#include "engine/engine_calls.h"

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

// The longest run of characters that any text `pattern` matches must
// contain, outside groups and classes; empty when it has none, or when an
// alternation at its top may do without every run.
std::string required_literal(std::string_view pattern) {
  std::string best;
  std::string run;
  int depth = 0;
  const auto end_run = [&] {
    if (run.size() > best.size())
      best = run;
    run.clear();
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (depth > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
      continue;
    }
    if (c == '|')
      return {};
    if (c == '(' || c == '[') {
      end_run();
      if (c == '(') {
        depth = 1;
      } else {
        const std::size_t close = pattern.find(']', i + 2);
        if (close == std::string_view::npos)
          return best;
        i = close;
      }
      continue;
    }
    // A repetition may take the character before it away.
    if (c == '?' || c == '*' || c == '{') {
      if (!run.empty())
        run.pop_back();
      end_run();
      if (c == '{') {
        const std::size_t close = pattern.find('}', i);
        i = close == std::string_view::npos ? pattern.size() : close;
      }
      continue;
    }
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (std::string_view(".\\/-_ ()[]{}+*?^$|").find(next) != std::string_view::npos)
        run += next;
      else
        end_run();  // a class such as \d
      continue;
    }
    if (std::string_view(".^$+)]}").find(c) != std::string_view::npos) {
      end_run();
      continue;
    }
    run += c;
  }
  end_run();
  return best;
}

std::string lower(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text of XML character data with its five predefined entities.
std::string unescaped(std::string_view text) {
  static constexpr std::pair<std::string_view, char> ENTITIES[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  if (text.find('&') == std::string_view::npos)
    return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : ENTITIES) {
      if (text.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced)
      out += text[i];
  }
  return out;
}

// The content of the first <{tag}> element in `block`, or nullopt.
std::optional<std::string> element(std::string_view block, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t start = block.find(open);
  if (start == std::string_view::npos)
    return std::nullopt;
  const std::size_t end = block.find(close, start);
  if (end == std::string_view::npos)
    return std::nullopt;
  return unescaped(block.substr(start + open.size(), end - start - open.size()));
}

// The descriptor fields a media's <iso> block may be known by, most telling first.
enum class Field { volume_id, application, publisher, system_id, none };

const std::optional<std::string>& field_of(const IdentityRecord& image, Field field) {
  static const std::optional<std::string> none;
  switch (field) {
    case Field::volume_id:
      return image.volume_id;
    case Field::application:
      return image.application;
    case Field::publisher:
      return image.publisher;
    case Field::system_id:
      return image.system_id;
    case Field::none:
      break;
  }
  return none;
}

}  // namespace

// For each system file, the literal that every image one of its media
// matches must hold in one field.
struct OsCatalog::Index {
  struct Key {
    Field field;
    std::string literal;  // empty: any image may match
    bool any_case = false;
  };
  struct File {
    std::string path;
    std::string os_id;  // the id of the system the file defines
    std::vector<Key> keys;
  };
  std::vector<File> files;

  static std::shared_ptr<const Index> read() {
    const char* dir = std::getenv("OSINFO_SYSTEM_DIR");
    const std::filesystem::path os = std::filesystem::path(dir ? dir : "/usr/share/osinfo") / "os";
    auto index = std::make_shared<Index>();
    std::error_code error;
    for (const auto& vendor : std::filesystem::directory_iterator(os, error)) {
      std::error_code inner;
      for (const auto& entry : std::filesystem::directory_iterator(vendor.path(), inner)) {
        if (entry.path().extension() != ".xml")
          continue;
        // Read in one go: a character at a time, the 3 MB of the database
        // took a noticeable part of a second. A file that cannot be read is
        // left out.
        std::string xml;
        try {
          xml = read_small_file(entry.path().string());
        } catch (const KestrumError&) {
          continue;
        }
        File file{entry.path().string(), {}, {}};
        if (const std::size_t os = xml.find("<os id=\""); os != std::string::npos) {
          const std::size_t start = os + 8;
          file.os_id = unescaped(std::string_view(xml).substr(start, xml.find('"', start) - start));
        }
        for (std::size_t at = xml.find("<iso>"); at != std::string::npos;
             at = xml.find("<iso>", at + 1)) {
          const std::size_t end = xml.find("</iso>", at);
          const std::string_view block = std::string_view(xml).substr(
              at, end == std::string::npos ? std::string::npos : end - at);
          Key key{Field::none, {}, false};
          constexpr std::pair<std::string_view, Field> TAGS[] = {
              {"volume-id", Field::volume_id},
              {"application-id", Field::application},
              {"publisher-id", Field::publisher},
              {"system-id", Field::system_id}};
          for (const auto& [tag, field] : TAGS) {
            if (const auto pattern = element(block, tag)) {
              // "(?i)" makes the whole pattern ignore letter case.
              const bool any_case = pattern->find("(?i)") != std::string::npos;
              std::string literal = required_literal(*pattern);
              key = Key{field, any_case ? lower(std::move(literal)) : std::move(literal), any_case};
              break;
            }
          }
          file.keys.push_back(std::move(key));
        }
        if (!file.keys.empty())
          index->files.push_back(std::move(file));
      }
    }
    return index;
  }
};

// libosinfo's loader, holding the files processed so far.
struct OsCatalog::Loaded {
  GObjectRef<OsinfoLoader> loader{osinfo_loader_new()};
  std::set<std::string> files;
  // What identify() answered, by descriptor fields.
  std::map<std::string, std::optional<IdentifiedOs>> answers;

  // Processes the system files `paths` (each os/{vendor}/{name}.xml of the
  // database). libosinfo takes a database folder, in whose layout each
  // file's place must match the system it defines: the files are linked
  // into a private folder of that layout, which is removed again.
  void load(const std::vector<std::string>& paths) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillfen-osinfo-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      return;
    const std::filesystem::path top(pattern);
    std::error_code error;
    for (const std::string& path : paths) {
      const std::filesystem::path file(path);
      const std::filesystem::path vendor = top / "os" / file.parent_path().filename();
      std::filesystem::create_directories(vendor, error);
      std::filesystem::create_symlink(file, vendor / file.filename(), error);
    }
    ErrorRef failure;
    osinfo_loader_process_path(loader.get(), top.c_str(), &failure.error);
    std::filesystem::remove_all(top, error);
  }
};

OsCatalog::OsCatalog() = default;

OsCatalog::~OsCatalog() {
  // A reading still under way ends before the catalog it belongs to.
  if (_indexing)
    _indexing->wait();
}

std::shared_future<std::shared_ptr<const OsCatalog::Index>> OsCatalog::_index() const {
  const std::lock_guard lock(_mutex);
  if (!_indexing) {
    _indexing = std::async(std::launch::async, []() -> std::shared_ptr<const Index> {
                  try {
                    return Index::read();
                  } catch (...) {
                    return nullptr;
                  }
                }).share();
    _started = true;
  }
  return *_indexing;
}

void OsCatalog::preload() const {
  // Called once per image by the readers of many: after the first call it
  // takes no lock.
  if (_started.load())
    return;
  try {
    _index();
  } catch (...) {
    // No thread to read on: identify() tries again.
  }
}

std::optional<IdentifiedOs> OsCatalog::identify(const IdentityRecord& image) const {
  if (image.format != "iso9660")
    return std::nullopt;
  try {
    const std::shared_ptr<const Index> index = _index().get();
    if (!index)
      return std::nullopt;
    const std::lock_guard lock(_mutex);
    if (!_loaded) {
      _loaded = std::make_shared<Loaded>();
      // libosinfo's warnings (in the default domain) about systems that a
      // loaded file names but that are not loaded would go to standard error.
      g_log_set_handler(
          nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
    // The same descriptor fields get the same answer.
    const std::string memo_key =
        image.volume_id.value_or("") + '\n' + image.system_id.value_or("") + '\n' +
        image.publisher.value_or("") + '\n' + image.application.value_or("") + '\n' +
        std::to_string(image.volume_size.value_or(-1));
    if (const auto known = _loaded->answers.find(memo_key); known != _loaded->answers.end())
      return known->second;

    std::optional<std::string> lowered[4];
    for (const Field field :
         {Field::volume_id, Field::application, Field::publisher, Field::system_id}) {
      if (const auto& value = field_of(image, field))
        lowered[static_cast<int>(field)] = lower(*value);
    }
    std::vector<const Index::File*> candidates;
    for (const Index::File& file : index->files) {
      for (const Index::Key& key : file.keys) {
        if (key.field == Field::none) {
          candidates.push_back(&file);
          break;
        }
        const std::optional<std::string>& value =
            key.any_case ? lowered[static_cast<int>(key.field)] : field_of(image, key.field);
        if (value && value->find(key.literal) != std::string::npos) {
          candidates.push_back(&file);
          break;
        }
      }
    }
    std::vector<std::string> paths;
    std::vector<std::string> os_ids;
    for (const Index::File* file : candidates) {
      paths.push_back(file->path);
      os_ids.push_back(file->os_id);
    }
    std::optional<IdentifiedOs> answer;
    if (!candidates.empty())
      answer = _match(*_loaded, paths, os_ids, image);
    _loaded->answers.emplace(memo_key, answer);
    return answer;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<IdentifiedOs> OsCatalog::_match(Loaded& loaded, const std::vector<std::string>& paths,
                                              const std::vector<std::string>& os_ids,
                                              const IdentityRecord& image) {
  std::vector<std::string> fresh;
  for (const std::string& path : paths) {
    if (loaded.files.insert(path).second)
      fresh.push_back(path);
  }
  if (!fresh.empty())
    loaded.load(fresh);
  // libosinfo tries only the candidates' systems.
  OsinfoDb* db = osinfo_loader_get_db(loaded.loader.get());
  GObjectRef<OsinfoDb> few(osinfo_db_new());
  for (const std::string& id : os_ids) {
    if (OsinfoOs* os = osinfo_db_get_os(db, id.c_str()))
      osinfo_db_add_os(few.get(), os);
  }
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
}

}  // namespace kestrum
