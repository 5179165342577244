/*
 * Checks the letters page's filter state, LettersFilterModel, together with the menus, chips and
 * search field that edit it. User actions are simulated as menu taps, chip clicks and key presses;
 * the tests then read the result back from the model's data, its changed signal and Prefs. Sort
 * order is stored per folder and comes back through updateFolder, while the filter bits and the
 * search phrase are checked in the model alone. The model tests share a fixture that points the
 * Prefs singleton at a fresh temporary directory, which must happen before a folder is opened.
 */
#include "home/letters_filter/letters_filter_model.h"
#include "home/letters_filter/letters_filter_widgets.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "tools/prefs.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

namespace cvgui {
namespace {

using corvane_api::Order;
using corvane_api::OrderBy;

// ASCII letters, digits and the underscore belong to a term; the other ASCII characters tried here
// end one. A run of separators gives no empty terms, so "2023 (v1.2)" yields 2023, v1 and 2, and a
// phrase of separators alone yields an empty list.
TEST(SearchTermsTest, SplitsOnAsciiSeparatorsAndKeepsWideCharactersWhole)
{
    const struct {
        const char* phrase;
        QStringList terms;
    } cases[] = {
        {"a_b+c d", {"a_b", "c", "d"}},
        {"отчёт-2023 (v1.2)", {"отчёт", "2023", "v1", "2"}},
        {"", {}},
        {" ,.;-  ", {}},
        {"\tx\ny\r", {"x", "y"}},
        {"№1 «план»", {"№1", "«план»"}}, // every code unit from 128 on is a term character
        {"ABC_xyz_09", {"ABC_xyz_09"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitSearchTerms(QString::fromUtf8(c.phrase)), c.terms) << c.phrase;
    }
}

// Prefs is a process-wide singleton, so it is reset on both sides of a test to keep stored orders
// from leaking into the next one. model_ is constructed before SetUp runs, thus before Prefs has
// its directory; reading stored orders has to wait for updateFolder.
class FilterModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        Prefs::instance().resetForTesting();
        Prefs::instance().init(dir_.path());
    }
    void TearDown() override { Prefs::instance().resetForTesting(); }

    QTemporaryDir dir_;
    LettersFilterModel model_;
};

TEST_F(FilterModelTest, OrderIsStoredPerFolderAsServiceValuesAndRestoredWhenBothKeysExist)
{
    QSignalSpy changed(&model_, &LettersFilterModel::changed);
    // A new installation: newest first by creation date.
    model_.updateFolder(1, corvane_api::INBOX_FOLDER);
    EXPECT_EQ(model_.data()->orderBy, corvane_api::ORDER_BY_CREATION_DATE);
    EXPECT_EQ(model_.data()->order, corvane_api::ORDER_DESCENDING);

    model_.setOrder(corvane_api::ORDER_BY_SUBJECT, corvane_api::ORDER_ASCENDING);
    EXPECT_EQ(changed.count(), 1);
    // The keys end in the folder id and the stored numbers are the enumeration values themselves,
    // 8 for the subject and 0 for ascending. Changing either the key text or the numbers would
    // make orders already saved unreadable.
    EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("PrefsKey.mailFolderOrderBy_1")), 8);
    EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("PrefsKey.mailFolderOrder_1")), 0);

    // The current order again: nothing happens.
    model_.setOrder(corvane_api::ORDER_BY_SUBJECT, corvane_api::ORDER_ASCENDING);
    EXPECT_EQ(changed.count(), 1);

    // A folder without a stored order keeps the current one; the Inbox's comes back.
    model_.updateFolder(7, corvane_api::USER_DEFINED_FOLDER);
    model_.setOrder(corvane_api::ORDER_BY_SENDER, corvane_api::ORDER_DESCENDING);
    model_.updateFolder(1, corvane_api::INBOX_FOLDER);
    EXPECT_EQ(model_.data()->orderBy, corvane_api::ORDER_BY_SUBJECT);
    EXPECT_EQ(model_.data()->order, corvane_api::ORDER_ASCENDING);
    // Folder 7 now has both keys, written by its own setOrder, so coming back to it gives the
    // sender again and not the subject just restored for folder 1.
    model_.updateFolder(7, corvane_api::USER_DEFINED_FOLDER);
    EXPECT_EQ(model_.data()->orderBy, corvane_api::ORDER_BY_SENDER);
    EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("PrefsKey.mailFolderOrderBy_7")), 16);
    EXPECT_EQ(changed.count(), 2); // updateFolder never notifies
}

