#include "cli/help_formatter.h"

#include <CLI/Option.hpp>

namespace kestrum::cli {

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  // An operand's name already says what it is; a flag takes no value.
  if (option->get_positional() || option->get_type_size() == 0)
    return {};
  return " " + option->get_type_name();
}

}  // namespace kestrum::cli
