#include "window/first_size.h"

#include <algorithm>

namespace kestrum::window {

int first_window_height(int preferred, int needed, int available) {
  return std::max(preferred, std::min(needed, available));
}

}  // namespace kestrum::window
