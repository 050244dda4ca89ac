// Text values shared between the program and the widgets bound to them.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest/QTest>

#include "window/bound_text.h"

namespace {

using namespace kestrum::window;

TEST(BoundTextTest, SetEmitsChangedOnlyWhenTheValueDiffers) {
  BoundText value("2000");
  QSignalSpy changed(&value, &BoundText::changed);
  EXPECT_EQ(value.get(), "2000");

  value.set("2000");
  EXPECT_EQ(changed.count(), 0);
  value.set("4000");
  value.set("4000");
  value.set("");
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed.at(0).at(0).toString(), "4000");
  EXPECT_EQ(changed.at(1).at(0).toString(), "");
  EXPECT_EQ(value.get(), "");
}

TEST(BoundTextTest, EntryIsBoundBothWays) {
  BoundText value("/home/user/Quillfen");
  QLineEdit entry;
  value.bind(&entry);
  EXPECT_EQ(entry.text(), "/home/user/Quillfen");

  // What the program sets is shown at once.
  value.set("/srv/isos");
  EXPECT_EQ(entry.text(), "/srv/isos");

  // What the user types is in the value at once, key by key.
  QSignalSpy changed(&value, &BoundText::changed);
  entry.selectAll();
  QTest::keyClicks(&entry, "~/x");
  EXPECT_EQ(value.get(), "~/x");
  EXPECT_EQ(changed.count(), 3);  // "~", "~/", "~/x": no echo back through the entry

  // Programmatic changes of the entry reach the value too.
  entry.clear();
  EXPECT_EQ(value.get(), "");
}

TEST(BoundTextTest, TypingInTheMiddleKeepsTheCursorWhereItIs) {
  BoundText value("abcdef");
  QLineEdit entry;
  value.bind(&entry);
  entry.setCursorPosition(3);
  QTest::keyClicks(&entry, "XY");
  EXPECT_EQ(value.get(), "abcXYdef");
  EXPECT_EQ(entry.cursorPosition(), 5);
  // Undo still works: the value did not rewrite the entry's text.
  EXPECT_TRUE(entry.isUndoAvailable());
}

TEST(BoundTextTest, TwoEntriesOnOneValueStayTogether) {
  BoundText value("");
  QLineEdit first;
  QLineEdit second;
  value.bind(&first);
  value.bind(&second);
  QTest::keyClicks(&first, "2500");
  EXPECT_EQ(second.text(), "2500");
  second.setText("100");
  EXPECT_EQ(first.text(), "100");
  EXPECT_EQ(value.get(), "100");
}

TEST(BoundTextTest, LabelIsBoundOneWay) {
  BoundText value("Ready");
  QLabel label;
  value.bind(&label);
  EXPECT_EQ(label.text(), "Ready");
  value.set("Index refreshed");
  EXPECT_EQ(label.text(), "Index refreshed");
  label.setText("something else");
  EXPECT_EQ(value.get(), "Index refreshed");
}

TEST(BoundTextTest, DestroyedWidgetIsNoLongerUpdated) {
  BoundText value("a");
  {
    QLineEdit entry;
    QLabel label;
    value.bind(&entry);
    value.bind(&label);
  }
  value.set("b");  // must not touch the destroyed widgets
  EXPECT_EQ(value.get(), "b");
}

}  // namespace
