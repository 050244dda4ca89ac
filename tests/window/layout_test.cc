// The window's widgets: texts, order, sizes, gaps and how they grow.
#include <QAccessible>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/window/shown_window.h"
#include "window/elided_label.h"
#include "window/first_size.h"

namespace look_test {
namespace {

constexpr int PADDING = 14;

bool is_separator(const QWidget* widget) {
  const auto* frame = qobject_cast<const QFrame*>(widget);
  return frame && frame->frameShape() == QFrame::HLine;
}

// One sidebar item as text: kind, text and style role.
std::string describe(const QWidget* widget) {
  const QString role = widget->property("role").toString();
  const QString styled = role.isEmpty() ? QString() : " (" + role + ")";
  if (const auto* label = qobject_cast<const QLabel*>(widget)) {
    return ("label " + label->text() + styled).toStdString();
  }
  if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
    return ("button " + button->text() + styled).toStdString();
  }
  if (qobject_cast<const QLineEdit*>(widget)) {
    return ("entry " + widget->accessibleName()).toStdString();
  }
  if (is_separator(widget))
    return "separator";
  std::vector<const QWidget*> parts;
  for (const QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    parts.push_back(child);
  }
  std::sort(parts.begin(), parts.end(),
            [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
  std::string text = "row" + styled.toStdString() + ":";
  for (const QWidget* part : parts)
    text += " " + describe(part);
  return text;
}

// The widgets stacked in a frame, from the top.
std::vector<QWidget*> stacked(QWidget* frame) {
  std::vector<QWidget*> children;
  for (QWidget* child : frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    children.push_back(child);
  }
  std::sort(children.begin(), children.end(),
            [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
  return children;
}

// The first and last rows of `widget` in which `image` (of the whole window)
// differs from `background` along the widget's horizontal middle, in window
// coordinates; {-1, -1} when the widget shows nothing.
std::pair<int, int> visible_rows(const QImage& image, const QWidget* widget, QColor background,
                                 const QWidget* window) {
  const QRect rect = rect_in(widget, window);
  const int x = rect.center().x();
  int first = -1;
  int last = -1;
  for (int y = rect.top() - 4; y <= rect.bottom() + 4; ++y) {
    if (image.pixelColor(x, y) != background) {
      if (first < 0)
        first = y;
      last = y;
    }
  }
  return {first, last};
}

class LayoutTest : public ShownWindowTest {};

TEST_F(LayoutTest, WindowTitleIconAndMinimumSize) {
  EXPECT_EQ(window->windowTitle(), "Quillfen 0.1.0");
  // The program's own icon, drawn from its resources at any size.
  const QIcon icon = window->windowIcon();
  ASSERT_FALSE(icon.isNull());
  for (const int side : {16, 48, 256}) {
    const QImage image = icon.pixmap(side, side).toImage();
    ASSERT_FALSE(image.isNull()) << side;
    EXPECT_EQ(image.width(), side);
    // Drawn, not blank: the corner and the middle differ.
    EXPECT_NE(image.pixelColor(side / 2, side / 2), image.pixelColor(0, 0)) << side;
  }
  // Small enough for half of a 1920 x 1080 screen and for 1280 x 720.
  EXPECT_EQ(window->minimumSize(), QSize(960, 600));
  EXPECT_TRUE(window->acceptDrops());
  // The minimum is really reachable: the layout does not hold the window larger.
  resize_window(960, 600);
  // The menu bar sits above the outer area.
  const int menu = window->menuBar()->height();
  EXPECT_EQ(find<QWidget>("outer")->size(), QSize(960, 600 - menu));
}

TEST_F(LayoutTest, FirstSizeShowsEverySidebarItemWithoutScrolling) {
  auto* column = find<QScrollArea>("sidebar_scroll");
  auto* sidebar = find<QFrame>("sidebar");
  ASSERT_TRUE(column && sidebar);
  // What the sidebar needs on this machine's fonts, and the window height
  // that gives it that: the column runs from its top to the outer padding.
  const int sidebar_needed = sidebar->sizeHint().height();
  const int window_needed = rect_in(column, window.get()).top() + sidebar_needed + PADDING;
  RecordProperty("sidebar_needed_height", sidebar_needed);
  RecordProperty("window_needed_height", window_needed);
  std::printf("sidebar needs %d px; window needs %d px; first size %dx%d\n", sidebar_needed,
              window_needed, window->width(), window->height());
  ASSERT_LE(window_needed, window->screen()->availableGeometry().height())
      << "the test screen is too small to tell";

  EXPECT_EQ(window->width(), 1280);
  EXPECT_EQ(window->height(), std::max(760, window_needed));
  EXPECT_FALSE(column->verticalScrollBar()->isVisible());
  EXPECT_EQ(sidebar->height(), column->viewport()->height());
  // Every item whole, inside the column and the window.
  const std::vector<QWidget*> items = stacked(sidebar);
  ASSERT_EQ(items.size(), 21u);
  for (const QWidget* item : items) {
    SCOPED_TRACE(describe(item));
    EXPECT_TRUE(column->viewport()->rect().contains(rect_in(item, column->viewport())));
    EXPECT_LE(rect_in(item, window.get()).bottom(), window->height() - 1 - PADDING);
  }
}

TEST_F(LayoutTest, FirstHeightGrowsForTheContentUpToTheScreen) {
  struct Case {
    int needed;
    int available;
    int first;
  };
  const std::vector<Case> cases = {
      {600, 1080, 760},  // fits: the usual size
      {760, 1080, 760},  // exactly
      {761, 1080, 761},  // as tall as the content needs
      {900, 1080, 900},  //
      {900, 850, 850},   // no taller than the screen
      {900, 700, 700},   // a screen too small: as tall as it, the sidebar scrolls
      {600, 700, 700},   //
      {900, 500, 600},   // never below the minimum
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_window_height(760, c.needed, c.available, 600), c.first)
        << c.needed << " needed, " << c.available << " available";
  }
  // The width: the usual 1280, no wider than the screen, never below the minimum.
  EXPECT_EQ(first_window_width(1280, 1920, 960), 1280);
  EXPECT_EQ(first_window_width(1280, 1000, 960), 1000);
  EXPECT_EQ(first_window_width(1280, 800, 960), 960);
}

TEST_F(LayoutTest, SidebarItemsInOrderWithTheirTextsPlacesAndGaps) {
  enum Placement { left, across };
  struct Item {
    std::string what;
    Placement placement;
    int gap_above;  // from the item above, or from the sidebar's top edge
  };
  const std::vector<Item> expected = {
      {"label Kestrum Control (Header)", left, PADDING},
      {"label Choose a kestrum root, then ingest local ISOs or download them directly. (Sub)", left,
       4},
      {"label Kestrum Path (Sub)", left, 12},
      {"row (Panel): entry Kestrum Path button Browse", across, 4},
      {"button Initialize / Reload Kestrum (Accent)", across, 10},
      {"separator", across, 16 + 8},
      {"label Local ISO (Sub)", left, 8},
      {"row (Panel): entry Local ISO button Pick", across, 4},
      {"label Download URL (Sub)", left, 8 + 8},
      {"entry Download URL", across, 4},
      {"label Split Size MB (Sub)", left, 8},
      {"entry Split Size MB", left, 4},
      {"button Ingest Local ISO (Accent)", across, 12},
      {"button Download + Ingest", across, 8},
      {"button Refresh Index", across, 8},
      {"separator", across, 16 + 8},
      {"label Selected Item (Sub)", left, 8},
      {"button Verify Checksum", across, 6},
      {"button Rebuild To Folder", across, 8},
      {"button Start in Virtual Machine", across, 8},
      {"button Open Kestrum Folder", across, 8},
  };
  resize_window(1280, 1000);  // tall enough for the whole sidebar
  auto* sidebar = find<QFrame>("sidebar");
  ASSERT_NE(sidebar, nullptr);
  EXPECT_EQ(sidebar->property("role").toString(), "Panel");
  const std::vector<QWidget*> items = stacked(sidebar);
  ASSERT_EQ(items.size(), expected.size());
  const int inner_width = sidebar->width() - 2 * PADDING;
  int previous_bottom = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE("sidebar item " + std::to_string(i + 1));
    const QWidget* item = items[i];
    EXPECT_EQ(describe(item), expected[i].what);
    EXPECT_EQ(item->x(), PADDING);
    if (expected[i].placement == across) {
      EXPECT_EQ(item->width(), inner_width);
    } else {
      EXPECT_EQ(item->width(), item->sizeHint().width());
    }
    // Nothing squeezed: every item has the height it asks for.
    const int wanted =
        item->hasHeightForWidth()
            ? item->heightForWidth(item->width())
            : std::clamp(item->sizeHint().height(), item->minimumHeight(), item->maximumHeight());
    EXPECT_EQ(item->height(), wanted);
    EXPECT_EQ(item->y() - previous_bottom, expected[i].gap_above);
    previous_bottom = item->y() + item->height();
  }
  // The height left over lies below the last button.
  EXPECT_GT(sidebar->height() - previous_bottom, PADDING);
}

TEST_F(LayoutTest, SeparatorLinesAreVisibleExactlyWhereTheirFramesLie) {
  // The gaps around a separator are gaps to its visible line: the line fills
  // its frame, and "Initialize / Reload Kestrum" and "Refresh Index" end 24 px
  // above the line.
  resize_window(1280, 1000);
  const QImage image = render();
  const QColor panel("#11161d");
  for (const auto& [separator_name, button_name] :
       {std::pair{"archive_separator", "Initialize / Reload Kestrum"},
        std::pair{"item_separator", "Refresh Index"}}) {
    SCOPED_TRACE(separator_name);
    auto* separator = find<QFrame>(separator_name);
    auto* button = find<QPushButton>(button_name);
    ASSERT_TRUE(separator && button);
    const QRect line = rect_in(separator, window.get());
    const auto [first, last] = visible_rows(image, separator, panel, window.get());
    EXPECT_EQ(first, line.top());
    EXPECT_EQ(last, line.bottom());
    const QRect above = rect_in(button, window.get());
    EXPECT_EQ(first - (above.bottom() + 1), 24);
  }
}

TEST_F(LayoutTest, EntryRowsPutTheButtonEightPixelsRightOfTheEntry) {
  for (const auto& [row_name, entry_name, button_name] :
       {std::tuple{"kestrum_path_row", "Kestrum Path", "Browse"},
        std::tuple{"local_iso_row", "Local ISO", "Pick"}}) {
    SCOPED_TRACE(row_name);
    auto* row = find<QFrame>(row_name);
    auto* entry = find<QLineEdit>(entry_name);
    auto* button = find<QPushButton>(button_name);
    ASSERT_TRUE(row && entry && button);
    EXPECT_EQ(entry->parentWidget(), row);
    EXPECT_EQ(entry->x(), 0);
    EXPECT_EQ(button->x() - (entry->x() + entry->width()), 8);
    EXPECT_EQ(button->x() + button->width(), row->width());
    EXPECT_EQ(button->width(), button->sizeHint().width());
  }
}

TEST_F(LayoutTest, EntriesAreSizedInAverageCharactersAndOnlyTheStretchedOnesWiden) {
  auto* sidebar = find<QFrame>("sidebar");
  ASSERT_NE(sidebar, nullptr);
  // What a plain entry with the same font and style sheet adds to its text width.
  auto* reference = new QLineEdit(sidebar);
  reference->ensurePolished();
  const QFontMetrics metrics(reference->font());
  const int overhead = reference->sizeHint().width() - 17 * metrics.horizontalAdvance(u'x');
  delete reference;

  struct Entry {
    QString name;
    int chars;
    bool widens;
    QString value;
  };
  const std::vector<Entry> entries = {
      {"Kestrum Path", 30, true, home + "/Quillfen"},
      {"Local ISO", 30, true, ""},
      {"Download URL", 38, true, ""},
      {"Split Size MB", 12, false, "2000"},
  };
  std::vector<int> widths;
  for (const Entry& wanted_entry : entries) {
    SCOPED_TRACE(wanted_entry.name.toStdString());
    auto* entry = find<QLineEdit>(wanted_entry.name);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(QFontMetrics(entry->font()).averageCharWidth(), metrics.averageCharWidth());
    const int natural = metrics.averageCharWidth() * wanted_entry.chars + overhead;
    EXPECT_EQ(entry->sizeHint().width(), natural);
    EXPECT_GE(entry->width(), natural);
    if (!wanted_entry.widens) {
      EXPECT_EQ(entry->width(), natural);
    }
    EXPECT_EQ(entry->text(), wanted_entry.value);
    widths.push_back(entry->width());
  }

  // A wider sidebar widens the root path, local ISO and URL entries by as
  // much; the split size entry keeps its 12 characters.
  sidebar->setMinimumWidth(sidebar->width() + 100);
  settle();
  auto* column = find<QScrollArea>("sidebar_scroll");
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->viewport()->width(), sidebar->width()) << "the wider sidebar is cut off";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name.toStdString());
    EXPECT_EQ(find<QLineEdit>(entries[i].name)->width(), widths[i] + (entries[i].widens ? 100 : 0));
  }
}

