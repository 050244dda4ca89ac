// The window's look: theme, fonts, padding and the colours it renders.
#include <QApplication>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/window/shown_window.h"
#include "window/detail_area.h"

namespace look_test {
namespace {

// True when text in `colour` is drawn on `background` within `rect`: some
// pixel is a blend of the two, at least half of it `colour`. Glyph edges are
// blended, and a small font may cover no pixel whole, so an exact match of
// `colour` would depend on the font.
bool shows_text_colour(const QImage& image, const QRect& rect, const QColor& colour,
                       const QColor& background) {
  const int text[3] = {colour.red(), colour.green(), colour.blue()};
  const int back[3] = {background.red(), background.green(), background.blue()};
  int strongest = 0;  // the channel in which the two colours differ most
  // Channel 0 is the starting candidate, so the loop begins at 1. For #e5f0ff on #11161d the
  // differences are 212, 218 and 226, which picks blue. The widest range makes the division below
  // least sensitive to rounding. The two colours must differ: with equal ones the divisor is zero
  // and no pixel can match.
  for (int c = 1; c < 3; ++c) {
    if (std::abs(text[c] - back[c]) > std::abs(text[strongest] - back[strongest]))
      strongest = c;
  }
  constexpr int kTolerance = 6;
  // QRect's bottom() and right() are the last row and column inside it, hence <=. An empty rect
  // runs no iteration and gives false.
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      const int got[3] = {pixel.red(), pixel.green(), pixel.blue()};
      // How far the pixel lies from background (0) to text (1). With blue 255 on 29, a pixel whose
      // blue is 142 gives 113 / 226 = 0.5, which just passes the limit below.
      const double share =
          double(got[strongest] - back[strongest]) / double(text[strongest] - back[strongest]);
      if (share < 0.5 || share > 1.0 + 1e-9)
        continue;
      bool on_blend = true;
      // The share came from one channel, so the other two decide whether the pixel is a real
      // blend. At 0.5 between #11161d and #e5f0ff, red must be near 123 and green near 131; a
      // pixel of another hue with the same blue is rejected.
      for (int c = 0; c < 3; ++c) {
        const double expected = back[c] + share * (text[c] - back[c]);
        on_blend = on_blend && std::abs(got[c] - expected) <= kTolerance;
      }
      if (on_blend)
        return true;
    }
  }
  return false;
}

