#pragma once

#include <QString>
#include <QStringList>

class QMimeData;
class QWidget;

namespace kestrum::window {

// The first local file among the URLs a drag carries, or an empty text.
QString first_local_file(const QMimeData* mime);

// Every local file among the URLs a drag carries, in their order.
QStringList local_files(const QMimeData* mime);

// Makes `window` the receiver of every drag that carries a local file,
// wherever over the window it is dropped: widgets inside it that would take
// such a drop as text (the entries, the detail area) pass it on to the window
// instead. Drags of text or of web links stay with the widgets. Covers the
// widgets that exist when called; call once the window is built. Interface
// thread.
void route_file_drops_to_window(QWidget* window);

}  // namespace kestrum::window
