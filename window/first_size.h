#pragma once

namespace kestrum::window {

// The height the window first opens with: `preferred` when the content fits
// in it, otherwise the `needed` height, but no taller than the `available`
// height of the screen, so that the status line and Cancel at the bottom are
// on screen; never below `minimum` (the panels scroll below that). Any
// thread.
int first_window_height(int preferred, int needed, int available, int minimum = 0);

// The width the window first opens with: `preferred`, but no wider than the
// `available` width of the screen and never below `minimum`. Any thread.
int first_window_width(int preferred, int available, int minimum = 0);

}  // namespace kestrum::window
