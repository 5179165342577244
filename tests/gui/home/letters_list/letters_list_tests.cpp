/*
 * Exercises the letters list against a fake service, from its paged window of letters up to the
 * texts in the table cells. LettersListData counts the folder when built and then loads pages on
 * demand; LettersListModel holds such data and reacts to service events by refetching a letter,
 * replacing the list or moving the active letter on. Unless a test changes it, a letter's id in
 * the fake is its position plus one, which is how event values and row numbers relate. The model
 * tests wait for an event's delivery before they look at its results.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "api/contacts_api.h"
#include "fake_letters.h"
#include "home/letters_list/letters_list_data.h"
#include "home/letters_list/letters_list_model.h"
#include "home/letters_list/letters_table_model.h"

namespace cvgui {
namespace {

using testing::FakeLetters;
using Pages = std::vector<std::pair<int, int>>;

// The name is the same for each folder because the tests tell folders apart by id and type.
MailFolder folder(int id, corvane_api::MailFolderType type)
{
    corvane_api::MailFolder message;
    message.set_id(static_cast<uint32_t>(id));
    message.set_type(type);
    message.set_name("Папка");
    return MailFolder(message);
}

// Pages hold 30 letters. A position far from the window replaces it, starting at a multiple of 30:
// 500 asks for 480 and 999 for 990. A page next to the window extends it, and the far end is cut
// so that at most 100 letters stay. After position 119 the window 0 to 120 becomes 20 to 120;
// position 5 then adds 0 to 20 and cuts the other end, leaving 0 to 100.
TEST(LettersListDataTest, WindowGrowsByPagesTrimsToAHundredAndJumps)
{
    cvtest::FakeService fake;
    FakeLetters letters(fake, 1000);
    LettersListData data(1, std::make_shared<LettersFilterData>());
    ASSERT_EQ(data.count(), 1000);
    // newPages holds the offset and count of the requests a step must cause; an empty list means
    // its positions were already loaded. end is exclusive. Each step starts from the window the
    // previous one left, so the rows cannot be reordered.
    const struct {
        std::vector<int> positions;
        Pages newPages;
        qint64 start, end;
    } steps[] = {
        {{0, 1, 29}, {{0, 30}}, 0, 30},  {{45}, {{30, 30}}, 0, 60},      {{60, 90, 119}, {{60, 30}, {90, 30}}, 20, 120},
        {{5}, {{0, 20}}, 0, 100}, // a page before the window ends where the window begins
        {{99, 0}, {}, 0, 100},           {{500}, {{480, 30}}, 480, 510}, {{479}, {{450, 30}}, 450, 510},
        {{999}, {{990, 30}}, 990, 1000}, // the last page is short by nature
    };
    // pages() returns the whole call history, so seen marks where the current step's calls begin.
    std::size_t seen = 0;
    for (const auto& step : steps) {
        for (int position : step.positions) {
            const auto letter = data.getLetterByIndex(position);
            ASSERT_TRUE(letter) << position;
            // Checks the shift between position and window index after trimming: position 60 has
            // to give letter 61 whatever start is.
            EXPECT_EQ(letter->id(), static_cast<quint32>(position + 1));
        }
        const Pages all = letters.pages();
        EXPECT_EQ(Pages(all.begin() + static_cast<long>(seen), all.end()), step.newPages) << step.positions.front();
        seen = all.size();
        EXPECT_EQ(data.start(), step.start) << step.positions.front();
        EXPECT_EQ(data.end(), step.end) << step.positions.front();
        EXPECT_LE(data.letters().size(), 100);
        EXPECT_EQ(data.letters().size(), step.end - step.start);
    }
}

TEST(LettersListDataTest, OutOfRangeEmptyFolderAndShortPageGiveNothingAndKeepTheWindow)
{
    cvtest::FakeService fake;
    FakeLetters letters(fake, 0);
    LettersListData empty(1, std::make_shared<LettersFilterData>());
    EXPECT_EQ(empty.count(), 0);
    EXPECT_FALSE(empty.getLetterByIndex(0));
    EXPECT_TRUE(letters.pages().empty());

    letters.setCount(100);
    // The count is taken at construction, so a new object is needed to see the 100 letters.
    LettersListData data(1, std::make_shared<LettersFilterData>());
    ASSERT_TRUE(data.getLetterByIndex(10));
    // Both positions are refused without asking the service; otherwise the total of two pages
    // checked below would be higher.
    EXPECT_FALSE(data.getLetterByIndex(-1));
    EXPECT_FALSE(data.getLetterByIndex(100));
    // The folder shrank after counting: the page is short.
    letters.setAvailable(40);
    // Position 45 asks for 30 to 60 and gets ten letters, 30 to 39, where the count of 100
    // promises thirty. The whole page is dropped, those ten included, and the window stays 0 to
    // 30. The last page of a folder is a different case, since the count itself says that it is
    // short.
    EXPECT_FALSE(data.getLetterByIndex(45));
    EXPECT_EQ(data.start(), 0);
    EXPECT_EQ(data.end(), 30);
    EXPECT_EQ(letters.pages().size(), 2u);
    // A failed count is an empty list.
    fake.fail("GetLettersCount");
    LettersListData failed(1, std::make_shared<LettersFilterData>());
    EXPECT_EQ(failed.count(), 0);
}

TEST(LettersListDataTest, CountAndPagesCarryTheFilterWithCacheAndNoSearchFields)
{
    cvtest::FakeService fake;
    FakeLetters letters(fake, 50);
    auto filter = std::make_shared<LettersFilterData>();
    filter->searchPhrase = QStringLiteral("отчёт 2023");
    filter->orderBy = corvane_api::ORDER_BY_SENDER;
    filter->order = corvane_api::ORDER_ASCENDING;
    filter->filterBy = 3;
    LettersListData data(17, filter);
    // With nothing loaded, position 31 falls on the page that starts at 30, which fixes the offset
    // checked at the end.
    ASSERT_TRUE(data.getLetterByIndex(31));
    const auto count = fake.lastRequest<corvane_api::LettersFilterRequest>("GetLettersCount");
    const auto page = fake.lastRequest<corvane_api::GetLettersRequest>("GetLetters");
    // Both requests must carry the same query, because the positions of a page only make sense in
    // the set and order that was counted. The phrase goes out whole, not split into terms.
    for (const auto& f : {count, page.filter()}) {
        EXPECT_TRUE(f.cache_results());
        EXPECT_EQ(f.mail_folder_id(), 17u);
        EXPECT_EQ(f.search_phrase(), "отчёт 2023");
        EXPECT_EQ(f.search_by(), 0u);
        EXPECT_EQ(f.order_by(), corvane_api::ORDER_BY_SENDER);
        EXPECT_EQ(f.order(), corvane_api::ORDER_ASCENDING);
        EXPECT_EQ(f.filter_by(), 3u);
    }
    EXPECT_EQ(page.letters_start_number(), 30u);
    EXPECT_EQ(page.letters_count(), 30u);
}

// The error holder is shared by the whole process and outlives the model, so it is cleared before
// and after a test. The member order matters: letters_ keeps a reference to fake_, so fake_ has to
// be constructed first and destroyed last.
class LettersListModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EncryptionErrorsHolder::instance().clearForTesting();
        model_.update(folder(1, corvane_api::INBOX_FOLDER), std::make_shared<LettersFilterData>(), false);
    }
    void TearDown() override { EncryptionErrorsHolder::instance().clearForTesting(); }

    void emitEvent(int type, int value)
    {
        // The count is read before emitting; read afterwards, it could already include this event,
        // and the wait would be for one that never comes. A failed ASSERT here leaves only this
        // helper, not the calling test.
        const std::size_t before = fake_.executed();
        ASSERT_TRUE(fake_.emitEvent(type, value));
        ASSERT_TRUE(fake_.waitForDeliveries(before + 1));
    }

    cvtest::FakeService fake_;
    FakeLetters letters_{fake_, 200};
    LettersListModel model_;
};

TEST_F(LettersListModelTest, LetterUpdatedRefetchesOnlyLettersInTheWindow)
{
    // Loads positions 0 to 29, that is ids 1 to 30, so 150 lies outside the window and 5 inside
    // it.
    ASSERT_TRUE(model_.lettersListData().getLetterByIndex(3));
    QSignalSpy changed(&model_, &LettersListModel::changed);
    QSignalSpy rows(&model_, &LettersListModel::rowChanged);
    fake_.clearCalls();
    emitEvent(event::LETTER_UPDATED, 150); // not loaded
    EXPECT_EQ(fake_.count("GetLetter"), 0u);
    EXPECT_EQ(changed.count(), 0);

    // Set before the event, because the model fetches the letter while handling it.
    letters_.decorate = [](int position, corvane_api::Letter& l) {
        if (position == 4) l.set_subject("Исправлено");
    };
    emitEvent(event::LETTER_UPDATED, 5);
    EXPECT_EQ(fake_.count("GetLetter"), 1u);
    EXPECT_EQ(model_.lettersListData().getLetterByIndex(4)->subject(), QStringLiteral("Исправлено"));
    ASSERT_EQ(rows.count(), 1);
    // The signal carries the position and not the id: letter 5 is in row 4.
    EXPECT_EQ(rows.at(0).at(0).toInt(), 4);
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(LettersListModelTest, ActivatingMarksOnlyUnreadLettersReadAndTheActiveOneFollowsItsUpdate)
{
    letters_.decorate = [](int position, corvane_api::Letter& l) {
        if (position == 2) l.set_type(corvane_api::LETTER_INCOMING_UNREAD);
    };
    // decorate also shapes what GetLetter returns, so the full letter, id 3, is still unread when
    // it is made active.
    const auto unread = model_.lettersListData().getLetterByIndex(2);
    model_.setActiveLetter(model_.getLetterWithMessage(*unread));
    EXPECT_EQ(fake_.count("MarkLetterAsRead"), 1u);
    const auto request = fake_.lastRequest<corvane_api::MarkLetterAsReadRequest>("MarkLetterAsRead");
    EXPECT_EQ(request.letter_id(), 3u);
    EXPECT_TRUE(request.read());
    EXPECT_EQ(model_.activeLetterIndex(), 2);
    // The fake's MarkLetterAsRead handler changes nothing and sends no event, so the read state
    // seen here comes from the model itself.
    EXPECT_FALSE(model_.activeLetter()->isIncomingUnread());

    // Letter 2 is plain incoming, so activating it sends no request and the count stays at one.
    model_.setActiveLetter(model_.getLetterWithMessage(*model_.lettersListData().getLetterByIndex(1)));
    EXPECT_EQ(fake_.count("MarkLetterAsRead"), 1u);
    letters_.decorate = [](int position, corvane_api::Letter& l) {
        if (position == 1) l.set_subject("Новая тема");
    };
    emitEvent(event::LETTER_UPDATED, 2);
    EXPECT_EQ(model_.activeLetter()->subject(), QStringLiteral("Новая тема"));
    EXPECT_EQ(model_.activeLetterIndex(), 1);
}

TEST_F(LettersListModelTest, MovedActiveLetterHandsOverToTheNextOneWholeAndUnread)
{
    letters_.decorate = [](int, corvane_api::Letter& l) { l.set_type(corvane_api::LETTER_INCOMING_UNREAD); };
    model_.setActiveLetter(model_.getLetterWithMessage(*model_.lettersListData().getLetterByIndex(7)));
    ASSERT_EQ(model_.activeLetterIndex(), 7);
    model_.selectLetter(*model_.lettersListData().getLetterByIndex(7));
    // Drops the call that marked letter 8 as read, so the zero checked further down concerns its
    // successor alone.
    fake_.clearCalls();

    // The service announces the folder first, then the move; letter 8 is gone.
    letters_.setCount(199);
    // Ids from position 7 on are one higher than usual: position 6 still has 7, position 7 now has
    // 9, as if letter 8 had been taken out. The fake's GetLetter sets the id again after decorate,
    // so asking for 9 does return 9.
    letters_.decorate = [](int position, corvane_api::Letter& l) {
        l.set_type(corvane_api::LETTER_INCOMING_UNREAD);
        if (position >= 7) l.set_id(static_cast<uint32_t>(position + 2));
    };
    emitEvent(event::MAIL_FOLDER_UPDATED, 1);
    EXPECT_TRUE(model_.selectedLetters().isEmpty()); // the list was replaced
    // The list has already been replaced and no longer holds letter 8, so the model must have kept
    // index 7 through the replacement. The letter now found there, 9, becomes the active one.
    emitEvent(event::LETTER_MOVED, 8);
    ASSERT_TRUE(model_.activeLetter());
    EXPECT_EQ(model_.activeLetter()->id(), 9u);
    EXPECT_FALSE(model_.activeLetter()->message().isEmpty()); // fetched whole
    EXPECT_TRUE(model_.activeLetter()->isIncomingUnread());
    // The successor becomes active without being marked as read, unlike an unread letter handed to
    // setActiveLetter.
    EXPECT_EQ(fake_.count("MarkLetterAsRead"), 0u);

    // The last letter moves away from a folder of one: nothing stays active.
    letters_.setCount(1);
    // An empty function turns decoration off, so the single letter has id 1 again and is not
    // unread.
    letters_.decorate = {};
    emitEvent(event::MAIL_FOLDER_UPDATED, 1);
    model_.setActiveLetter(model_.getLetterWithMessage(*model_.lettersListData().getLetterByIndex(0)));
    letters_.setCount(0);
    emitEvent(event::MAIL_FOLDER_UPDATED, 1);
    emitEvent(event::LETTER_MOVED, 1);
    EXPECT_FALSE(model_.activeLetter());
}

TEST_F(LettersListModelTest, FolderUpdateOfAnotherFolderIsIgnoredAndUpdateReplacesListSelectionAndActiveLetter)
{
    model_.selectLetter(*model_.lettersListData().getLetterByIndex(0));
    QSignalSpy replaced(&model_, &LettersListModel::dataReplaced);
    // The event's value is a folder id. The model shows folder 1, so 2 must leave both list and
    // selection alone.
    emitEvent(event::MAIL_FOLDER_UPDATED, 2);
    EXPECT_EQ(replaced.count(), 0);
    EXPECT_EQ(model_.selectedLetters().size(), 1);

    model_.setActiveLetter(model_.getLetterWithMessage(*model_.lettersListData().getLetterByIndex(0)));
    QSignalSpy drag(&model_, &LettersListModel::draggableStateChanged);
    // Cleared so that the counts below cover update alone, without the page loaded for the
    // selection.
    fake_.clearCalls();
    // SetUp passed false as the last argument; true here is answered by one draggableStateChanged
    // that carries Allow.
    model_.update(folder(2, corvane_api::OUTBOX_FOLDER), std::make_shared<LettersFilterData>(), true);
    EXPECT_EQ(fake_.count("GetLettersCount"), 1u);
    EXPECT_EQ(fake_.count("GetLetters"), 0u); // nothing loads until a view asks
    EXPECT_EQ(replaced.count(), 1);
    EXPECT_TRUE(model_.selectedLetters().isEmpty());
    EXPECT_FALSE(model_.activeLetter());
    ASSERT_EQ(drag.count(), 1);
    EXPECT_EQ(drag.at(0).at(0).value<DraggableState>(), DraggableState::Allow);
}

TEST_F(LettersListModelTest, SelectionKeepsOrderAndOneWrapperPerLetter)
{
    auto& data = model_.lettersListData();
    model_.selectLetter(*data.getLetterByIndex(5));
    model_.selectLetter(*data.getLetterByIndex(2));
    model_.selectLetter(Letter(corvane_api::Letter()));                          // id 0
    model_.selectLetter(model_.getLetterWithMessage(*data.getLetterByIndex(5))); // another wrapper of letter 6
    // Three and not four: letters are matched by id, so the second wrapper of letter 6 adds
    // nothing and does not move it from the front. The letter with id 0 is taken like the others.
    ASSERT_EQ(model_.selectedLetters().size(), 3);
    EXPECT_EQ(model_.selectedLetters()[0].id(), 6u);
    EXPECT_EQ(model_.selectedLetters()[1].id(), 3u);
    // isSelected takes a letter id, here that of position 2.
    EXPECT_TRUE(model_.isSelected(3));
    model_.clearSelectedLetters();
    EXPECT_FALSE(model_.isSelected(3));
}

TEST_F(LettersListModelTest, BannerTextsAreKeptOnceAndClosedNewestFirst)
{
    QSignalSpy changed(&model_, &LettersListModel::changed);
    for (int i = 0; i < 10; ++i) emitEvent(event::LETTER_ENCRYPTION_FAILED, i);
    emitEvent(event::ATTACHMENT_ENCRYPTION_FAILED, 4); // the same text
    EXPECT_EQ(model_.encryptionErrorsMessages(), QStringList{kEncryptionErrorText});
    emitEvent(event::ATTACHMENT_DECRYPTION_FAILED, 9);
    emitEvent(event::LETTER_DECRYPTION_FAILED, 9);
    EXPECT_EQ(model_.encryptionErrorsMessages(), (QStringList{kEncryptionErrorText, kDecryptionErrorText}));
    // Ten, one, one and one events: the signal comes with each event, even when its text is
    // already listed.
    EXPECT_EQ(changed.count(), 13);
    // The texts outlive the model.
    {
        // A second model starts with both texts, since they live in the shared holder and not in
        // the model that received the events.
        LettersListModel other;
        EXPECT_EQ(other.encryptionErrorsMessages().size(), 2);
    }
    model_.removeEncryptionErrorMessage();
    EXPECT_EQ(model_.encryptionErrorsMessages(), QStringList{kEncryptionErrorText});
    model_.removeEncryptionErrorMessage();
    EXPECT_TRUE(model_.encryptionErrorsMessages().isEmpty());
    changed.clear();
    // With nothing left to remove no signal is sent, so listeners are not refreshed in vain.
    model_.removeEncryptionErrorMessage();
    EXPECT_EQ(changed.count(), 0);
}

TEST(LettersColumnsTest, ColumnsAndSortFieldsFollowTheFolderType)
{
    using corvane_api::OrderBy;
    // Types 1 and 4 name the receiver, the others the sender. Only 0 and 1 have a date of their
    // own, receiving and sending; the rest show the creation date. Title and sort field are
    // checked side by side so that sorting matches what the column shows.
    const struct {
        int type;
        QString contact, date;
        OrderBy contactOrder, dateOrder;
    } cases[] = {
        {0, "Отправитель", "Дата получения", corvane_api::ORDER_BY_SENDER, corvane_api::ORDER_BY_RECEIVING_DATE},
        {1, "Получатель", "Дата отправления", corvane_api::ORDER_BY_RECEIVER, corvane_api::ORDER_BY_SENDING_DATE},
        {2, "Отправитель", "Дата создания", corvane_api::ORDER_BY_SENDER, corvane_api::ORDER_BY_CREATION_DATE},
        {3, "Отправитель", "Дата создания", corvane_api::ORDER_BY_SENDER, corvane_api::ORDER_BY_CREATION_DATE},
        {4, "Получатель", "Дата создания", corvane_api::ORDER_BY_RECEIVER, corvane_api::ORDER_BY_CREATION_DATE},
        {5, "Отправитель", "Дата создания", corvane_api::ORDER_BY_SENDER, corvane_api::ORDER_BY_CREATION_DATE},
    };
    for (const auto& c : cases) {
        const auto columns = lettersColumns(c.type);
        ASSERT_EQ(columns.size(), 5);
        // The first column has no sort field, so code that sorts by a column has to test orderBy
        // before using it.
        EXPECT_FALSE(columns[0].orderBy);
        EXPECT_EQ(columns[1].title, QStringLiteral("Номер"));
        EXPECT_EQ(columns[1].orderBy, corvane_api::ORDER_BY_REG_NUM);
        EXPECT_EQ(columns[2].title, QStringLiteral("Тема"));
        EXPECT_EQ(columns[2].orderBy, corvane_api::ORDER_BY_SUBJECT);
        EXPECT_EQ(columns[3].title, c.contact) << c.type;
        EXPECT_EQ(columns[3].orderBy, c.contactOrder) << c.type;
        EXPECT_EQ(columns[4].title, c.date) << c.type;
        EXPECT_EQ(columns[4].orderBy, c.dateOrder) << c.type;
    }
}

TEST(LettersCellsTest, SubjectsReceiversAndDatesAsShown)
{
    cvtest::FakeService fake;
    fake.on("GetContacts", [] {
        corvane_api::ContactList list;
        for (auto [id, name] : {std::pair{10u, "Иванов"}, std::pair{11u, "Петров"}, std::pair{12u, "Сидоров"}}) {
            auto* c = list.add_items();
            c->set_id(id);
            c->set_name(name);
        }
        return list;
    });
    // Names are looked up by contact id in what load() fetched, so it must come after the handler
    // is registered and before the first text that needs a name.
    ContactsApi::instance().load();
    corvane_api::Letter m;
    m.set_subject(" \t  ");
    m.set_creation_date_time(1700000000); // 14.11.2023 22:13 UTC
    m.set_sender_id(11);
    Letter letter(m);
    // A subject made of spaces and tabs alone counts as none. Further down, a tab inside a real
    // subject turns into a space.
    EXPECT_EQ(letterSubjectText(letter), QStringLiteral("(без темы)"));
    EXPECT_EQ(letterReceiversText(letter), QString());
    // The folder type picks the date: drafts show the creation time, without its seconds, and the
    // inbox the receiving time, which this letter lacks.
    EXPECT_EQ(letterDateText(letter, corvane_api::DRAFTS_FOLDER), QStringLiteral("14.11.2023 22:13"));
    EXPECT_EQ(letterDateText(letter, corvane_api::INBOX_FOLDER), QString()); // never received
    EXPECT_EQ(letterContactText(letter, corvane_api::INBOX_FOLDER), QStringLiteral("Петров"));
    letter.setSubject(QStringLiteral("a\tb"));
    EXPECT_EQ(letterSubjectText(letter), QStringLiteral("a b"));
    letter.setReceiverIds(corvane_api::RECEIVER_TO, {12});
    EXPECT_EQ(letterReceiversText(letter), QStringLiteral("Сидоров"));
    // A single receiver is shown by name and can be highlighted. Once 12, 10 and 11 are spread
    // over the three receiver kinds, the text is only their number, hidden ones included, and no
    // single contact is left to highlight.
    EXPECT_TRUE(letterContactHighlightable(letter, corvane_api::OUTBOX_FOLDER));
    letter.setReceiverIds(corvane_api::RECEIVER_COPY, {10});
    letter.setReceiverIds(corvane_api::RECEIVER_HIDDEN, {11});
    EXPECT_EQ(letterContactText(letter, corvane_api::OUTBOX_FOLDER), QStringLiteral("Получателей - 3"));
    EXPECT_FALSE(letterContactHighlightable(letter, corvane_api::OUTBOX_FOLDER));
}

} // namespace
} // namespace cvgui
