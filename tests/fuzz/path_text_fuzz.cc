// Path texts: the normal form, final component, stem and suffix, join and
// parent, compared with a plain re-statement of the lexical rules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/path_text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The components that survive normalisation: not empty and not ".".
std::vector<std::string_view> kept_components(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos)
      slash = path.size();
    const std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".")
      kept.push_back(component);
    start = slash + 1;
  }
  return kept;
}

// "//" for a text that begins with exactly two "/", "/" for any other
// absolute text, "" for a relative one.
std::string_view root_of(std::string_view path) {
  if (path.starts_with("//") && !path.starts_with("///"))
    return "//";
  if (path.starts_with("/"))
    return "/";
  return "";
}

std::string joined(std::string_view root, const std::vector<std::string_view>& components,
                   std::size_t count) {
  std::string result(root);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      result += '/';
    result += components[i];
  }
  return result.empty() ? std::string(".") : result;
}

std::string reference_normalize(std::string_view path) {
  const auto kept = kept_components(path);
  return joined(root_of(path), kept, kept.size());
}

std::string reference_final_component(std::string_view path) {
  const auto kept = kept_components(path);
  return kept.empty() ? std::string() : std::string(kept.back());
}

void check_stem_suffix(std::string_view name) {
  const kestrum::StemSuffix parts = kestrum::split_stem_suffix(name);
  const std::size_t dot = name.rfind('.');
  const bool has_suffix = dot != std::string_view::npos && dot != 0 && dot + 1 != name.size();
  FUZZ_CHECK(parts.stem + parts.suffix == name);
  FUZZ_CHECK(parts.suffix == (has_suffix ? name.substr(dot) : std::string_view()));
}

void check_join(std::string_view base, std::string_view name) {
  const std::string result = kestrum::join_path(base, name);
  if (name.starts_with("/")) {
    FUZZ_CHECK(result == reference_normalize(name));
    return;
  }
  const std::string normal_base = reference_normalize(base);
  // Joining onto the root "//" is left out: whether its two slashes count as
  // the separator is not something the rules settle.
  if (normal_base == "//")
    return;
  const std::string separator = normal_base == "/" ? "" : "/";
  FUZZ_CHECK(result == reference_normalize(normal_base + separator + std::string(name)));
}

void check_parent(std::string_view path) {
  const auto kept = kept_components(path);
  const std::string_view root = root_of(path);
  // The parent of a root, of "." and of a child of "//" are left out.
  if (kept.empty() || root == "//")
    return;
  const std::string parent = kestrum::parent_path(path);
  FUZZ_CHECK(parent == joined(root, kept, kept.size() - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string normal = kestrum::normalize_path(text);
  FUZZ_CHECK(normal == reference_normalize(text));
  FUZZ_CHECK(kestrum::normalize_path(normal) == normal);

  const std::string final_name = kestrum::final_component(text);
  FUZZ_CHECK(final_name == reference_final_component(text));
  FUZZ_CHECK(kestrum::final_component(normal) == final_name);
  check_stem_suffix(final_name);

  check_parent(text);

  // A line feed, when there is one, divides a base from a name to join onto it.
  const std::size_t newline = text.find('\n');
  if (newline != std::string_view::npos) {
    check_join(text.substr(0, newline), text.substr(newline + 1));
  }
  return 0;
}
