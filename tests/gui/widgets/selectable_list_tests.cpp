/*
 * Checks a searchable, sortable list with multiple selection, first its state alone, then as a
 * widget and inside a dialog that returns the chosen items. Selected items are identified by their
 * position in the given list, whatever row the search and order put them in; rowOf() turns a
 * position into the current row. Item taps carry explicit times, so the tests decide which ones
 * count as double. The dialog tests share a fixture that opens the dialog and collects each
 * result, an empty list standing for a cancel.
 */
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <gtest/gtest.h>

#include "theme/glyphs.h"
#include "widget_test_util.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"
#include "widgets/selectable_list.h"

namespace cvgui {
namespace {

// Tests refer to these items by index, so their order matters. Two differ only in letter case and
// one is Latin, which makes the case rules of search and sorting visible.
const QStringList kItems{QStringLiteral("Петров Пётр"), QStringLiteral("иванов иван"), QStringLiteral("Иванов Иван"),
                         QStringLiteral("Сидорова Анна"), QStringLiteral("Smith")};

TEST(SelectableListStateTest, SearchAndOrder)
{
    // Code-unit order puts Latin before Cyrillic and these capitals before small letters: Smith,
    // then the three capitalised Cyrillic names, then the lower-case one, hence 4, 2, 0, 3, 1.
    const struct {
        const char* name;
        const char* search;
        int headerTaps;
        QList<int> shown;
    } cases[] = {
        {"everything in the given order", "", 0, {0, 1, 2, 3, 4}},
        {"Cyrillic in any case", "ИВАН", 0, {1, 2}},
        {"anywhere in the item", "ров", 0, {0, 3}},
        {"ascending by code units", "", 1, {4, 2, 0, 3, 1}},
        {"second tap reverses exactly", "", 2, {1, 3, 0, 2, 4}},
        {"third tap ascending again", "", 3, {4, 2, 0, 3, 1}},
        {"search and order together", "иван", 1, {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectableListState state(kItems);
        state.setSearch(QString::fromUtf8(c.search));
        // Zero taps leave the given order; the first one sorts, and further ones flip the
        // direction.
        for (int i = 0; i < c.headerTaps; ++i) state.toggleOrder();
        EXPECT_EQ(state.shown(), c.shown);
    }
}

class SelectableListTest : public ::testing::Test {
protected:
    // Presses an item by its given position. The row is looked up for each tap because search and
    // order move items. A hidden item has row -1, which yields an invalid rectangle and fails the
    // check; that leaves this helper but not the calling test.
    void tapItem(SelectableList* list, int position, ulong timestamp)
    {
        QListView* view = list->view();
        const QRect r = view->visualRect(view->model()->index(list->rowOf(position), 0));
        ASSERT_TRUE(r.isValid());
        // Sent to the viewport, because that is the widget which receives mouse events in a scroll
        // area.
        test::pressAt(view->viewport(), timestamp, Qt::LeftButton, r.center());
    }
};

TEST_F(SelectableListTest, SelectionKeepsGivenPositionsThroughSearchAndOrder)
{
    QList<QList<int>> reported;
    SelectableList::Options o;
    o.title = QStringLiteral("Адресная книга");
    o.items = kItems;
    o.columnHeader = QStringLiteral("Имя");
    o.onSelectionChanged = [&](const QList<int>& s) { reported << s; };
    SelectableList list(o);
    list.resize(400, 400);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    EXPECT_FALSE(list.orderMark()->isVisible());
    QTest::mouseClick(list.header(), Qt::LeftButton);
    EXPECT_TRUE(list.orderMark()->isVisible());
    EXPECT_EQ(list.orderMark()->property("glyph").toInt(), 59400);
    tapItem(&list, 3, 1000);
    tapItem(&list, 1, 2000);
    // Positions are reported in the order they were tapped, not sorted.
    EXPECT_EQ(reported.last(), (QList<int>{3, 1}));
    const QModelIndex first = list.view()->model()->index(list.rowOf(3), 0);
    EXPECT_EQ(first.data(Qt::DisplayRole).toString(), QStringLiteral("Сидорова Анна"));
    EXPECT_EQ(first.data(Qt::BackgroundRole).value<QColor>().rgba(), 0xFFABD7F0u);
    // Reversing the order moves the rows, yet the next tap on position 3 must still find the same
    // item and deselect it.
    QTest::mouseClick(list.header(), Qt::LeftButton);
    EXPECT_EQ(list.orderMark()->property("glyph").toInt(), 59399);
    tapItem(&list, 3, 3000); // deselect
    EXPECT_EQ(reported.last(), (QList<int>{1}));
    EXPECT_EQ(list.actionButton(), nullptr);
}

TEST_F(SelectableListTest, ListWithoutCallbackIgnoresTaps)
{
    SelectableList::Options o;
    o.items = kItems;
    o.buttonLabel = QStringLiteral("OK"); // no action: no button
    SelectableList list(o);
    list.resize(300, 300);
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    // With no onSelectionChanged set, the tap must leave the state itself unchanged, not merely go
    // unreported.
    tapItem(&list, 0, 1000);
    EXPECT_TRUE(list.state().selected().isEmpty());
    EXPECT_EQ(list.actionButton(), nullptr);
}

class SelectableDialogTest : public SelectableListTest {
protected:
    // Runs before each dialog test. A fatal failure here makes gtest skip the test body, so the
    // bodies can use dialog_ and list_ without checking them.
    void SetUp() override
    {
        main_.resize(800, 600);
        main_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_));
        dialog_ = SelectableList::dialog(&main_, QStringLiteral("Получатели"), kItems, QStringLiteral("Имя"),
                                         [this](const QList<int>& r) { results_ << r; });
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_));
        list_ = dialog_->findChild<SelectableList*>();
        ASSERT_NE(list_, nullptr);
    }
    // In some tests the dialog is already deleted by now; the QPointer is then null and the delete
    // does nothing.
    void TearDown() override { delete dialog_; }
    QWidget main_;
    QPointer<DialogWindow> dialog_;
    // A child of the dialog, so it must not be used once the dialog is gone.
    SelectableList* list_ = nullptr;
    // Holds one inner list for each report, so a dialog that answered twice would be noticed.
    QList<QList<int>> results_;
};

