#include "window/detail_pane.h"

#include <QColor>
#include <string>

#include "window/colours.h"

namespace kestrum::window {

namespace {

constexpr int DETAIL_LINES = 10;

}  // namespace

DetailPane::DetailPane(QWidget* parent) : DetailArea(DETAIL_LINES, QColor(colour::CURSOR), parent) {
  setObjectName("detail");
  setAccessibleName("Details");
  // Tab moves on to the next widget instead of typing a tab character.
  setTabChangesFocus(true);
}

bool DetailPane::show_item(const kestrum::OpeningState& opened, std::int64_t item_id) {
  if (!opened.archive)
    return false;
  const kestrum::KestrumArchive& archive = *opened.archive;
  const auto item = archive.get_item(item_id);
  if (!item)
    return false;
  const std::string text = archive.detail_text(*item, archive.get_parts(item_id));
  setPlainText(QString::fromStdString(text));
  return true;
}

}  // namespace kestrum::window
