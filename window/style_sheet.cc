#include "window/style_sheet.h"

#include <QWidget>
#include <utility>

#include "window/colours.h"

namespace kestrum::window {

void set_style_role(QWidget* widget, const char* role) {
  widget->setProperty(style_role::PROPERTY, QString::fromLatin1(role));
}

QString quillfen_style_sheet() {
  // Buttons, entries, separators and scrollbars keep the theme's colours; only
  // the accent buttons change their background, and only under the pointer,
  // with a light text that stays legible on it (the theme's is dark).
  // A background alone would reach the theme as a palette colour, which Fusion
  // shades into a gradient; with a border the sheet paints it flat.
  QString sheet = QStringLiteral(R"css(
QFrame[role="Root"] {
  background-color: @OUTER@;
}
QFrame[role="Panel"] {
  background-color: @PANEL@;
}
QLabel[role="Header"] {
  background-color: @PANEL@;
  color: @TITLE@;
  font-family: "Segoe UI";
  font-size: 15pt;
  font-weight: bold;
}
QLabel[role="Sub"] {
  background-color: @PANEL@;
  color: @CAPTION@;
  font-family: "Segoe UI";
  font-size: 10pt;
  font-weight: normal;
}
QLabel[role="HUD"] {
  background-color: @OUTER@;
  color: @STATUS@;
  font-family: "Consolas";
  font-size: 10pt;
  font-weight: normal;
}
QPushButton {
  font-family: "Segoe UI";
  font-size: 10pt;
  font-weight: bold;
  padding: 8px;
}
QPushButton[role="Accent"]:hover {
  background-color: @ACCENT_HOVER@;
  color: @ACCENT_HOVER_TEXT@;
  border: 1px solid @ACCENT_HOVER@;
  border-radius: 2px;
}
QLineEdit {
  padding: 7px;
}
QTreeView {
  background-color: @TABLE@;
  color: @TEXT@;
}
QTreeView::item {
  height: 28px;
}
QTreeView::item:selected {
  background-color: @SELECTED@;
}
QHeaderView::section {
  background-color: @HEADING@;
  border: none;
  border-right: 1px solid @TABLE@;
  padding-left: 4px;
  color: @HEADING_TEXT@;
  font-family: "Segoe UI";
  font-size: 10pt;
  font-weight: bold;
}
QPlainTextEdit#detail {
  background-color: @DETAIL@;
  color: @TEXT@;
}
)css");
  // Each @NAME@ is the colour of that name.
  const std::pair<const char*, const char*> colours[] = {
      {"@OUTER@", colour::OUTER},
      {"@PANEL@", colour::PANEL},
      {"@TITLE@", colour::TITLE},
      {"@CAPTION@", colour::CAPTION},
      {"@STATUS@", colour::STATUS},
      {"@ACCENT_HOVER_TEXT@", colour::ACCENT_HOVER_TEXT},
      {"@ACCENT_HOVER@", colour::ACCENT_HOVER},
      {"@TABLE@", colour::TABLE},
      {"@TEXT@", colour::TEXT},
      {"@SELECTED@", colour::SELECTED},
      {"@HEADING@", colour::HEADING},
      {"@HEADING_TEXT@", colour::HEADING_TEXT},
      {"@DETAIL@", colour::DETAIL},
  };
  for (const auto& [name, value] : colours)
    sheet.replace(QLatin1String(name), QLatin1String(value));
  return sheet;
}

}  // namespace kestrum::window
