/*
 * Wraps the embedded SVG's resource path in a QIcon.
 */
#include "window/icon.h"

namespace kestrum::window {

QIcon quillfen_icon() {
  return QIcon(QStringLiteral(":/quillfen/quillfen.svg"));
}

}  // namespace kestrum::window
