#pragma once

#include <QIcon>

namespace kestrum::window {

// The program's own icon, the one installed with its launcher entry, read
// from the program's resources (drawn by Qt's SVG icon engine). Interface
// thread only.
QIcon quillfen_icon();

}  // namespace kestrum::window
