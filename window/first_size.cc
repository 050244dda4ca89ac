/*
 * Clamps the window's first size to the screen; `minimum` is applied last, so it wins over a
 * smaller `available`.
 */
#include "window/first_size.h"

#include <algorithm>

namespace kestrum::window {

int first_window_height(int preferred, int needed, int available, int minimum) {
  return std::max(minimum, std::min(std::max(preferred, needed), available));
}

int first_window_width(int preferred, int available, int minimum) {
  return std::max(minimum, std::min(preferred, available));
}

}  // namespace kestrum::window