// The two keys are judged as a pair. With one missing, the model keeps the order it had; with both
// present but either one invalid, both halves fall back. So 3 with 0 ends descending although 0 is
// a valid direction, and 8 with 2 ends at the creation date although 8 is the subject.
TEST_F(FilterModelTest, OneStoredKeyIsIgnoredAndValuesOutsideTheEnumerationsGiveTheDefaults)
{
    const struct {
        std::optional<int> orderBy, order;
        OrderBy wantOrderBy;
        Order wantOrder;
    } cases[] = {
        {8, std::nullopt, corvane_api::ORDER_BY_RECEIVER, corvane_api::ORDER_ASCENDING}, // kept as it was
        {std::nullopt, 1, corvane_api::ORDER_BY_RECEIVER, corvane_api::ORDER_ASCENDING},
        {3, 0, corvane_api::ORDER_BY_CREATION_DATE, corvane_api::ORDER_DESCENDING},
        {64, 1, corvane_api::ORDER_BY_CREATION_DATE, corvane_api::ORDER_DESCENDING},
        {8, 2, corvane_api::ORDER_BY_CREATION_DATE, corvane_api::ORDER_DESCENDING},
        {4, -1, corvane_api::ORDER_BY_CREATION_DATE, corvane_api::ORDER_DESCENDING},
        {32, 0, corvane_api::ORDER_BY_RECEIVER, corvane_api::ORDER_ASCENDING},
    };
    int folder = 100;
    for (const auto& c : cases) {
        // A new folder id per row keeps keys written by earlier rows out of the way: the row with
        // only a direction runs on folder 102, where no field was stored.
        ++folder;
        if (c.orderBy) Prefs::instance().setInt(Prefs::mailFolderOrderByKey(folder), *c.orderBy);
        if (c.order) Prefs::instance().setInt(Prefs::mailFolderOrderKey(folder), *c.order);
        // The starting order differs from the defaults in both halves, so "kept" and "fell back"
        // can be told apart. The last row stores 32 and 0, this same pair, and shows that they are
        // not refused.
        model_.data()->orderBy = corvane_api::ORDER_BY_RECEIVER;
        model_.data()->order = corvane_api::ORDER_ASCENDING;
        model_.updateFolder(folder, corvane_api::USER_DEFINED_FOLDER);
        EXPECT_EQ(model_.data()->orderBy, c.wantOrderBy) << folder;
        EXPECT_EQ(model_.data()->order, c.wantOrder) << folder;
    }
}

TEST_F(FilterModelTest, FilterMenuOffersUnreadOnlyWhereLettersCanBeUnreadAndChipsRemoveBits)
{
    const struct {
        int type;
        QStringList titles;
    } cases[] = {
        {corvane_api::INBOX_FOLDER, {"Непрочитанные", "С вложениями"}},
        {corvane_api::OUTBOX_FOLDER, {"С вложениями"}},
        {corvane_api::TRASH_FOLDER, {"Непрочитанные", "С вложениями"}},
        {corvane_api::AUDIT_FOLDER, {"Непрочитанные", "С вложениями"}},
        {corvane_api::DRAFTS_FOLDER, {"С вложениями"}},
        {corvane_api::USER_DEFINED_FOLDER, {"Непрочитанные", "С вложениями"}},
    };
    for (const auto& c : cases) {
        model_.updateFolder(1, c.type);
        QStringList titles;
        for (const auto& e : filterMenuEntries(&model_)) titles.append(e->title);
        EXPECT_EQ(titles, c.titles) << c.type;
    }

    model_.updateFolder(1, corvane_api::INBOX_FOLDER);
    LettersFilterMenu menu(&model_);
    LettersFilterChips chips(&model_);
    EXPECT_EQ(menu.button()->glyph(), 59407);
    auto entries = filterMenuEntries(&model_);
    // Entry 1 sets bit 2 and entry 0 sets bit 1, giving 3. Both taps use entries built before the
    // first change, so a tap has to combine its bit with the model's current value, not with one
    // remembered from when the list was built.
    PopupMenu::tap(entries, 1);
    PopupMenu::tap(entries, 0);
    EXPECT_EQ(model_.data()->filterBy, 3u);
    EXPECT_EQ(menu.button()->glyph(), 59406);
    // Both chips, unread first.
    auto* unread = chips.findChild<QWidget*>(QStringLiteral("filterChip1"));
    auto* attachments = chips.findChild<QWidget*>(QStringLiteral("filterChip2"));
    ASSERT_TRUE(unread && attachments);
    // Compares reading order, the row weighing more than the column: chips at (0, 0) and (80, 0)
    // give 0 < 81, and a second chip wrapped to (0, 24) gives 240001. The added 1 lets equal
    // positions pass.
    EXPECT_LT(unread->x() + unread->y() * 10000, attachments->x() + attachments->y() * 10000 + 1);
    // A bit the outbox menu does not offer still shows as a chip there and can be removed.
    model_.updateFolder(2, corvane_api::OUTBOX_FOLDER);
    auto* close = chips.findChild<IconButton*>(QStringLiteral("filterChipClose1"));
    ASSERT_TRUE(close);
    EXPECT_FALSE(close->accessibleName().isEmpty());
    close->click();
    // updateFolder left filterBy at 3; closing the chip takes off its own bit alone.
    EXPECT_EQ(model_.data()->filterBy, 2u);
    // Deferred deletions wait for an event loop and none is running here, so they are delivered by
    // hand before the children are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(chips.findChildren<QWidget*>(QStringLiteral("filterChip1")).size(), 0);
    EXPECT_TRUE(chips.findChild<QWidget*>(QStringLiteral("filterChip2")));
    // Unticking in the menu clears the bit.
    auto again = filterMenuEntries(&model_);
    // The outbox list has a single entry, so index 0 now means attachments and not unread; the tap
    // takes filterBy from 2 to 0.
    PopupMenu::tap(again, 0);
    EXPECT_EQ(model_.data()->filterBy, 0u);
    EXPECT_EQ(menu.button()->glyph(), 59407);
}