// The WCAG contrast ratio of two colours, from 1 to 21.
double contrast(const QColor& a, const QColor& b) {
  // Relative luminance: each channel, from 0 to 1, is made linear before weighting, because sRGB
  // values are not proportional to light.
  auto luminance = [](const QColor& colour) {
    auto linear = [](double channel) {
      return channel <= 0.03928 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    // The weights add up to 1, so white gives 1 and black gives 0.
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
  };
  const double lighter = std::max(luminance(a), luminance(b));
  const double darker = std::min(luminance(a), luminance(b));
  // The 0.05 keeps the divisor above zero for black. White against black gives 1.05 / 0.05 = 21,
  // and equal colours give 1.
  return (lighter + 0.05) / (darker + 0.05);
}

// Tests of the window's look that share the window of the base fixture. Rows go straight into the
// table, so row geometry and colours can be tested without adding items to an index.
class LookTest : public ShownWindowTest {
 protected:
  // Adds `count` rows to the table the way the refresh does, after clearing it.
  void fill_table(int count) {
    std::vector<kestrum::ListRow> rows;
    for (int row = 1; row <= count; ++row)
      rows.push_back(window_test::list_row(row, "image-" + std::to_string(row) + ".iso"));
    window->item_table()->rows()->set_rows(std::move(rows));
    // Callers read row rectangles or render right after this, so the new rows have to be laid out
    // first.
    settle();
  }
};

TEST_F(LookTest, PlainFlatThemeWithOneStyleSheet) {
  EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
  EXPECT_FALSE(window->styleSheet().isEmpty());
  // Everything below the window takes its look from that one sheet.
  for (const QWidget* widget : window->findChildren<QWidget*>()) {
    // A sheet set on a child would take precedence over the window's for that child and its
    // descendants, so a later change to the window's sheet might not reach it.
    EXPECT_TRUE(widget->styleSheet().isEmpty()) << widget->objectName().toStdString();
  }
}

TEST_F(LookTest, FontsOfTheStyleRolesAndButtons) {
  struct Font {
    QString widget;
    QString family;
    int points;
    bool bold;
  };
  const std::vector<Font> fonts = {
      {"title", "Segoe UI", 15, true},
      {"sidebar_title", "Segoe UI", 15, true},
      {"index_title", "Segoe UI", 15, true},
      {"title_description", "Segoe UI", 10, false},
      {"sidebar_description", "Segoe UI", 10, false},
      {"index_description", "Segoe UI", 10, false},
      {"kestrum_path_caption", "Segoe UI", 10, false},
      {"selected_item_caption", "Segoe UI", 10, false},
      {"status_label", "Consolas", 10, false},
  };
  for (const Font& expected : fonts) {
    SCOPED_TRACE(expected.widget.toStdString());
    auto* widget = find<QWidget>(expected.widget);
    ASSERT_NE(widget, nullptr);
    // family() is the family asked for, not the one font matching found, so this holds on a
    // machine without Segoe UI too.
    EXPECT_EQ(widget->font().family(), expected.family);
    // pointSize() is -1 for a font sized in pixels, so the style has to give its sizes in points.
    EXPECT_EQ(widget->font().pointSize(), expected.points);
    EXPECT_EQ(widget->font().bold(), expected.bold);
  }
  const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
  // With no buttons found, the loop below would pass without checking anything.
  ASSERT_FALSE(buttons.isEmpty());
  for (const QPushButton* button : buttons) {
    SCOPED_TRACE(button->text().toStdString());
    EXPECT_EQ(button->font().family(), "Segoe UI");
    EXPECT_EQ(button->font().pointSize(), 10);
    EXPECT_TRUE(button->font().bold());
  }
  // The detail area keeps the toolkit's default font.
  EXPECT_EQ(window->detail_pane()->font(), QApplication::font(window->detail_pane()));
}

TEST_F(LookTest, ButtonsAndEntriesArePadded) {
  // Padding 8 inside every button and 7 inside every entry, on all sides.
  window->job_area().cancel_button()->show();
  // The cancel button has just been shown; its height is meaningful once the layout has placed it.
  settle();
  for (QPushButton* button : window->findChildren<QPushButton*>()) {
    SCOPED_TRACE(button->text().toStdString());
    // Heights in the whole-pixel metrics the toolkit lays out with; the text
    // width unrounded, since rounding to the nearest pixel may cut it short.
    const int text_height = QFontMetrics(button->font()).height();
    // Padding counts twice, above and below: a text height of 16 needs a button at least 32 high.
    EXPECT_GE(button->height(), text_height + 2 * 8);
    // The size hint is checked, not the actual width, because a layout may stretch a button and so
    // hide missing padding.
    EXPECT_GE(button->sizeHint().width(),
              QFontMetricsF(button->font()).horizontalAdvance(button->text()) + 2 * 8);
  }
  window->job_area().cancel_button()->hide();
  for (const QLineEdit* entry : window->findChildren<QLineEdit*>()) {
    SCOPED_TRACE(entry->objectName().toStdString());
    // Height alone is checked, since an entry's width does not follow from its text.
    EXPECT_GE(entry->height(), QFontMetrics(entry->font()).height() + 2 * 7);
  }
}

TEST_F(LookTest, CancelShowsItsWholeTextWhileAJobRuns) {
  // Keeps a job running until release(), so the cancel button can be measured while it is visible.
  window_test::HeldJob job;
  job.start(*window);
  settle();
  QPushButton* cancel = window->job_area().cancel_button();
  ASSERT_TRUE(cancel->isVisible());
  // The text, with the fonts this machine has, fits inside the button's
  // padding; and the whole button lies inside the status bar and the window.
  const QFontMetricsF metrics(cancel->font());
  const QRectF text = metrics.boundingRect(cancel->text());
  // Here the actual width counts, unlike in the padding test: the button must really have been
  // given the room its text needs.
  EXPECT_GE(cancel->width(), text.width() + 2 * 8);
  EXPECT_GE(cancel->height(), metrics.height() + 2 * 8);
  auto* bar = find<QWidget>("status_bar");
  ASSERT_NE(bar, nullptr);
  // geometry() is in the coordinates of the button's parent, so this comparison relies on the
  // status bar being that parent.
  EXPECT_TRUE(bar->rect().contains(cancel->geometry()));
  EXPECT_TRUE(window->rect().contains(rect_in(cancel, window.get())));
  job.release();
  // The job has to end before the test does, so that it is not still running while the fixture
  // tears the window down.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->jobs().running(); }, 60000));
}

TEST_F(LookTest, TableRowsAreTwentyEightPixelsHigh) {
  fill_table(3);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(window->item_table()->row_rect(row).height(), 28);
  }
}