TEST_F(LayoutTest, TitleBoxAndBodyFrames) {
  auto* outer = find<QFrame>("outer");
  auto* band = find<QFrame>("top_band");
  auto* title_box = find<QFrame>("title_box");
  auto* title = find<QLabel>("title");
  auto* subtitle = find<QLabel>("title_description");
  auto* body = find<QFrame>("body");
  auto* sidebar_column = find<QScrollArea>("sidebar_scroll");
  auto* main_panel = find<QFrame>("main_panel");
  ASSERT_TRUE(outer && band && title_box && title && subtitle && body && sidebar_column &&
              main_panel);

  resize_window(1280, 760);
  EXPECT_EQ(window->centralWidget(), outer);
  // Below the menu bar, the outer area takes the rest of the window.
  const int menu = window->menuBar()->height();
  EXPECT_GT(menu, 0);
  EXPECT_EQ(window->menuBar()->geometry(), QRect(0, 0, 1280, menu));
  EXPECT_EQ(outer->geometry(), QRect(0, menu, 1280, 760 - menu));
  const std::vector<std::pair<QFrame*, QString>> roles = {
      {outer, "Root"}, {band, "Root"}, {body, "Root"}, {title_box, "Panel"}, {main_panel, "Panel"}};
  for (const auto& [frame, role] : roles) {
    EXPECT_EQ(frame->property("role").toString(), role) << frame->objectName().toStdString();
  }
  EXPECT_EQ(title->text(), "Quillfen");
  EXPECT_EQ(title->property("role").toString(), "Header");
  EXPECT_EQ(subtitle->text(),
            "A local ISO archive with checksum verification, indexing, and FAT32-aware storage.");
  EXPECT_EQ(subtitle->property("role").toString(), "Sub");
  EXPECT_FALSE(subtitle->wordWrap());

  // Outer padding 14; the title box spans the band, which keeps its natural height.
  EXPECT_EQ(rect_in(band, window.get()),
            QRect(14, menu + 14, 1280 - 28, band->sizeHint().height()));
  EXPECT_EQ(rect_in(title_box, band), QRect(QPoint(0, 0), band->size()));
  // Inside the title box: padding 14, header label, 4 px, the one-line subtitle.
  EXPECT_EQ(rect_in(title, title_box).topLeft(), QPoint(14, 14));
  EXPECT_EQ(subtitle->x(), 14);
  EXPECT_EQ(subtitle->y() - (title->y() + title->height()), 4);
  EXPECT_EQ(subtitle->width(), subtitle->sizeHint().width());
  EXPECT_EQ(title_box->height() - (subtitle->y() + subtitle->height()), 14);

  // The body below a 12 px gap, to the outer area's padding.
  const QRect band_rect = rect_in(band, window.get());
  const QRect body_rect = rect_in(body, window.get());
  EXPECT_EQ(body_rect.top() - (band_rect.bottom() + 1), 12);
  EXPECT_EQ(body_rect, QRect(14, body_rect.top(), 1280 - 28, 760 - 14 - body_rect.top()));
  // Sidebar at the left, 12 px gap, the main panel takes the rest.
  EXPECT_EQ(sidebar_column->geometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(sidebar_column->height(), body->height());
  EXPECT_EQ(main_panel->x() - (sidebar_column->x() + sidebar_column->width()), 12);
  EXPECT_EQ(main_panel->geometry(),
            QRect(main_panel->x(), 0, body->width() - main_panel->x(), body->height()));
}

TEST_F(LayoutTest, MainPanelGrid) {
  auto* panel = find<QFrame>("main_panel");
  auto* header = find<QFrame>("index_header");
  auto* heading = find<QLabel>("index_title");
  auto* description = find<QLabel>("index_description");
  auto* status_bar = find<QFrame>("status_bar");
  ItemTable* tree = window->item_table();
  QScrollBar* scrollbar = window->table_scrollbar();
  QPlainTextEdit* detail = window->detail_pane();
  ASSERT_TRUE(panel && header && heading && description && status_bar && tree && scrollbar &&
              detail);

  EXPECT_EQ(heading->text(), "Kestrum Index");
  EXPECT_EQ(heading->property("role").toString(), "Header");
  EXPECT_EQ(description->text(),
            "Direct ISOs stay intact. Oversized ISOs are stored as deterministic parts with "
            "manifests and rebuild support.");
  EXPECT_EQ(description->property("role").toString(), "Sub");
  EXPECT_FALSE(description->wordWrap());
  EXPECT_EQ(description->width(), description->sizeHint().width());
  EXPECT_EQ(header->property("role").toString(), "Panel");
  EXPECT_EQ(status_bar->property("role").toString(), "Panel");
  EXPECT_EQ(heading->geometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(description->y() - (heading->y() + heading->height()), 4);
  EXPECT_EQ(header->height(), description->y() + description->height());

  // Rows: header, 12 px, table, 12 px, detail area, 12 px, status bar; padding 14.
  const QRect table = rect_in(tree, panel);
  EXPECT_EQ(header->geometry().topLeft(), QPoint(PADDING, PADDING));
  EXPECT_EQ(table.top() - (header->geometry().bottom() + 1), 12);
  EXPECT_EQ(detail->y() - (table.bottom() + 1), 12);
  EXPECT_EQ(status_bar->y() - (detail->geometry().bottom() + 1), 12);
  EXPECT_EQ(panel->height() - (status_bar->geometry().bottom() + 1), PADDING);
  // Column 0 ends where the scrollbar begins; the scrollbar is as wide as a
  // scrollbar and as tall as the table.
  EXPECT_EQ(table.left(), PADDING);
  const int scrollbar_width =
      scrollbar->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scrollbar);
  EXPECT_EQ(scrollbar->geometry(),
            QRect(table.right() + 1, table.top(), scrollbar_width, table.height()));
  EXPECT_EQ(panel->width() - (scrollbar->geometry().right() + 1), PADDING);
  for (const QWidget* widget : {static_cast<QWidget*>(header), static_cast<QWidget*>(detail),
                                static_cast<QWidget*>(status_bar)}) {
    EXPECT_EQ(widget->x(), table.left()) << widget->objectName().toStdString();
    EXPECT_EQ(widget->width(), table.width()) << widget->objectName().toStdString();
  }
}

TEST_F(LayoutTest, StatusLineSitsLeftAsWideAsItsTextWithTheProgressBarAtTheRight) {
  auto* bar = find<QFrame>("status_bar");
  auto* status = qobject_cast<ElidedLabel*>(window->job_area().status_label());
  QProgressBar* progress = window->job_area().progress_bar();
  ASSERT_TRUE(bar && status && progress);
  EXPECT_EQ(status->parentWidget(), bar);
  EXPECT_EQ(status->property("role").toString(), "HUD");
  EXPECT_EQ(status->text(), window->job_area().status()->get());
  EXPECT_FALSE(progress->isVisible());

  // The label starts at the bar's left edge and is wide enough for its whole
  // text, but not stretched: less than one more character. The text's width is
  // taken unrounded, since the toolkit rounds label sizes up and font metrics
  // to the nearest pixel.
  const QFontMetricsF metrics(status->font());
  auto expect_whole_text_at_the_left = [&](const QString& text) {
    EXPECT_EQ(status->text(), text);
    EXPECT_EQ(status->shown_text(), text);
    EXPECT_TRUE(status->toolTip().isEmpty());
    EXPECT_EQ(status->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(status->height(), bar->height());
    const double advance = metrics.horizontalAdvance(text);
    EXPECT_GE(status->width(), advance);
    EXPECT_LT(status->width(), advance + metrics.averageCharWidth());
  };
  const int height = bar->height();
  for (const QString& text :
       {QString("Ready"), QString("Ingesting a-rather-long-name.iso (1.5 GB)")}) {
    SCOPED_TRACE(text.toStdString());
    window->job_area().status()->set(text);
    settle();
    expect_whole_text_at_the_left(text);

    // Shown, the progress bar lies at the right end, clear of the text, and
    // the bar keeps its height.
    progress->show();
    settle();
    expect_whole_text_at_the_left(text);
    EXPECT_EQ(progress->geometry().right(), bar->width() - 1);
    EXPECT_GT(progress->x(), status->geometry().right());
    EXPECT_EQ(bar->height(), height);
    progress->hide();
    settle();
  }

  // A text longer than the room: cut with "…" where the room ends (at the
  // bar's end, or before the progress bar), the whole text in the tooltip.
  const QString long_text =
      "Downloading https://mirror.example.org/" + QString("very-long-path/").repeated(20) + "x.iso";
  window->job_area().status()->set(long_text);
  settle();
  for (const bool with_progress : {false, true}) {
    SCOPED_TRACE(with_progress ? "beside the progress bar" : "alone");
    progress->setVisible(with_progress);
    settle();
    const int room = with_progress ? progress->x() : bar->width();
    EXPECT_EQ(status->text(), long_text);
    EXPECT_EQ(status->x(), 0);
    EXPECT_LE(status->geometry().right(), room - 1);
    EXPECT_GT(status->width(), room / 2);
    const QString shown = status->shown_text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(long_text.startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(shown), status->width());
    EXPECT_EQ(status->toolTip(), long_text);
    EXPECT_EQ(bar->height(), height);
  }

  // The Cancel button of a running job comes last, right of the progress bar,
  // and the status text makes room for it; the bar grows to the button's
  // natural height while it shows, and shrinks back after.
  QPushButton* cancel = window->job_area().cancel_button();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->parentWidget(), bar);
  EXPECT_FALSE(cancel->isVisible());
  EXPECT_EQ(cancel->text(), "Cancel");
  EXPECT_EQ(cancel->accessibleName(), "Cancel Job");
  progress->show();
  cancel->show();
  settle();
  EXPECT_EQ(cancel->geometry().right(), bar->width() - 1);
  EXPECT_EQ(progress->geometry().right(), cancel->x() - 1);
  EXPECT_LE(status->geometry().right(), progress->x() - 1);
  EXPECT_EQ(cancel->height(), cancel->sizeHint().height());
  EXPECT_EQ(bar->height(), std::max(height, cancel->height()));
  EXPECT_EQ(status->height(), bar->height());
  cancel->hide();
  progress->hide();
  settle();
  EXPECT_EQ(bar->height(), height);
  // The window did not grow for it.
  EXPECT_EQ(window->width(), 1280);
}

TEST_F(LayoutTest, StatusLineTellsAssistiveTechnologyItsText) {
  QLabel* status = window->job_area().status_label();
  ASSERT_NE(status, nullptr);
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(status);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->text(QAccessible::Name), window->job_area().status()->get());
  EXPECT_EQ(reader->text(QAccessible::Description), "Status");
  // A status bar, whose changes screen readers announce.
  EXPECT_EQ(reader->role(), QAccessible::StatusBar);

  const QString long_text = "Job failed " + QString("because of a long reason ").repeated(30);
  for (const QString& text : {QString("Job failed"), QString("Checksum OK"),
                              QString("Downloading http://h/x.iso?a=1&b=2"), long_text}) {
    SCOPED_TRACE(text.left(20).toStdString());
    window->job_area().status()->set(text);
    settle();
    // The whole text, even where the line shows it cut. (The change is
    // announced by setting the name; without a display there is no
    // accessibility bridge that would pass the announcement on.)
    EXPECT_EQ(reader->text(QAccessible::Name), text);
    EXPECT_EQ(reader->text(QAccessible::Description), "Status");
  }
}

