#pragma once

namespace kestrum::window {

// Every colour the window paints with, as "#rrggbb" texts for the style sheet
// and QColor alike.
namespace colour {
inline constexpr const char* OUTER = "#0a0d12";              // the outer area and the status line
inline constexpr const char* PANEL = "#11161d";              // raised panels and their labels
inline constexpr const char* TITLE = "#e5f0ff";              // panel titles
inline constexpr const char* CAPTION = "#8ea3bf";            // descriptions and captions
inline constexpr const char* STATUS = "#7fd0ff";             // the status line's text
inline constexpr const char* ACCENT_HOVER = "#224a67";       // a main button under the pointer
inline constexpr const char* ACCENT_HOVER_TEXT = "#ffffff";  // its text (9.4:1 on it)
inline constexpr const char* TABLE = "#0e1319";              // the item table's rows
inline constexpr const char* TEXT = "#d7e0eb";          // the item table's and detail area's text
inline constexpr const char* SELECTED = "#18334c";      // the selected row
inline constexpr const char* HEADING = "#18202a";       // the item table's heading
inline constexpr const char* HEADING_TEXT = "#ffffff";  // its text
inline constexpr const char* DETAIL = "#0b1016";        // the detail area
inline constexpr const char* CURSOR = "#ffffff";        // the detail area's text cursor
}  // namespace colour

}  // namespace kestrum::window