TEST_F(FilterModelTest, OrderMenuListsTheFieldsAndDirectionsAndChoosesKeepingTheOtherHalf)
{
    model_.updateFolder(3, corvane_api::INBOX_FOLDER);
    auto entries = orderMenuEntries(&model_);
    QStringList titles;
    for (const auto& e : entries) titles.append(e->title);
    // The empty title at index 7 is the separator: fields are 0 to 6, directions 8 and 9. The taps
    // below rely on these positions.
    EXPECT_EQ(titles, (QStringList{"Дата создания", "Дата отправления", "Дата получения", "От", "Кому", "Тема",
                                   "Регистрационный номер", "", "По возрастанию", "По убыванию"}));
    EXPECT_EQ(entries[0]->state, PopupMenuEntryState::Selected);
    EXPECT_EQ(entries[9]->state, PopupMenuEntryState::Selected);
    PopupMenu::tap(entries, 5); // "Тема" in the current direction
    EXPECT_EQ(model_.data()->orderBy, corvane_api::ORDER_BY_SUBJECT);
    EXPECT_EQ(model_.data()->order, corvane_api::ORDER_DESCENDING);
    // These entries were built while the creation date was selected. That the subject survives
    // means a tap reads the other half from the model at that moment.
    PopupMenu::tap(entries, 8); // ascending, field kept
    EXPECT_EQ(model_.data()->orderBy, corvane_api::ORDER_BY_SUBJECT);
    EXPECT_EQ(model_.data()->order, corvane_api::ORDER_ASCENDING);
    EXPECT_EQ(Prefs::instance().getInt(Prefs::mailFolderOrderByKey(3)), 8);
    EXPECT_EQ(Prefs::instance().getInt(Prefs::mailFolderOrderKey(3)), 0);

    LettersOrderMenu button(&model_);
    // Qt holds back the resize event of a hidden widget until it is shown, so the button is shown
    // first and each resize takes effect at once.
    button.show();
    button.resize(300, 24);
    EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    EXPECT_EQ(button.text(), QStringLiteral("Тема"));
    button.resize(30, 24);
    EXPECT_EQ(button.toolButtonStyle(), Qt::ToolButtonIconOnly);
}

TEST_F(FilterModelTest, SearchRunsOnEnterAndAnEmptiedFieldShowsEverythingAtOnce)
{
    QSignalSpy changed(&model_, &LettersFilterModel::changed);
    std::unique_ptr<SearchField> field(makeLettersSearch(&model_));
    field->show();
    // Eleven key presses leave the phrase and the signal count untouched; otherwise each character
    // typed would start a search.
    QTest::keyClicks(field->input(), QStringLiteral("report-2023"));
    EXPECT_EQ(model_.data()->searchPhrase, QString());
    EXPECT_EQ(changed.count(), 0);
    QTest::keyClick(field->input(), Qt::Key_Return);
    EXPECT_EQ(model_.data()->searchPhrase, QStringLiteral("report-2023"));
    EXPECT_EQ(model_.data()->searchTerms, (QStringList{"report", "2023"}));
    EXPECT_EQ(changed.count(), 1);
    // Enter again with the same text: no new search.
    QTest::keyClick(field->input(), Qt::Key_Return);
    EXPECT_EQ(changed.count(), 1);
    // With everything selected, one Backspace empties the field in a single edit, so exactly one
    // more notification is due, and it comes without Enter.
    field->input()->selectAll();
    QTest::keyClick(field->input(), Qt::Key_Backspace);
    EXPECT_EQ(model_.data()->searchPhrase, QString());
    EXPECT_TRUE(model_.data()->searchTerms.isEmpty());
    EXPECT_EQ(changed.count(), 2);
}

} // namespace
} // namespace cvgui
