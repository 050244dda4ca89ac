#pragma once

class QLabel;
class QProgressBar;

namespace kestrum::window {

// Assistive technology sees `label` as a status bar, whose name (the label's
// accessible name) it announces when it changes. Interface thread only.
void read_as_status_bar(QLabel* label);

// Assistive technology reads `bar`'s visible text ("7% downloading 2.1
// MB/s"), or a busy bar's format ("downloading 2.1 MB/s"), as its value
// text, besides its numeric value. Interface thread only.
void read_progress_text_as_value(QProgressBar* bar);

}  // namespace kestrum::window
