#include "window/file_drop_router.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

namespace kestrum::window {

namespace {

// Watches the widgets inside the window and hands their file drags to the
// window, at the same place in the window's coordinates.
class FileDropRouter : public QObject {
 public:
  explicit FileDropRouter(QWidget* window) : QObject(window), _window(window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop)
      return false;
    auto* drag = static_cast<QDropEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget == _window || first_local_file(drag->mimeData()).isEmpty())
      return false;

    const QPointF at = widget->mapTo(_window, drag->position());
    if (type == QEvent::Drop) {
      QDropEvent forwarded(at, drag->possibleActions(), drag->mimeData(), drag->buttons(),
                           drag->modifiers());
      _forward(forwarded, *drag);
    } else if (type == QEvent::DragEnter) {
      QDragEnterEvent forwarded(at.toPoint(), drag->possibleActions(), drag->mimeData(),
                                drag->buttons(), drag->modifiers());
      _forward(forwarded, *drag);
    } else {
      QDragMoveEvent forwarded(at.toPoint(), drag->possibleActions(), drag->mimeData(),
                               drag->buttons(), drag->modifiers());
      _forward(forwarded, *drag);
    }
    return true;
  }

 private:
  // Hands `forwarded` to the window's own handlers and gives their answer
  // back to `original`. The event goes straight to the window: sent through
  // the application, a drag event travels on to the widget under the
  // pointer, which is where it came from.
  void _forward(QDropEvent& forwarded, QDropEvent& original) {
    forwarded.setDropAction(original.dropAction());
    forwarded.setAccepted(original.isAccepted());
    static_cast<QObject*>(_window)->event(&forwarded);
    original.setDropAction(forwarded.dropAction());
    original.setAccepted(forwarded.isAccepted());
  }

  QWidget* _window;
};

}  // namespace

QString first_local_file(const QMimeData* mime) {
  if (!mime || !mime->hasUrls())
    return {};
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile())
      return url.toLocalFile();
  }
  return {};
}

QStringList local_files(const QMimeData* mime) {
  QStringList files;
  if (!mime || !mime->hasUrls())
    return files;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile())
      files << url.toLocalFile();
  }
  return files;
}

void route_file_drops_to_window(QWidget* window) {
  auto* router = new FileDropRouter(window);
  // Scroll areas get their drags on their viewports, which are children too.
  for (QWidget* widget : window->findChildren<QWidget*>())
    widget->installEventFilter(router);
}

}  // namespace kestrum::window