TEST_F(LayoutTest, ProgressBarTellsItsVisibleTextAsItsValue) {
  QProgressBar* progress = window->job_area().progress_bar();
  QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(progress);
  ASSERT_NE(reader, nullptr);
  window->job_area().show_progress({kestrum::Phase::downloading, 70, 1000}, 2.1);
  settle();
  EXPECT_EQ(progress->text(), "7% downloading 2.1 MB/s");
  EXPECT_EQ(reader->text(QAccessible::Value), "7% downloading 2.1 MB/s");
  EXPECT_EQ(reader->role(), QAccessible::ProgressBar);
  EXPECT_EQ(reader->text(QAccessible::Name), "Progress");
  ASSERT_NE(reader->valueInterface(), nullptr);
  EXPECT_EQ(reader->valueInterface()->currentValue().toInt(), 70);
  EXPECT_EQ(reader->valueInterface()->maximumValue().toInt(), 1000);
  // Without a known length: the phase and rate alone.
  window->job_area().show_progress({kestrum::Phase::downloading, 70, -1}, 2.1);
  EXPECT_EQ(reader->text(QAccessible::Value), "downloading 2.1 MB/s");
}

TEST_F(LayoutTest, EveryTabStopHasAName) {
  // The chain the Tab key walks: every widget in it that takes focus from
  // Tab is named for screen readers; containers take no focus.
  QStringList stops;
  for (QWidget* widget = window->nextInFocusChain(); widget != window.get();
       widget = widget->nextInFocusChain()) {
    if (!widget->isVisibleTo(window.get()) || !widget->isEnabled() ||
        !(widget->focusPolicy() & Qt::TabFocus))
      continue;
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(reader, nullptr);
    const QString name = reader->text(QAccessible::Name);
    EXPECT_FALSE(name.isEmpty()) << "unnamed Tab stop: " << widget->metaObject()->className() << " "
                                 << widget->objectName().toStdString();
    stops << name;
  }
  EXPECT_TRUE(stops.contains("Details") && stops.contains("Kestrum Index"))
      << stops.join(" | ").toStdString();
}

