#pragma once

#include <string>
#include <string_view>

namespace kestrum {

// The home directory of the user running the program: $HOME when set and not
// empty, else the password database entry. Throws KestrumError when neither
// gives one.
std::string home_directory();

// The root offered at start: "{home}/Quillfen".
std::string default_root_text();

// Expands a first component "~" (the running user's home) or "~{user}" (that
// user's home, via getpwnam_r) of a root text typed by the user; "~" anywhere
// else and everything else stay as typed (no trimming). Throws
// KestrumError("No home directory for ~{user}") when the user is unknown.
// The result still needs KestrumPaths for its lexical normal form.
std::string expand_root_text(std::string_view text);

// The absolute root that a root text typed by the user stands for: "~" and
// "~{user}" expanded (expand_root_text), and a relative text joined onto the
// working folder, so that the paths the index records from it stay valid from
// anywhere. Lexically normal; links are not resolved. Throws as
// expand_root_text, or KestrumError("Cannot read the working folder:
// {reason}"). Any thread.
std::string absolute_root_text(std::string_view text);

}  // namespace kestrum
