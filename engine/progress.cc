/*
 * Gives each phase a word held in a string literal, so the returned view never dangles; a value
 * outside the enumerators gives "working".
 */
#include "engine/progress.h"

namespace kestrum {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::copying:
      return "copying";
    case Phase::hashing:
      return "hashing";
    case Phase::splitting:
      return "splitting";
    case Phase::downloading:
      return "downloading";
    case Phase::rebuilding:
      return "rebuilding";
    case Phase::verifying:
      return "verifying";
  }
  return "working";
}

}  // namespace kestrum