TEST_F(LayoutTest, ExtraSpaceGoesToTheTableColumnAndRowOnly) {
  // From a height at which the whole sidebar shows, without a scrollbar.
  resize_window(1280, 1000);
  const std::vector<QString> names = {
      "title_box",  "sidebar_scroll",  "sidebar", "main_panel", "index_header",
      "item_table", "table_scrollbar", "detail",  "status_bar", "Download URL"};
  std::vector<QSize> before;
  for (const QString& name : names) {
    QWidget* widget = find<QWidget>(name);
    ASSERT_NE(widget, nullptr);
    before.push_back(widget->size());
  }
  resize_window(1280 + 320, 1000 + 200);
  struct Growth {
    int width;
    int height;
  };
  const std::vector<Growth> growth = {
      {320, 0},    // title box: across, natural height
      {0, 200},    // sidebar column: full height, own width
      {0, 200},    // sidebar
      {320, 200},  // main panel
      {320, 0},    // main panel header
      {320, 200},  // item table: all extra width and height
      {0, 200},    // its scrollbar
      {320, 0},    // detail area: 10 lines
      {320, 0},    // status bar
      {0, 0},      // entries keep the sidebar's width
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].toStdString());
    const QSize after = find<QWidget>(names[i])->size();
    EXPECT_EQ(after.width() - before[i].width(), growth[i].width);
    EXPECT_EQ(after.height() - before[i].height(), growth[i].height);
  }
}

