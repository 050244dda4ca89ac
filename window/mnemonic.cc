/*
 * Marks the first letter of a command's text as its Alt key.
 */
#include "window/mnemonic.h"

namespace kestrum::window {

QString with_mnemonic(const QString& verb) {
  if (verb.contains('&'))
    return verb;
  // Leading characters that are no letters are skipped: "7 Days" gives "7 &Days".
  for (qsizetype i = 0; i < verb.size(); ++i) {
    if (verb[i].isLetter())
      return verb.left(i) + '&' + verb.mid(i);
  }
  return verb;
}

}  // namespace kestrum::window
