/*
 * Drives the chips input with key and mouse events and compares it with a small model of its
 * owner. Typed text goes to the options builder, Enter or a click turns an option into a chip, and
 * Backspace or the chip's cross removes one. The callbacks log these changes and update the
 * owner's list, which is separate from the widget's own chips, so a test can let the two differ.
 * The helpers work on the widget that make creates, so make has to run first. A last test checks
 * line wrapping in the flow layout with fixed sizes.
 */
#include <QAbstractItemView>
#include <QCompleter>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "theme/glyphs.h"
#include "widget_test_util.h"
#include "widgets/autocomplete_chips_input.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {

class ChipsInputTest : public ::testing::Test {
protected:
    // Shows the window and focuses the inner line edit, so that a test can type at once. The
    // callbacks read the fixture's members when they run, so a test may change contacts_ or
    // ownerKeeps_ afterwards.
    AutocompleteChipsInput* make(QList<QVariant> chips = {})
    {
        owner_ = chips;
        AutocompleteChipsInput::Options o;
        o.hintText = QStringLiteral("Кому");
        o.chips = chips;
        o.optionsBuilder = [this](const QString& text) {
            QList<QVariant> out;
            for (const QString& c : contacts_) {
                // Matches any part of a name in any case and keeps the order of contacts_. An
                // empty text is part of every name, so this filter would offer them all.
                if (c.contains(text, Qt::CaseInsensitive)) out << c;
            }
            return out;
        };
        o.displayStringForOption = [](const QVariant& v) { return v.toString(); };
        o.onChipAdded = [this](const QVariant& v) {
            added_ << v.toString();
            // With ownerKeeps_ off the value is logged but not stored, as with an owner that turns
            // it down.
            if (ownerKeeps_) owner_ << v;
        };
        o.onChipDeleted = [this](const QVariant& v) {
            deleted_ << v.toString();
            // removeOne takes out one equal value at most, so a duplicate stays in the list.
            owner_.removeOne(v);
        };
        input_ = new AutocompleteChipsInput(o, &window_);
        window_.resize(500, 200);
        input_->resize(480, 40);
        window_.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
        input_->input()->setFocus();
        return input_;
    }
    QStringList chipTexts() const
    {
        QStringList out;
        for (const QVariant& v : input_->chipValues()) out << v.toString();
        return out;
    }
    void type(const QString& text) { test::typeText(input_->input(), text); }
    void key(Qt::Key k) { QTest::keyClick(input_->input(), k); }

    QWidget window_;
    AutocompleteChipsInput* input_ = nullptr;
    QStringList contacts_{QStringLiteral("Петров Пётр Иванович"), QStringLiteral("Петров Пётр"),
                          QStringLiteral("Сидорова Анна")};
    QList<QVariant> owner_;
    QStringList added_, deleted_;
    bool ownerKeeps_ = true;
};