TEST_F(LookTest, AreasRenderInTheirColours) {
  fill_table(3);
  // Selecting the middle row leaves row 0 to show the plain row colour and row 2 to mark where the
  // empty area starts.
  window->item_table()->select_row(1);
  settle();
  ItemTable* tree = window->item_table();
  const QRect first = tree->row_rect(0);
  const QRect selected = tree->row_rect(1);
  const QRect last = tree->row_rect(2);
  // Rows are painted on the viewport, and row_rect() is in its coordinates, so the row samples are
  // taken relative to it.
  QWidget* rows = tree->viewport();
  // In the ID column, right of its short text.
  const int id_x = tree->columnWidth(0) - 6;

  struct Sample {
    std::string area;
    QWidget* widget;
    QPoint point;
    QString colour;
  };
  auto* outer = find<QWidget>("outer");
  auto* title_box = find<QWidget>("title_box");
  auto* sidebar = find<QWidget>("sidebar");
  auto* main_panel = find<QWidget>("main_panel");
  auto* status_bar = find<QWidget>("status_bar");
  QWidget* status = window->job_area().status_label();
  QWidget* detail = window->detail_pane();
  QWidget* heading = tree->header();
  ASSERT_TRUE(outer && title_box && sidebar && main_panel && status_bar);
  // The points sit near edges, in margins or in empty stretches, so that a glyph does not cover
  // the background being sampled. Moving a widget's text or margins may mean moving its point.
  const std::vector<Sample> samples = {
      {"outer area", outer, {4, 4}, "#0a0d12"},
      {"gap between band and body",
       outer,
       {outer->width() / 2, title_box->height() + 14 + 6},
       "#0a0d12"},
      {"title box", title_box, {title_box->width() - 5, 5}, "#11161d"},
      {"sidebar", sidebar, {4, sidebar->height() / 2}, "#11161d"},
      {"main panel", main_panel, {4, main_panel->height() / 2}, "#11161d"},
      {"status strip", status, {status->width() / 2, 0}, "#0a0d12"},
      {"status bar around it",
       status_bar,
       {status_bar->width() - 3, status_bar->height() / 2},
       "#11161d"},
      {"table row", rows, {id_x, first.center().y()}, "#0e1319"},
      {"selected row", rows, {id_x, selected.center().y()}, "#18334c"},
      {"below the last row", rows, {id_x, (last.bottom() + rows->height()) / 2}, "#0e1319"},
      {"table heading", heading, {tree->columnWidth(0) - 6, heading->height() / 2}, "#18202a"},
      {"detail area", detail, {detail->width() - 4, detail->height() - 4}, "#0b1016"},
  };
  // The sample below the rows lies halfway between the last row and the viewport's bottom. With a
  // last bottom of 83 and a height of 200 it is at y = 141, and more than one row's height is free
  // there.
  ASSERT_LT(last.bottom() + 28, rows->height()) << "no empty area below the rows";
  const QImage image = render();
  for (const Sample& sample : samples) {
    EXPECT_EQ(colour_name(pixel(image, sample.widget, sample.point)), sample.colour.toStdString())
        << sample.area;
  }
}

TEST_F(LookTest, TextsRenderInTheirColours) {
  fill_table(2);
  // The detail area needs some text, or there would be no glyph pixels to find in it.
  window->detail_pane()->setPlainText("ID: 1\nName: image.iso");
  settle();
  struct Text {
    QString widget;
    QString colour;
    QString background;
  };
  const std::vector<Text> texts = {
      {"title", "#e5f0ff", "#11161d"},
      {"index_title", "#e5f0ff", "#11161d"},
      {"title_description", "#8ea3bf", "#11161d"},
      {"kestrum_path_caption", "#8ea3bf", "#11161d"},
      {"status_label", "#7fd0ff", "#0a0d12"},
      {"detail", "#d7e0eb", "#0b1016"},
  };
  const QImage image = render();
  for (const Text& text : texts) {
    SCOPED_TRACE(text.widget.toStdString());
    auto* widget = find<QWidget>(text.widget);
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(shows_text_colour(image, rect_in(widget, window.get()), QColor(text.colour),
                                  QColor(text.background)));
  }
  ItemTable* tree = window->item_table();
  // The row's rectangle is mapped to window coordinates to match the image, then clipped to the
  // viewport, since a row may reach past the visible part and pixels there belong to other
  // widgets.
  const QRect row = tree->row_rect(0);
  EXPECT_TRUE(
      shows_text_colour(image,
                        QRect(tree->viewport()->mapTo(window.get(), row.topLeft()), row.size())
                            .intersected(rect_in(tree->viewport(), window.get())),
                        QColor("#d7e0eb"), QColor("#0e1319")));
  EXPECT_TRUE(shows_text_colour(image, rect_in(tree->header(), window.get()), QColor("#ffffff"),
                                QColor("#18202a")));
}