TEST_F(LayoutTest, ShortWindowScrollsTheSidebarInsteadOfSqueezingIt) {
  resize_window(1100, 680);
  auto* column = find<QScrollArea>("sidebar_scroll");
  auto* sidebar = find<QFrame>("sidebar");
  auto* last = find<QPushButton>("Open Kestrum Folder");
  auto* description = find<QLabel>("sidebar_description");
  ASSERT_TRUE(column && sidebar && last && description);
  // Whatever the fonts, the sidebar is made taller than the column.
  description->setMinimumHeight(description->height() + column->height());
  settle();
  const int natural = sidebar->sizeHint().height();
  ASSERT_GT(natural, column->viewport()->height());

  EXPECT_EQ(sidebar->height(), natural);
  for (QPushButton* button : sidebar->findChildren<QPushButton*>()) {
    EXPECT_EQ(button->height(), button->sizeHint().height()) << button->text().toStdString();
  }
  // The column is the sidebar plus its scrollbar, and scrolls to the last button.
  QScrollBar* bar = column->verticalScrollBar();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(column->width(), sidebar->width() + bar->width());
  EXPECT_EQ(bar->maximum(), natural - column->viewport()->height());
  bar->setValue(bar->maximum());
  settle();
  const QRect shown = rect_in(last, column->viewport());
  EXPECT_TRUE(column->viewport()->rect().contains(shown)) << shown.y() << "+" << shown.height();

  // Tall enough again: no scrollbar, and the column is exactly the sidebar.
  resize_window(1100, window->height() - column->height() + natural);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(column->width(), sidebar->width());
  EXPECT_EQ(sidebar->height(), column->height());
}

