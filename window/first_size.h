#pragma once

namespace kestrum::window {

// The height the window first opens with: `preferred` when the content fits
// in it, otherwise the `needed` height, but no taller than the `available`
// height of the screen. Never below `preferred`: a screen too small for the
// content leaves the scrolling to the window's panels. Any thread.
int first_window_height(int preferred, int needed, int available);

}  // namespace kestrum::window
