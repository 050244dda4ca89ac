#pragma once

#include <QString>

namespace kestrum::window {

// `verb` with Alt + its first letter as its mnemonic ("Store Copy" gives
// "&Store Copy"); a text that names its mnemonic already, or has no letter,
// is returned as it is. Any thread.
QString with_mnemonic(const QString& verb);

}  // namespace kestrum::window