TEST_F(LayoutTest, TableColumnsHeadingsAndBehaviour) {
  ItemTable* tree = window->item_table();
  ASSERT_NE(tree, nullptr);
  struct Column {
    QString heading;
    int width;
  };
  const std::vector<Column> columns = {{"ID", 60},           {"Name", 240},    {"Mode", 80},
                                       {"Category", 100},    {"Size", 110},    {"SHA256", 200},
                                       {"Stored Path", 320}, {"Updated", 160}, {"State", 190}};
  ASSERT_EQ(tree->rows()->columnCount(), static_cast<int>(columns.size()));
  for (int column = 0; column < tree->rows()->columnCount(); ++column) {
    SCOPED_TRACE(columns[column].heading.toStdString());
    EXPECT_EQ(tree->rows()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
              columns[column].heading);
    EXPECT_EQ(tree->columnWidth(column), columns[column].width);
  }
  // The State column shows right after Name.
  EXPECT_EQ(tree->header()->visualIndex(8), 2);
  EXPECT_EQ(tree->header()->logicalIndex(3), 2);
  // No hierarchy column, one selected row at a time, no horizontal scrollbar,
  // headings that sort.
  EXPECT_FALSE(tree->rootIsDecorated());
  EXPECT_EQ(tree->indentation(), 0);
  EXPECT_EQ(tree->selectionMode(), QAbstractItemView::SingleSelection);
  EXPECT_EQ(tree->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(tree->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(tree->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(tree->header()->sectionsClickable());
  EXPECT_FALSE(tree->header()->sectionsMovable());
  EXPECT_TRUE(tree->isSortingEnabled());

  // Wider than all its columns, the table leaves the rest empty: the widths stay.
  resize_window(2400, 900);
  ASSERT_GT(tree->viewport()->width(), 1460);
  for (int column = 0; column < tree->rows()->columnCount(); ++column) {
    EXPECT_EQ(tree->columnWidth(column), columns[column].width) << column;
  }
  resize_window(1280, 760);

  // Rows show in the order they were inserted in until a heading is clicked;
  // clicks sort up, down, then give that order back. The model's rows stay.
  tree->rows()->set_rows({window_test::list_row(2, "b.iso"), window_test::list_row(10, "c.iso"),
                          window_test::list_row(1, "a.iso")});
  settle();
  const auto shown_ids = [&] {
    QList<int> ids;
    for (int row = 0; row < 3; ++row)
      ids << tree->model()->index(row, 0).data().toInt();
    return ids;
  };
  EXPECT_EQ(shown_ids(), (QList<int>{2, 10, 1}));
  struct Click {
    int column;
    QList<int> shown;
  };
  for (const Click& c :
       {Click{0, {1, 2, 10}}, Click{0, {10, 2, 1}}, Click{0, {2, 10, 1}}, Click{1, {1, 2, 10}}}) {
    QTest::mouseClick(tree->header()->viewport(), Qt::LeftButton, {},
                      QPoint(tree->header()->sectionViewportPosition(c.column) + 20, 5));
    settle();
    EXPECT_EQ(shown_ids(), c.shown) << "column " << c.column;
  }
  EXPECT_EQ(tree->rows()->item_id(0), 2);
  EXPECT_EQ(tree->rows()->item_id(2), 1);
  EXPECT_EQ(tree->columnWidth(7), 160);
  tree->header()->setSortIndicator(-1, Qt::AscendingOrder);

  // The user drags a column edge to make it wider or narrower.
  QHeaderView* header = tree->header();
  for (const int change : {+60, -100}) {
    SCOPED_TRACE(change);
    const int before = tree->columnWidth(1);
    const QPoint edge(header->sectionViewportPosition(1) + before - 1, header->height() / 2);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, edge);
    QTest::mouseMove(header->viewport(), edge + QPoint(change / 2, 0));
    QTest::mouseMove(header->viewport(), edge + QPoint(change, 0));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, edge + QPoint(change, 0));
    settle();
    EXPECT_EQ(tree->columnWidth(1), before + change);
  }

  // Selecting a row deselects the one selected before.
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->row_rect(0).center());
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::ControlModifier,
                    tree->row_rect(1).center());
  ASSERT_EQ(tree->selectionModel()->selectedRows().size(), 1);
  EXPECT_EQ(tree->selected_row(), 1);
}