TEST_F(SelectableDialogTest, HiddenSelectedItemsAreReportedOnOk)
{
    tapItem(list_, 0, 1000);
    tapItem(list_, 4, 2000);
    test::typeText(list_->searchField()->input(), QStringLiteral("ИВАН"));
    EXPECT_EQ(list_->rowOf(0), -1);
    // Position 2 matches the search and joins the two that are now hidden, so the result in
    // tapping order is 0, 4, 2.
    tapItem(list_, 2, 3000);
    ASSERT_NE(list_->actionButton(), nullptr);
    QTest::mouseClick(list_->actionButton(), Qt::LeftButton);
    EXPECT_EQ(results_, (QList<QList<int>>{{0, 4, 2}}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog_.isNull());
}

TEST_F(SelectableDialogTest, QuickSecondTapOnTheJustSelectedItemConfirms)
{
    tapItem(list_, 1, 1000);
    // Comes 300 ms after the tap that selected the item, just within the limit, so it confirms
    // instead of deselecting.
    tapItem(list_, 1, 1300);
    EXPECT_EQ(results_, (QList<QList<int>>{{1}}));
}

TEST_F(SelectableDialogTest, QuickDoubleTapOnASelectedItemTogglesTwiceWithoutConfirming)
{
    // The tap at 1000 selects and the one at 5000 deselects. The one at 5200 is quick, but the tap
    // before it removed the item, so it selects again instead of confirming.
    tapItem(list_, 1, 1000);
    tapItem(list_, 1, 5000);
    tapItem(list_, 1, 5200);
    EXPECT_TRUE(results_.isEmpty());
    EXPECT_EQ(list_->state().selected(), QList<int>{1});
    tapItem(list_, 1, 5501); // 301 ms later: a single tap
    EXPECT_TRUE(results_.isEmpty());
    EXPECT_TRUE(list_->state().selected().isEmpty());
}

TEST_F(SelectableDialogTest, EscapeAndCloseCrossReportAnEmptyList)
{
    tapItem(list_, 1, 1000);
    // Sent to the window rather than to one widget, so the key takes the route of a real key
    // press.
    QTest::keyClick(dialog_->windowHandle(), Qt::Key_Escape);
    // One report that is itself empty: the item selected above is dropped, and the callback still
    // runs.
    EXPECT_EQ(results_, (QList<QList<int>>{{}}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog_.isNull());
}

TEST_F(SelectableDialogTest, CloseCrossReportsAnEmptyList)
{
    tapItem(list_, 2, 1000);
    auto* titlebar = list_->findChild<WindowTitlebar*>();
    ASSERT_NE(titlebar, nullptr);
    titlebar->closeButton()->click();
    EXPECT_EQ(results_, (QList<QList<int>>{{}}));
}

} // namespace
} // namespace cvgui
