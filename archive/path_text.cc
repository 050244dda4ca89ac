/*
 * Reduces path texts to one normal form, and joins or takes them apart in it. The joining and
 * parent functions normalise their input first, so their searches for "/" never meet a trailing
 * or, past the root, a doubled separator. split_stem_suffix stands apart: it takes a bare name as
 * it is.
 */
#include "archive/path_text.h"

#include <vector>

namespace kestrum {

namespace {

// The leading "/" kept by the normal form: "//" for exactly two, else one or none.
std::string_view root_prefix(std::string_view text) {
  std::size_t slashes = 0;
  while (slashes < text.size() && text[slashes] == '/') {
    ++slashes;
  }
  if (slashes == 0) {
    return {};
  }
  return slashes == 2 ? "//" : "/";
}

}  // namespace

std::string normalize_path(std::string_view text) {
  std::string result(root_prefix(text));
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view component = text.substr(pos, end - pos);
    // After the last component this is one past the end, which stops the loop.
    pos = end + 1;
    if (component.empty() || component == ".") {
      continue;
    }
    if (!first) {
      result += '/';
    }
    result += component;
    first = false;
  }
  return result.empty() ? std::string(".") : result;
}

std::string join_path(std::string_view base, std::string_view name) {
  if (!name.empty() && name.front() == '/') {
    return normalize_path(name);
  }
  const std::string head = normalize_path(base);
  if (head == ".") {
    return normalize_path(name);
  }
  if (head.back() == '/') {  // "/" or "//": the separator is already there
    return normalize_path(head + std::string(name));
  }
  return normalize_path(head + "/" + std::string(name));
}

std::string parent_path(std::string_view path) {
  const std::string normal = normalize_path(path);
  const std::string prefix(root_prefix(normal));
  if (normal == prefix) {
    return normal;  // the root has no parent but itself
  }
  const std::size_t slash = normal.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // The slash found is the root's own: in "//a" it is at 1 and the prefix has size 2, so the
  // parent is "//", not "/".
  if (slash + 1 == prefix.size()) {
    return prefix;
  }
  return normal.substr(0, slash);
}

std::string final_component(std::string_view path) {
  const std::string normal = normalize_path(path);
  if (normal == "." || normal == root_prefix(normal)) {
    return {};
  }
  // A bare name has no "/", and npos + 1 wraps to 0, which keeps the whole text.
  return normal.substr(normal.rfind('/') + 1);
}

StemSuffix split_stem_suffix(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return {std::string(name), {}};
  }
  // The dot goes with the suffix: "a.tar.gz" gives "a.tar" and ".gz".
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

}  // namespace kestrum