TEST_F(LayoutTest, OuterScrollbarAndTableScrollEachOther) {
  ItemTable* tree = window->item_table();
  QScrollBar* outer = window->table_scrollbar();
  ASSERT_TRUE(tree && outer);
  QScrollBar* inner = tree->verticalScrollBar();
  std::vector<kestrum::ListRow> rows;
  for (int row = 0; row < 80; ++row)
    rows.push_back(window_test::list_row(row));
  tree->rows()->set_rows(std::move(rows));
  settle();
  auto expect_mirrored = [&] {
    EXPECT_GT(inner->maximum(), 0);
    EXPECT_EQ(outer->minimum(), inner->minimum());
    EXPECT_EQ(outer->maximum(), inner->maximum());
    EXPECT_EQ(outer->pageStep(), inner->pageStep());
    EXPECT_EQ(outer->value(), inner->value());
  };
  expect_mirrored();
  EXPECT_FALSE(inner->isVisible());
  EXPECT_TRUE(outer->isVisible());

  // Moving the outer scrollbar scrolls the table.
  outer->setValue(outer->maximum());
  settle();
  EXPECT_EQ(inner->value(), inner->maximum());
  const QRect last = tree->row_rect(79);
  EXPECT_GE(last.top(), 0);
  EXPECT_LE(last.bottom(), tree->viewport()->height() - 1);
  EXPECT_LT(tree->row_rect(0).bottom(), 0);

  // Scrolling the table by other means moves the outer scrollbar.
  tree->scroll_to_row(0);
  settle();
  EXPECT_EQ(inner->value(), 0);
  EXPECT_EQ(outer->value(), 0);

  // A taller table shows more rows: the page and range follow.
  const int page = outer->pageStep();
  resize_window(1280, 1000);
  EXPECT_NE(outer->pageStep(), page);
  expect_mirrored();

  // Removing the rows empties the range.
  tree->rows()->set_rows({});
  settle();
  EXPECT_EQ(outer->maximum(), 0);
}