TEST_F(ChipsInputTest, BackspaceRemovesChipsFromTheEndOnlyInAnEmptyInput)
{
    make({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    type(QStringLiteral("xy"));
    key(Qt::Key_Backspace);
    EXPECT_EQ(input_->input()->text(), QStringLiteral("x"));
    // This press takes the last letter and must leave the chips alone, although the input is empty
    // afterwards.
    key(Qt::Key_Backspace);
    EXPECT_EQ(chipTexts().size(), 3);
    // Three chips and four presses: the last one finds nothing to remove and must do nothing, so
    // deleted_ holds three names, last chip first.
    for (int i = 0; i < 4; ++i) key(Qt::Key_Backspace);
    EXPECT_EQ(deleted_, (QStringList{QStringLiteral("C"), QStringLiteral("B"), QStringLiteral("A")}));
    EXPECT_TRUE(chipTexts().isEmpty());
    EXPECT_TRUE(owner_.isEmpty());
    EXPECT_TRUE(input_->input()->hasFocus());
}

TEST_F(ChipsInputTest, EnterSelectsTheHighlightedOptionNotTheOneTypedInFull)
{
    make();
    // This is the second contact in full and also the start of the first, so both are offered and
    // the longer name is highlighted at index 0.
    type(QStringLiteral("Петров Пётр"));
    EXPECT_TRUE(input_->completer()->popup()->isVisible());
    EXPECT_EQ(input_->highlightedIndex(), 0);
    key(Qt::Key_Return);
    EXPECT_EQ(chipTexts(), QStringList{QStringLiteral("Петров Пётр Иванович")});
    EXPECT_EQ(added_, QStringList{QStringLiteral("Петров Пётр Иванович")});
    EXPECT_TRUE(input_->input()->text().isEmpty());
    EXPECT_TRUE(input_->input()->hasFocus());
}

TEST_F(ChipsInputTest, EnterWithNoMatchOrEmptyTextAddsNothing)
{
    make();
    key(Qt::Key_Return);
    // No contact contains this text, so the popup stays hidden and Enter leaves the text as it was
    // typed.
    type(QStringLiteral("Никто"));
    EXPECT_FALSE(input_->completer()->popup()->isVisible());
    key(Qt::Key_Return);
    EXPECT_EQ(input_->input()->text(), QStringLiteral("Никто"));
    EXPECT_TRUE(chipTexts().isEmpty());
    EXPECT_TRUE(added_.isEmpty());
}

TEST_F(ChipsInputTest, EnterNeverTakesAnOptionOutsideTheList)
{
    make();
    type(QStringLiteral("Петров"));
    QAbstractItemView* popup = input_->completer()->popup();
    ASSERT_TRUE(popup->isVisible());
    // Moves the highlight from the first of the two matches to the second.
    QTest::keyClick(popup, Qt::Key_Down);
    EXPECT_EQ(input_->highlightedIndex(), 1);
    contacts_.removeLast();
    contacts_.removeLast(); // the options changed: only one left
    // Index 1 now lies past the single option left. Enter must add nothing and keep the text, not
    // fall back to option 0.
    key(Qt::Key_Return);
    EXPECT_TRUE(chipTexts().isEmpty());
    EXPECT_EQ(input_->input()->text(), QStringLiteral("Петров"));
}

TEST_F(ChipsInputTest, ClickOnAnOptionSelectsIt)
{
    make();
    type(QStringLiteral("ова"));
    QAbstractItemView* popup = input_->completer()->popup();
    ASSERT_TRUE(popup->isVisible());
    // Only the last contact contains these letters, so row 0 is the one to click.
    ASSERT_EQ(popup->model()->rowCount(), 1);
    const QRect r = popup->visualRect(popup->model()->index(0, 0));
    // visualRect gives viewport coordinates, and item views take their mouse events there, so the
    // click goes to the viewport.
    QTest::mouseClick(popup->viewport(), Qt::LeftButton, {}, r.center());
    EXPECT_EQ(chipTexts(), QStringList{QStringLiteral("Сидорова Анна")});
}

TEST_F(ChipsInputTest, HintOnlyWithoutChipsAndEqualValuesStandTwice)
{
    make();
    EXPECT_EQ(input_->input()->placeholderText(), QStringLiteral("Кому"));
    EXPECT_GE(input_->input()->width(), 64);
    // Both rounds pick the same contact; the widget must not merge equal values.
    for (int i = 0; i < 2; ++i) {
        type(QStringLiteral("Сидорова"));
        key(Qt::Key_Return);
    }
    EXPECT_EQ(chipTexts(), (QStringList{QStringLiteral("Сидорова Анна"), QStringLiteral("Сидорова Анна")}));
    EXPECT_TRUE(input_->input()->placeholderText().isEmpty());
    // Deleting the first of two equal chips keeps the second.
    QWidget* first = input_->chipWidgets().first();
    auto* cross = first->findChild<IconButton*>(QStringLiteral("chipDelete"));
    ASSERT_NE(cross, nullptr);
    EXPECT_EQ(cross->property("glyph").toInt(), Glyph::kRoundedCross);
    EXPECT_TRUE(cross->toolTip().isEmpty());
    cross->click();
    EXPECT_EQ(input_->chipWidgets().size(), 1);
    // The clicked chip may already be deleted, so only its address is compared. The texts are
    // equal and could not show which of the two was removed.
    EXPECT_NE(input_->chipWidgets().first(), first);
    // Removes the last chip, which has to bring the hint back.
    key(Qt::Key_Backspace);
    EXPECT_EQ(input_->input()->placeholderText(), QStringLiteral("Кому"));
}

TEST_F(ChipsInputTest, OwnerRebuildDropsAChipTheOwnerDidNotKeep)
{
    ownerKeeps_ = false;
    make({QStringLiteral("Иванов")});
    type(QStringLiteral("Анна"));
    key(Qt::Key_Return);
    EXPECT_EQ(chipTexts(), (QStringList{QStringLiteral("Иванов"), QStringLiteral("Сидорова Анна")}));
    // The owner's list still holds only the first name, so rebuilding from it drops the chip that
    // the widget had added on its own.
    input_->setChips(owner_);
    EXPECT_EQ(chipTexts(), QStringList{QStringLiteral("Иванов")});
    EXPECT_EQ(added_.size(), 1); // a rebuild calls nothing
}

TEST_F(ChipsInputTest, BorderFollowsTheFocus)
{
    make();
    auto* other = new QLineEdit(&window_);
    // Placed below the 40-pixel-high input, so that it does not cover it.
    other->move(0, 150);
    other->show();
    EXPECT_TRUE(input_->hasFocusBorder());
    other->setFocus();
    EXPECT_FALSE(input_->hasFocusBorder());
    // A click near the top right corner, at the edge of the widget, must still pass the focus to
    // the inner line edit.
    QTest::mouseClick(input_, Qt::LeftButton, {}, QPoint(input_->width() - 3, 3));
    EXPECT_TRUE(input_->hasFocusBorder());
    EXPECT_TRUE(input_->input()->hasFocus());
}

} // namespace
} // namespace cvgui

