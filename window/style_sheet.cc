#include "window/style_sheet.h"

#include <QWidget>

void set_style_role(QWidget* widget, const char* role) {
  widget->setProperty(style_role::PROPERTY, QString::fromLatin1(role));
}

QString quillfen_style_sheet() {
  // Buttons, entries, separators and scrollbars keep the theme's colours; only
  // the accent buttons change their background, and only under the pointer.
  // A background alone would reach the theme as a palette colour, which Fusion
  // shades into a gradient; with a border the sheet paints it flat.
  return QStringLiteral(R"css(
QFrame[role="Root"] {
  background-color: #0a0d12;
}
QFrame[role="Panel"] {
  background-color: #11161d;
}
QLabel[role="Header"] {
  background-color: #11161d;
  color: #e5f0ff;
  font-family: "Segoe UI";
  font-size: 15pt;
  font-weight: bold;
}
QLabel[role="Sub"] {
  background-color: #11161d;
  color: #8ea3bf;
  font-family: "Segoe UI";
  font-size: 10pt;
  font-weight: normal;
}
QLabel[role="HUD"] {
  background-color: #0a0d12;
  color: #7fd0ff;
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
  background-color: #224a67;
  border: 1px solid #224a67;
  border-radius: 2px;
}
QLineEdit {
  padding: 7px;
}
QTreeView {
  background-color: #0e1319;
  color: #d7e0eb;
}
QTreeView::item {
  height: 28px;
}
QTreeView::item:selected {
  background-color: #18334c;
}
QHeaderView::section {
  background-color: #18202a;
  border: none;
  border-right: 1px solid #0e1319;
  padding-left: 4px;
  color: #ffffff;
  font-family: "Segoe UI";
  font-size: 10pt;
  font-weight: bold;
}
QPlainTextEdit#detail {
  background-color: #0b1016;
  color: #d7e0eb;
}
)css");
}
