#pragma once

#include <QString>
#include <string_view>

#include "archive/constants.h"

namespace kestrum::window {

// The engine's texts are UTF-8.
inline QString qstr(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The program's name: the title of every message box.
inline QString app_name() {
  return qstr(kestrum::APP_NAME);
}

}  // namespace kestrum::window
