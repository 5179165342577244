/*
 * Checks how popup menu entries react to taps, first on the entry list alone and then through a
 * real menu on screen. PopupMenu::tap() updates the entries, runs their callbacks and returns
 * whether the menu should close; the on-screen test expects the same behaviour from mouse and
 * keyboard. The test and the menu share the entries, so a state changed by a click can be read
 * from the test's own list and carries over to a menu built later.
 */
#include <QMenu>
#include <gtest/gtest.h>

#include "theme/glyphs.h"
#include "widget_test_util.h"
#include "widgets/popup_menu.h"

namespace cvgui {
namespace {

using T = PopupMenuEntryType;
using S = PopupMenuEntryState;

// Describes one entry as plain data. The real entries are made in the test loop, because their
// callbacks must capture that row's call list.
struct Spec {
    T type;
    S state;
    int group;
    bool enabled;
};

// taps holds entry indexes in the order they are tapped, and wantClose has one answer for each
// tap. wantStates describes the entries after the last tap.
struct TapCase {
    const char* name;
    QList<Spec> entries;
    QList<int> taps;
    QList<S> wantStates;
    QList<QString> wantCalls; // "index:state"
    QList<bool> wantClose;
};

TEST(PopupMenuTest, TapsChangeStateAsTheEntryTypeSays)
{
    // In the call texts 1 is Selected and 0 is Unselected, and the value is the state after the
    // tap: the check box gives 0:1 and then 0:0. The group row shows that a radio button of
    // another group, and a check box with the same group number, keep their state.
    const TapCase cases[] = {
        {"check box twice",
         {{T::CheckBox, S::Unselected, 0, true}},
         {0, 0},
         {S::Unselected},
         {QStringLiteral("0:1"), QStringLiteral("0:0")},
         {false, false}},
        {"radio chosen again stays selected and closes",
         {{T::RadioButton, S::Selected, 1, true}},
         {0},
         {S::Selected},
         {QStringLiteral("0:1")},
         {true}},
        {"radio unselects its group only",
         {{T::RadioButton, S::Selected, 1, true},
          {T::RadioButton, S::Unselected, 1, true},
          {T::RadioButton, S::Selected, 2, true},
          {T::CheckBox, S::Selected, 1, true}},
         {1},
         {S::Unselected, S::Selected, S::Selected, S::Selected},
         {QStringLiteral("1:1")},
         {true}},
        {"button keeps its state and closes",
         {{T::Button, S::Unselected, 0, true}},
         {0},
         {S::Unselected},
         {QStringLiteral("0:0")},
         {true}},
        {"disabled entry does nothing",
         {{T::CheckBox, S::Unselected, 0, false}, {T::RadioButton, S::Unselected, 0, false}},
         {0, 1},
         {S::Unselected, S::Unselected},
         {},
         {false, false}},
        {"divider does nothing", {{T::Divider, S::Unselected, 0, true}}, {0}, {S::Unselected}, {}, {false}},
    };
    for (const TapCase& c : cases) {
        SCOPED_TRACE(c.name);
        QList<QString> calls;
        PopupMenuEntries entries;
        for (int i = 0; i < c.entries.size(); ++i) {
            const Spec& s = c.entries[i];
            // The index is captured by value because the callbacks run after this loop has ended;
            // calls is captured by reference and lives until the end of the pass.
            entries << makeMenuEntry(
                s.type, QStringLiteral("e%1").arg(i),
                [&calls, i](S state) { calls << QStringLiteral("%1:%2").arg(i).arg(int(state)); }, s.state, s.group,
                s.enabled);
        }
        QList<bool> closes;
        // The entries are not reset between taps, so a second tap starts from the state the first
        // one left.
        for (int t : c.taps) closes << PopupMenu::tap(entries, t);
        EXPECT_EQ(closes, c.wantClose);
        EXPECT_EQ(calls, c.wantCalls);
        for (int i = 0; i < c.wantStates.size(); ++i) EXPECT_EQ(entries[i]->state, c.wantStates[i]) << i;
    }
}

TEST(PopupMenuTest, RadioCallbackSeesTheGroupBeforeOthersAreUnselected)
{
    PopupMenuEntries entries;
    // Starts as the value that would be seen if the group were cleared first, so a callback that
    // never ran fails the test too.
    S otherSeen = S::Unselected;
    entries << makeMenuEntry(T::RadioButton, QStringLiteral("a"), {}, S::Selected, 1);
    // The lambda refers to the very list it is being added to, which works because it reads the
    // list only when tapped.
    entries << makeMenuEntry(
        T::RadioButton, QStringLiteral("b"), [&](S) { otherSeen = entries[0]->state; }, S::Unselected, 1);
    PopupMenu::tap(entries, 1);
    EXPECT_EQ(otherSeen, S::Selected);
    EXPECT_EQ(entries[0]->state, S::Unselected);
}

TEST(PopupMenuTest, CheckBoxKeepsTheMenuOpenOthersCloseIt)
{
    QWidget window;
    window.resize(300, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QList<S> boxCalls;
    int radioCalls = 0, disabledCalls = 0, closed = 0;
    // The divider takes index 1 and also becomes an action, so the indexes given to click() below
    // match this list.
    PopupMenuEntries entries{
        makeMenuEntry(T::CheckBox, QStringLiteral("Непрочитанные"), [&](S s) { boxCalls << s; }),
        makeMenuEntry(T::Divider, QString()),
        makeMenuEntry(
            T::Button, QStringLiteral("Недоступно"), [&](S) { ++disabledCalls; }, S::Unselected, 0, false),
        makeMenuEntry(
            T::RadioButton, QStringLiteral("По дате"), [&](S) { ++radioCalls; }, S::Selected, 1),
    };
    // Held in a QPointer because the menu is deleted some time after it closes; the test waits for
    // that below instead of expecting it at once.
    QPointer<QMenu> menu = PopupMenu::show(entries, &window, window.mapToGlobal(QPoint(10, 10)), [&] { ++closed; });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->property("glyph").toInt(), Glyph::kCheckBoxOff);
    EXPECT_EQ(actions[3]->property("glyph").toInt(), Glyph::kTick);
    EXPECT_EQ(menu->actionGeometry(actions[0]).height(), 24);

    // Aims at the centre of the action's rectangle within the menu, as an action is not a widget
    // that could be clicked itself.
    auto click = [&](int i) { QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(actions[i]).center()); };
    click(0);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(entries[0]->state, S::Selected);
    EXPECT_EQ(actions[0]->property("glyph").toInt(), Glyph::kCheckBoxOn);
    click(0);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(boxCalls, (QList<S>{S::Selected, S::Unselected}));
    boxCalls.clear();
    // Enter on a check box from the keyboard also keeps the menu open.
    menu->setActiveAction(actions[0]);
    QTest::keyClick(menu, Qt::Key_Return);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(entries[0]->state, S::Selected);
    menu->setActiveAction(actions[0]);
    QTest::keyClick(menu, Qt::Key_Space);
    EXPECT_EQ(entries[0]->state, S::Unselected);
    // A click on the disabled entry must neither run its callback nor close the menu.
    click(2);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(disabledCalls, 0);
    click(3);
    EXPECT_EQ(radioCalls, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu.isNull(); }));

    // A menu built again from the same entries shows their state.
    QPointer<QMenu> again = PopupMenu::show(entries, &window, window.mapToGlobal(QPoint(10, 10)));
    // The box was toggled four times, twice by mouse and twice by key, so it is off again.
    EXPECT_EQ(again->actions()[0]->property("glyph").toInt(), Glyph::kCheckBoxOff);
    EXPECT_EQ(again->actions()[3]->property("glyph").toInt(), Glyph::kTick);
    again->close();
}

TEST(PopupMenuTest, MenuButtonShowsTheMenuGlyphAndOpensUnderIt)
{
    QWidget window;
    auto* button = new PopupMenu({makeMenuEntry(T::Button, QStringLiteral("Печать"))}, Glyph::kMenu, &window);
    window.resize(200, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(button->property("glyph").toInt(), 59404);
    EXPECT_EQ(button->iconSize(), QSize(20, 20));
    EXPECT_TRUE(button->toolTip().isEmpty());
    button->click();
    // Stops the test if no menu was opened, as the next lines dereference it.
    ASSERT_NE(button->openMenu(), nullptr);
    EXPECT_TRUE(button->openMenu()->isVisible());
    // Closed by hand so that the popup does not stay open when the test ends.
    button->openMenu()->close();
}

} // namespace
} // namespace cvgui