namespace cvgui {
namespace {

TEST(FlowLayoutTest, WrapsToANewLineWhenOneIsFull)
{
    QWidget box;
    auto* flow = new FlowLayout(&box, 4);
    flow->setContentsMargins(0, 0, 0, 0);
    QList<QWidget*> items;
    for (int w : {100, 100, 100, 30}) {
        auto* item = new QWidget;
        item->setFixedSize(w, 20);
        flow->addWidget(item);
        items << item;
    }
    // With gaps of 4, two items take 204 and a third would need 308, more than 250, so it wraps;
    // the fourth then fits beside it at 134. Two lines of 20 and one gap make 44. At 1000 all four
    // fit, as they need 342.
    EXPECT_EQ(flow->heightForWidth(250), 44);
    EXPECT_EQ(flow->heightForWidth(1000), 20);
    flow->setGeometry(QRect(0, 0, 250, 100));
    EXPECT_EQ(items[0]->geometry(), QRect(0, 0, 100, 20));
    EXPECT_EQ(items[1]->geometry(), QRect(104, 0, 100, 20));
    EXPECT_EQ(items[2]->geometry(), QRect(0, 24, 100, 20));
    EXPECT_EQ(items[3]->geometry(), QRect(104, 24, 30, 20));
    // An item wider than the line gets a line of its own, cut to its width.
    auto* wide = new QWidget;
    wide->setMinimumSize(0, 20);
    wide->setFixedWidth(400);
    // Inserted at the front, so the item that is too wide comes first and the others have to start
    // below it.
    flow->insertWidget(0, wide);
    flow->setGeometry(QRect(0, 0, 250, 100));
    EXPECT_EQ(wide->geometry().topLeft(), QPoint(0, 0));
    // The first line is 20 high and the gap is 4, so the next item starts at 24 even though it is
    // only 100 wide.
    EXPECT_EQ(items[0]->geometry().topLeft(), QPoint(0, 24));
}

} // namespace
} // namespace cvgui
