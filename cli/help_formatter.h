#pragma once

#include <CLI/Formatter.hpp>

#include <string>

namespace kestrum::cli {

// kestrum's help layout: CLI11's, with each option followed only by the name
// of its value ("--split-mb N") and each operand by nothing, so that the help
// shows none of the parser's own notes (value types, REQUIRED, Excludes).
// Options that exclude each other say so in their descriptions.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override;
};

}  // namespace kestrum::cli
