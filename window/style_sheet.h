#pragma once

#include <QString>

class QWidget;

namespace kestrum::window {

// The window's style roles, given to widgets as the dynamic property "role".
namespace style_role {
inline constexpr const char* PROPERTY = "role";
inline constexpr const char* ROOT = "Root";      // frames of the outer area
inline constexpr const char* PANEL = "Panel";    // raised panels
inline constexpr const char* HEADER = "Header";  // panel titles
inline constexpr const char* SUB = "Sub";        // descriptions and captions
inline constexpr const char* HUD = "HUD";        // the status line
inline constexpr const char* ACCENT = "Accent";  // the two main buttons
}  // namespace style_role

// Gives `widget` a style role. Call before the widget is polished (that is,
// before it is shown), or the style sheet does not see the role.
void set_style_role(QWidget* widget, const char* role);

// The application style sheet: the colours, fonts and padding of every style
// role, of all buttons and entries, of the item table and its heading, and
// of the detail area.
QString quillfen_style_sheet();

}  // namespace kestrum::window