TEST_F(LookTest, AccentButtonsChangeTheirBackgroundOnlyUnderThePointer) {
  const QColor accent("#224a67");
  // Renders anew on each call, because the colour depends on where the pointer is at that moment.
  auto background = [&](QPushButton* button) {
    // Inside the button's padding, left of its text.
    return pixel(render(), button, QPoint(5, button->height() / 2));
  };
  auto* away = find<QWidget>("title_box");
  ASSERT_NE(away, nullptr);
  struct Case {
    QString button;
    bool accent;
  };
  const std::vector<Case> cases = {
      {"Initialize / Reload Kestrum", true},
      {"Ingest Local ISO", true},
      {"Refresh Index", false},
      {"Browse", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button.toStdString());
    auto* button = find<QPushButton>(c.button);
    ASSERT_NE(button, nullptr);
    // The pointer starts off the button, so the colour taken as normal is not already the hovered
    // one.
    QTest::mouseMove(away, QPoint(5, 5));
    settle();
    const QColor normal = background(button);
    EXPECT_NE(normal, accent);

    QTest::mouseMove(button, QPoint(5, button->height() / 2));
    settle();
    // Confirms that the button has noticed the pointer; otherwise a missing colour change could
    // come from the mouse move and not from the style.
    ASSERT_TRUE(button->underMouse());
    const QColor hovered = background(button);
    if (c.accent) {
      EXPECT_EQ(colour_name(hovered), colour_name(accent));
      // The text on it, as drawn: its strongest pixel against the background
      // reaches WCAG's 4.5:1.
      const QImage image = render();
      // Nine pixels come off each side, the padding of 8 and one more, so border pixels cannot
      // count as text. A button of 120 by 34 leaves 102 by 16 to scan.
      const QRect inside = QRect(QPoint(0, 0), button->size()).adjusted(9, 9, -9, -9);
      double strongest = 1;
      for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x)
          strongest = std::max(strongest, contrast(pixel(image, button, {x, y}), accent));
      }
      EXPECT_GE(strongest, 4.5);
    } else {
      // Other buttons may still change under the pointer, as long as they do not take the accent
      // colour.
      EXPECT_NE(hovered, accent);
    }

    QTest::mouseMove(away, QPoint(5, 5));
    settle();
    EXPECT_FALSE(button->underMouse());
    EXPECT_EQ(colour_name(background(button)), colour_name(normal));
  }
}

TEST_F(LookTest, DetailCursorIsWhite) {
  // The cast gives access to cursor_shown(), which the checks below use.
  auto* detail = dynamic_cast<DetailArea*>(window->detail_pane());
  ASSERT_NE(detail, nullptr);
  detail->setPlainText("ID: 1");
  window->activateWindow();
  detail->setFocus();
  // A widget has keyboard focus only while its window is active, so activation must finish before
  // hasFocus() is checked.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  ASSERT_TRUE(detail->hasFocus());
  // At the end of the text no glyph follows the cursor, so the pixel to its right should show
  // plain background.
  detail->moveCursor(QTextCursor::End);
  settle();
  ASSERT_TRUE(detail->cursor_shown());
  const QRect cursor = detail->cursorRect();
  const QImage image = render();
  const QPoint middle(cursor.left(), cursor.center().y());
  EXPECT_EQ(colour_name(pixel(image, detail->viewport(), middle)), "#ffffff");
  // The toolkit's own cursor (an inverted bar) is not drawn beside it.
  EXPECT_EQ(colour_name(pixel(image, detail->viewport(), middle + QPoint(1, 0))), "#0b1016");

  // Without focus there is no cursor.
  window->item_table()->setFocus();
  settle();
  EXPECT_FALSE(detail->cursor_shown());
  // A new image is needed, as the earlier one still holds the cursor. The point stays the same
  // because the text has not changed.
  EXPECT_NE(colour_name(pixel(render(), detail->viewport(), middle)), "#ffffff");
}

}  // namespace
}  // namespace look_test
