#include "window/icon.h"

QIcon quillfen_icon() {
  return QIcon(QStringLiteral(":/quillfen/quillfen.svg"));
}
