#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// Lexical path texts. Nothing here touches the file system or resolves links.
//
// Normal form: runs of "/" collapse into one, except that a text beginning with
// exactly two "/" keeps both; "." components are dropped; a trailing "/" is
// dropped; ".." components stay where they are; an empty result is ".".
std::string normalize_path(std::string_view text);

// Joins `name` onto `base` with exactly one "/" between them and returns the
// normal form. Joining onto "." gives the bare name; an absolute `name`
// replaces `base`.
std::string join_path(std::string_view base, std::string_view name);

// The directory part of `path` in normal form ("." for a bare name, "/" for a
// child of the root).
std::string parent_path(std::string_view path);

// The last component of `path`, ignoring repeated and trailing "/" and "."
// components; empty for "", "/" and ".".
std::string final_component(std::string_view path);

// Stem and suffix of a final name component: the suffix starts at the last "."
// when that dot is neither the first nor the last character, else it is empty
// and the stem is the whole name. Letter case is kept.
struct StemSuffix {
  std::string stem;
  std::string suffix;
};
StemSuffix split_stem_suffix(std::string_view name);

}  // namespace kestrum