TEST_F(LayoutTest, DetailAreaIsTenLinesHighFlatWrappedAndEditable) {
  QPlainTextEdit* detail = window->detail_pane();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(detail->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(detail->isReadOnly());
  EXPECT_EQ(detail->accessibleName(), "Details");

  // Ten lines fit whole, the eleventh does not; the height stays with more text.
  const int height = detail->height();
  QStringList lines;
  for (int line = 1; line <= 30; ++line)
    lines << QString("line %1").arg(line);
  detail->setPlainText(lines.join('\n'));
  settle();
  EXPECT_EQ(detail->height(), height);
  auto line_rect = [&](int block) {
    QTextCursor cursor(detail->document()->findBlockByNumber(block));
    return detail->cursorRect(cursor);
  };
  const int viewport = detail->viewport()->height();
  EXPECT_LE(line_rect(9).bottom(), viewport - 1);
  EXPECT_GT(line_rect(10).bottom(), viewport - 1);
  EXPECT_GE(line_rect(10).top(), line_rect(9).bottom());
  // Longer than its height: a scrollbar shows it scrolls, down to the last line.
  QScrollBar* scrollbar = detail->verticalScrollBar();
  EXPECT_TRUE(scrollbar->isVisible());
  EXPECT_GT(scrollbar->maximum(), 0);
  scrollbar->setValue(scrollbar->maximum());
  settle();
  EXPECT_LE(line_rect(29).bottom(), detail->viewport()->height() - 1);
  EXPECT_GE(line_rect(29).top(), 0);

  // Ten lines or fewer: no scrollbar, same height.
  for (const int count : {10, 1}) {
    detail->setPlainText(QStringList(lines.mid(0, count)).join('\n'));
    settle();
    EXPECT_FALSE(scrollbar->isVisible()) << count << " lines";
    EXPECT_EQ(detail->height(), height);
  }

  // Long lines wrap, at word boundaries only.
  detail->setPlainText(QString("alpha beta gamma delta ").repeated(40).trimmed());
  settle();
  const QTextBlock block = detail->document()->firstBlock();
  QTextLayout* layout = block.layout();
  ASSERT_GT(layout->lineCount(), 1);
  for (int i = 1; i < layout->lineCount(); ++i) {
    EXPECT_EQ(block.text().at(layout->lineAt(i).textStart() - 1), ' ') << "line " << i;
  }

  // The user can type into it.
  detail->setPlainText("ID: 1");
  detail->moveCursor(QTextCursor::End);
  QTest::keyClicks(detail, " more");
  EXPECT_EQ(detail->toPlainText(), "ID: 1 more");
}

TEST_F(LayoutTest, TabAndShiftTabLeaveTheDetailArea) {
  QPlainTextEdit* detail = window->detail_pane();
  ASSERT_NE(detail, nullptr);
  detail->setPlainText("Name: a.iso");
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  for (const auto& [key, modifiers] :
       {std::pair{Qt::Key_Tab, Qt::KeyboardModifiers()},
        std::pair{Qt::Key_Backtab, Qt::KeyboardModifiers()},
        std::pair{Qt::Key_Tab, Qt::KeyboardModifiers(Qt::ShiftModifier)}}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString() + (modifiers ? " with Shift" : ""));
    detail->setFocus();
    detail->moveCursor(QTextCursor::End);
    settle();
    ASSERT_TRUE(detail->hasFocus());
    QTest::keyClick(detail, key, modifiers);
    settle();
    EXPECT_FALSE(detail->hasFocus());
    EXPECT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(detail->toPlainText(), "Name: a.iso");
  }
}

TEST_F(LayoutTest, WidgetsCarryAccessibleNamesAndCaptionsNameTheirEntries) {
  for (const QString caption : {"Kestrum Path", "Local ISO", "Download URL", "Split Size MB"}) {
    SCOPED_TRACE(caption.toStdString());
    QLabel* label = nullptr;
    for (QLabel* candidate : window->findChildren<QLabel*>()) {
      if (candidate->text() == caption)
        label = candidate;
    }
    ASSERT_NE(label, nullptr);
    auto* entry = find<QLineEdit>(caption);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(label->buddy(), entry);
    EXPECT_EQ(entry->accessibleName(), caption);
  }
  const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
  EXPECT_EQ(buttons.size(), 11);
  for (const QPushButton* button : buttons) {
    // "Cancel" alone would not say what it cancels.
    EXPECT_EQ(button->accessibleName(),
              button->text() == "Cancel" ? QString("Cancel Job") : button->text());
    EXPECT_EQ(button->objectName(), button->text());
  }
  EXPECT_EQ(window->item_table()->accessibleName(), "Kestrum Index");
}

}  // namespace
}  // namespace look_test
