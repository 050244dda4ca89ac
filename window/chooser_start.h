#pragma once

#include <QString>

namespace kestrum::window {

// The home directory as the choosers' fallback start, or an empty text (the
// working folder) when there is none. Interface thread.
QString home_folder();

// Where the root chooser starts for the root text `root_text` as typed in the
// entry: that folder when it exists, else its nearest existing parent, else
// the home folder. A "~" or "~{user}" start is expanded; an unknown user
// falls back to the home folder.
QString root_chooser_start(const QString& root_text);

// `remembered` when a folder was remembered, else the home folder.
QString remembered_or_home(const QString& remembered);

}  // namespace kestrum::window
