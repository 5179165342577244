/*
 * Exercises the letters page as a user would, with clicks, drags, scrolling and folder changes,
 * against a fake service that records the requests it gets. The fixture publishes a folder in the
 * home page model, builds a page on that model, and can then publish another folder under the
 * living page. The tests compare three things: what the views show, what the list and filter
 * models hold, and which requests reached the service. Openers, preferences and encryption errors
 * are process-wide state, so the tests reset them around their use. A last test checks the size of
 * the pixmap drawn for dragged letters.
 */
#include <QAbstractButton>
#include <QHeaderView>
#include <QSignalSpy>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include "fake_letters.h"
#include "home/letters_list/letters_delegates.h"
#include "home/letters_list/letters_page.h"
#include "home/model/drag_mime.h"
#include "tools/prefs.h"

namespace cvgui {
namespace {

using testing::FakeLetters;
using testing::ScopedPrefs;

// Any type other than drafts gets the inbox name, the outbox included, so a test must tell folders
// apart by id and type and not by name.
MailFolder folder(int id, corvane_api::MailFolderType type)
{
    corvane_api::MailFolder message;
    message.set_id(static_cast<uint32_t>(id));
    message.set_type(type);
    message.set_name(type == corvane_api::DRAFTS_FOLDER ? "Черновики" : "Входящие");
    return MailFolder(message);
}

// The order of the members matters: letters_ is built on fake_, and page_ comes last so that it is
// destroyed first, while the home page model and the fake service it works with still exist.
class LettersPageTest : public ::testing::Test {
protected:
    void SetUp() override { HomePageParts::clear(); }
    // The openers that tests register capture locals of the test body by reference. Those locals
    // are gone by now, while page_ lives until the fixture is destroyed, so the openers have to be
    // dropped here.
    void TearDown() override { HomePageParts::clear(); }

    // Builds a fresh page for the folder. Without an orientation the stored preference stays as it
    // is, which the preference test relies on. A failed assertion in here ends this helper but not
    // the calling test.
    void show(int folderId, corvane_api::MailFolderType type, std::optional<int> orientation = std::nullopt)
    {
        // The old page goes first; otherwise it would react to the new active folder as well and
        // its requests would mix with those of the new page.
        page_.reset();
        if (orientation) Prefs::instance().setInt(QString::fromLatin1(Prefs::kLettersPageOrientationKey), *orientation);
        // The folder is published before the page is constructed, so the page finds it there and
        // loads it once; the scrolling test expects a single GetLettersCount after this helper.
        pages_.setActiveHomePage(std::make_shared<LettersPageType>(folder(folderId, type), handlers_, false));
        page_ = std::make_unique<LettersPage>(HomeContext{&pages_, {}, nullptr});
        // A fixed size bounds the number of visible rows, on which the expected page requests
        // depend.
        page_->resize(900, 700);
        page_->show();
        // Row rectangles and clicks need a view that has been laid out, so the helper waits for
        // the window and then handles the events still queued.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(page_.get()));
        QApplication::processEvents();
    }
    // Activates a folder under the existing page, as choosing it in the sidebar would. A new page
    // object is made at each call, so the same folder can be activated again with another drop
    // state.
    void press(int folderId, corvane_api::MailFolderType type, bool dropAllowed = false)
    {
        pages_.setActiveHomePage(std::make_shared<LettersPageType>(folder(folderId, type), handlers_, dropAllowed));
    }
    // The rectangle is in viewport coordinates, which is what a click on the viewport expects. A
    // row scrolled out of sight would give a point outside the viewport; the tests here use rows
    // near the top.
    QRect rowRect(int row) const
    {
        auto* view = page_->view();
        return view->visualRect(view->model()->index(row, int(LettersColumn::Subject)));
    }
    void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Item views take their mouse events through the viewport, so the click goes there and not
        // to the view itself.
        QTest::mouseClick(page_->view()->viewport(), Qt::LeftButton, modifiers, rowRect(row).center());
    }
    // Letters asked for, as list positions.
    std::pair<int, int> askedRange() const
    {
        // With no request recorded the result is {INT_MAX, -1}, which matches none of the expected
        // ranges, so silence is not mistaken for a correct request.
        int low = INT_MAX, high = -1;
        for (auto [offset, count] : letters_.pages()) {
            low = std::min(low, offset);
            // The last page may reach past the end of the list: offset 9990 with count 30 gives
            // min(10020, 10000) - 1 = 9999. The limit has to equal the count given to letters_.
            high = std::max(high, std::min(offset + count, 10000) - 1);
        }
        return {low, high};
    }

    ScopedPrefs prefs_;
    cvtest::FakeService fake_;
    FakeLetters letters_{fake_, 10000};
    HomePageModel pages_;
    // Shared with each page type the fixture publishes, so a test can compare the pointer that
    // reaches an opener with this one.
    std::shared_ptr<ItemHandlers> handlers_ = std::make_shared<ItemHandlers>();
    std::unique_ptr<LettersPage> page_;
};

// Runs through the top, the end and the middle of 10000 letters in both layouts and bounds the
// requests after each jump, so rows that were passed over must not be loaded.
TEST_F(LettersPageTest, BothLayoutsAskOnlyThePagesOfVisibleRowsWhileScrolling)
{
    for (int orientation : {1, 0}) {
        // Both layouts expect a first range of 0 to 29, which can hold for the second one only
        // when the requests of the first are forgotten.
        fake_.clearCalls();
        show(1, corvane_api::INBOX_FOLDER, orientation);
        auto* view = page_->view();
        ASSERT_EQ(view->model()->rowCount(), 10000);
        EXPECT_EQ(fake_.count("GetLettersCount"), 1u);
        // The first screen: the first page only.
        EXPECT_EQ(askedRange(), std::make_pair(0, 29)) << orientation;
        // The first page may be asked for twice, since the range above is 0 to 29 either way; a
        // third request would fail.
        const std::size_t firstScreen = letters_.pages().size();
        EXPECT_LE(firstScreen, 2u);

        fake_.clearCalls();
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        QApplication::processEvents();
        // The points lie 2 pixels inside the lower and upper edge of the viewport, so they hit the
        // last and first row that is at least partly visible.
        const int lastVisible = view->indexAt(QPoint(5, view->viewport()->height() - 2)).row();
        const int firstVisible = view->indexAt(QPoint(5, 2)).row();
        EXPECT_EQ(lastVisible, 9999);
        const auto [low, high] = askedRange();
        // Rounds down to the start of a page of 30 and allows one page before it. With a first
        // visible row of 9985 that is 9985 / 30 * 30 - 30 = 9930.
        EXPECT_GE(low, firstVisible / 30 * 30 - 30) << orientation;
        EXPECT_EQ(high, 9999) << orientation;
        EXPECT_LE(letters_.pages().size(), 3u) << orientation;

        fake_.clearCalls();
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
        QApplication::processEvents();
        const int middle = view->indexAt(QPoint(5, 2)).row();
        const auto [midLow, midHigh] = askedRange();
        EXPECT_GE(midLow, middle / 30 * 30 - 30) << orientation;
        // The upper bound is counted from the row and not from its page: with row 5000 at the top,
        // requests may reach from 4950 to 5060.
        EXPECT_LE(midHigh, middle + 60) << orientation;
        // rowCount stays at 10000 while the letters actually held stay few, so the model has to
        // let go of pages that were scrolled away.
        EXPECT_LE(page_->listModel()->lettersListData().letters().size(), 100);
    }
}

TEST_F(LettersPageTest, OrientationComesFromThePreferenceAndAStrangeValueGivesTheTiles)
{
    // The case without a stored value must come first: nothing in the loop removes the preference,
    // so later cases would leave a value behind for it.
    const struct {
        std::optional<int> stored;
        bool table;
    } cases[] = {{std::nullopt, false}, {1, false}, {0, true}, {7, false}, {-1, false}};
    for (const auto& c : cases) {
        if (c.stored) Prefs::instance().setInt(QString::fromLatin1(Prefs::kLettersPageOrientationKey), *c.stored);
        show(1, corvane_api::INBOX_FOLDER);
        // -100 marks the case without a stored value in a failure message; it differs from -1,
        // which is a real case.
        EXPECT_EQ(page_->view()->objectName(), c.table ? "lettersTable" : "lettersTiles") << c.stored.value_or(-100);
    }
    // Choosing the reading pane below stores 0 and the table replaces the tiles; the models stay.
    show(1, corvane_api::INBOX_FOLDER, 1);
    // Kept to compare the address after the switch: the view is replaced, but the same list model,
    // with its selection and loaded letters, must go on serving the new one.
    auto* list = page_->listModel();
    page_->orientationModel()->setOrientation(LettersOrientation::Horizontal);
    EXPECT_EQ(Prefs::instance().getInt(QString::fromLatin1(Prefs::kLettersPageOrientationKey)), 0);
    EXPECT_EQ(page_->view()->objectName(), QStringLiteral("lettersTable"));
    EXPECT_EQ(page_->listModel(), list);
}

TEST_F(LettersPageTest, EmptyFolderShowsNoLettersInBothLayouts)
{
    // Set before the page is built, so the very first count answer is already zero.
    letters_.setCount(0);
    for (int orientation : {1, 0}) {
        show(1, corvane_api::INBOX_FOLDER, orientation);
        auto* stack = page_->findChild<QStackedWidget*>(QStringLiteral("lettersStack"));
        ASSERT_TRUE(stack);
        // The cast gives null when the stack still shows a view, so the assertion below tells the
        // empty label from an empty list.
        auto* label = qobject_cast<QLabel*>(stack->currentWidget());
        ASSERT_TRUE(label) << orientation;
        EXPECT_EQ(label->text(), QStringLiteral("Письма не найдены"));
    }
}

// Follows the selection through plain clicks, a control click, a drag and a folder change. Letter
// ids are the row plus one, while the subject carries the row itself: row 2 is id 3 with the
// subject number 2.
TEST_F(LettersPageTest, ClickSelectsAndShowsControlClickAddsAndFolderChangeClearsInBothLayouts)
{
    for (int orientation : {1, 0}) {
        show(1, corvane_api::INBOX_FOLDER, orientation);
        // Fetched anew in each pass, because show() replaces the page and the pointers of the
        // previous pass no longer apply.
        auto* model = page_->listModel();
        click(2);
        ASSERT_EQ(model->selectedLetters().size(), 1);
        EXPECT_EQ(model->selectedLetters()[0].id(), 3u);
        ASSERT_TRUE(model->activeLetter());
        // The active letter must carry its body text, which the reading pane needs, and not just
        // the fields of a list row.
        EXPECT_FALSE(model->activeLetter()->message().isEmpty());
        auto* subject = page_->pane()->findChild<QLabel*>(QStringLiteral("letterPaneSubject"));
        ASSERT_TRUE(subject);
        EXPECT_EQ(subject->text(), QStringLiteral("Письмо 2"));
        click(4, Qt::ControlModifier);
        EXPECT_EQ(model->selectedLetters().size(), 2);
        // A plain click replaces the two selected letters by one, unlike the control click before
        // it.
        click(5);
        ASSERT_EQ(model->selectedLetters().size(), 1);
        EXPECT_EQ(model->selectedLetters()[0].id(), 6u);
        // Row 1 is not selected, yet the payload is the selection, id 6. After the folder change
        // at the end nothing is selected, and the same call gives the letter of the row itself, id
        // 2.
        EXPECT_EQ(page_->dragPayload(1), QList<int>{6});
        // A drag carries the selection and where it comes from; an unselected row starts none.
        const auto dragged = draggedLetters(page_->dragMimeData(5).get());
        ASSERT_TRUE(dragged);
        EXPECT_EQ(dragged->letterIds, QList<int>{6});
        EXPECT_EQ(dragged->sourceFolderId, 1);
        EXPECT_EQ(dragged->sourceFolderType, int(corvane_api::INBOX_FOLDER));
        EXPECT_EQ(page_->dragMimeData(1), nullptr);
        // Another folder: no letter the user cannot see stays selected, the pane empties.
        press(2, corvane_api::INBOX_FOLDER);
        EXPECT_TRUE(model->selectedLetters().isEmpty()) << orientation;
        EXPECT_FALSE(model->activeLetter());
        // The label found before the folder change is read again, so the pane has to clear it in
        // place and not replace it.
        EXPECT_EQ(subject->text(), QString());
        EXPECT_EQ(page_->dragPayload(1), QList<int>{2});
    }
}

// The letter's own type decides where it opens, not the folder: both letters lie in the drafts
// folder, but just the one at position 1 is made a draft.
TEST_F(LettersPageTest, DoubleClickOpensDraftsInTheEditorAndOtherLettersInTheDialog)
{
    // Installed before show(), so the first page of letters already contains the draft; position 1
    // has id 2.
    letters_.decorate = [](int position, corvane_api::Letter& l) {
        if (position == 1) l.set_type(corvane_api::LETTER_OUTGOING_DRAFT);
    };
    std::vector<std::pair<QString, quint32>> opened;
    HomePageParts::setLetterEditorOpener([&](const HomeContext&, const std::optional<Letter>& draft) {
        opened.emplace_back(QStringLiteral("editor"), draft ? draft->id() : 0);
        // The editor must receive the draft with its body text, not the bare list row.
        EXPECT_FALSE(draft->message().isEmpty());
    });
    HomePageParts::setLetterDialogOpener(
        [&](const HomeContext&, const Letter& letter) { opened.emplace_back(QStringLiteral("dialog"), letter.id()); });
    show(4, corvane_api::DRAFTS_FOLDER, 1);
    auto* viewport = page_->view()->viewport();
    // Presses at given times: the second within 300 ms on the same row opens.
    auto pressAt = [&](int row, quint64 ms, QEvent::Type type = QEvent::MouseButtonPress) {
        const QPoint at = rowRect(row).center();
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        event.setTimestamp(ms);
        QApplication::sendEvent(viewport, &event);
        QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        release.setTimestamp(ms + 20);
        QApplication::sendEvent(viewport, &release);
    };
    pressAt(1, 10000);
    EXPECT_EQ(page_->listModel()->activeLetter()->id(), 2u); // the first tap shows it at once
    // A gap of exactly 300 ms still counts as a double click.
    pressAt(1, 10300, QEvent::MouseButtonDblClick);
    pressAt(3, 20000);
    // A second ordinary press after 250 ms opens as well, so the page must judge by time and row
    // and not wait for a double click event.
    pressAt(3, 20250);
    EXPECT_EQ(opened, (std::vector<std::pair<QString, quint32>>{{"editor", 2}, {"dialog", 4}}));
    // Too slow, or on another row: two clicks.
    pressAt(5, 30000);
    // 301 ms is too slow even though the event itself claims to be a double click.
    pressAt(5, 30301, QEvent::MouseButtonDblClick);
    // This comes just 99 ms after the previous press but on another row, so it selects row 6, id
    // 7, and opens nothing.
    pressAt(6, 30400);
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(page_->listModel()->activeLetter()->id(), 7u);
}

// With one letter selected, a right click elsewhere offers the letter under the pointer; with two
// selected it offers both, even when the click lands outside them.
TEST_F(LettersPageTest, RightClickOffersOneLetterOrTheWholeSelectionAndKeepsTheSelection)
{
    std::vector<QList<quint32>> menus;
    HomePageParts::setLetterMenuOpener([&](const HomeContext&, const QList<Letter>& letters,
                                           const std::shared_ptr<ItemHandlers>& handlers, const QPoint&) {
        QList<quint32> ids;
        for (const auto& l : letters) ids.append(l.id());
        menus.push_back(ids);
        // The menu must get the handlers of the active page type, the same object and not a copy.
        EXPECT_EQ(handlers, handlers_);
    });
    show(1, corvane_api::INBOX_FOLDER, 0);
    click(1);
    QTest::mouseClick(page_->view()->viewport(), Qt::RightButton, Qt::NoModifier, rowRect(5).center());
    // Row 1 must still be selected after the right click on row 5; this control click adds row 3
    // to it, which gives ids 2 and 4 in the second menu.
    click(3, Qt::ControlModifier);
    QTest::mouseClick(page_->view()->viewport(), Qt::RightButton, Qt::NoModifier, rowRect(8).center());
    EXPECT_EQ(menus, (std::vector<QList<quint32>>{{6}, {2, 4}}));
    EXPECT_EQ(page_->listModel()->selectedLetters().size(), 2);
}

TEST_F(LettersPageTest, TableHeaderSortsByItsFieldThenReversesAndTheFolderKeepsIt)
{
    show(1, corvane_api::INBOX_FOLDER, 0);
    // The cast holds just for the table, hence orientation 0 above; the tiles would give null
    // here.
    auto* header = qobject_cast<QTableView*>(page_->view())->horizontalHeader();
    EXPECT_EQ(page_->tableModel()->headerData(3, Qt::Horizontal).toString(), QStringLiteral("Отправитель"));
    auto clickHeader = [&](int section) {
        // Aims 10 pixels inside the left edge of the section, which keeps clear of the border
        // where a header would take a press for resizing.
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(header->sectionViewportPosition(section) + 10, header->height() / 2));
    };
    fake_.clearCalls();
    clickHeader(2);
    // The same data is read again after later clicks without being fetched anew, so the filter
    // model has to change it in place.
    auto data = page_->filterModel()->data();
    EXPECT_EQ(data->orderBy, corvane_api::ORDER_BY_SUBJECT);
    EXPECT_EQ(data->order, corvane_api::ORDER_DESCENDING);
    EXPECT_EQ(fake_.count("GetLettersCount"), 1u);
    EXPECT_EQ(fake_.lastRequest<corvane_api::LettersFilterRequest>("GetLettersCount").order_by(),
              corvane_api::ORDER_BY_SUBJECT);
    clickHeader(2);
    // The first click on a new field sorts descending; a second click on the same field flips the
    // order.
    EXPECT_EQ(data->order, corvane_api::ORDER_ASCENDING);
    auto arrow = [&](int section) {
        return page_->tableModel()->headerData(section, Qt::Horizontal, LettersTableModel::SortGlyphRole);
    };
    EXPECT_EQ(arrow(2), QVariant(59400)); // ascending
    EXPECT_FALSE(arrow(1).isValid());
    EXPECT_FALSE(arrow(4).isValid());
    clickHeader(0); // the attachment column does not sort
    EXPECT_EQ(data->orderBy, corvane_api::ORDER_BY_SUBJECT);
    // The chosen field is stored under a key made from the folder id, here 1, so folders keep
    // separate orders.
    EXPECT_EQ(Prefs::instance().getInt(Prefs::mailFolderOrderByKey(1)), 8);
    // The outbox's columns name the receiver and the sending date.
    press(2, corvane_api::OUTBOX_FOLDER);
    EXPECT_EQ(page_->tableModel()->headerData(3, Qt::Horizontal).toString(), QStringLiteral("Получатель"));
    EXPECT_EQ(page_->tableModel()->headerData(4, Qt::Horizontal).toString(), QStringLiteral("Дата отправления"));
}

// Activating the same folder again normally reloads it. During a drag that would lose the
// selection being dragged, so then just the permission to drop may pass through.
TEST_F(LettersPageTest, ReactivationDuringADragCarriesOnlyTheDragState)
{
    show(1, corvane_api::INBOX_FOLDER, 1);
    click(3);
    auto* model = page_->listModel();
    // Created after the click, so the two signals counted below come from the two activations.
    QSignalSpy states(model, &LettersListModel::draggableStateChanged);
    page_->setDragInProgress(true);
    fake_.clearCalls();
    press(1, corvane_api::INBOX_FOLDER, true);
    press(1, corvane_api::INBOX_FOLDER, false);
    EXPECT_EQ(fake_.count("GetLettersCount"), 0u);
    EXPECT_EQ(model->selectedLetters().size(), 1);
    ASSERT_TRUE(model->activeLetter());
    ASSERT_EQ(states.count(), 2);
    EXPECT_EQ(states.at(0).at(0).value<DraggableState>(), DraggableState::Allow);
    EXPECT_EQ(states.at(1).at(0).value<DraggableState>(), DraggableState::Deny);
    page_->setDragInProgress(false);
    // With the drag over, the same activation reloads the letters again. The count of 1 covers
    // everything since clearCalls, the two activations during the drag included.
    press(1, corvane_api::INBOX_FOLDER, false);
    EXPECT_EQ(fake_.count("GetLettersCount"), 1u);
}

// The feedback goes through the home page model without activating a folder. The second argument
// decides between Allow and Deny, and neither value may touch the list or the selection.
TEST_F(LettersPageTest, SidebarDragFeedbackSetsTheDragStateAndKeepsTheList)
{
    show(1, corvane_api::INBOX_FOLDER, 1);
    click(3);
    auto* model = page_->listModel();
    QSignalSpy states(model, &LettersListModel::draggableStateChanged);
    fake_.clearCalls();
    pages_.setLetterDragFeedback(true, true);
    pages_.setLetterDragFeedback(true, false);
    EXPECT_EQ(fake_.count("GetLettersCount"), 0u);
    EXPECT_EQ(model->selectedLetters().size(), 1);
    ASSERT_EQ(states.count(), 2);
    EXPECT_EQ(states.at(0).at(0).value<DraggableState>(), DraggableState::Allow);
    EXPECT_EQ(states.at(1).at(0).value<DraggableState>(), DraggableState::Deny);
}

TEST_F(LettersPageTest, BannerShowsTheNewestTextAndItsCloseUncoversTheOlder)
{
    // The holder outlives single tests; a message left in it would make the banner visible before
    // the first event.
    EncryptionErrorsHolder::instance().clearForTesting();
    show(1, corvane_api::INBOX_FOLDER, 1);
    auto* banner = page_->findChild<QWidget*>(QStringLiteral("lettersErrorBanner"));
    ASSERT_TRUE(banner);
    EXPECT_FALSE(banner->isVisible());
    for (int type : {event::LETTER_ENCRYPTION_FAILED, event::LETTER_DECRYPTION_FAILED}) {
        // Delivery is asynchronous. Waiting for one more executed delivery after each event keeps
        // their order, so the decryption text is surely the newest.
        const std::size_t before = fake_.executed();
        ASSERT_TRUE(fake_.emitEvent(type, 1));
        ASSERT_TRUE(fake_.waitForDeliveries(before + 1));
    }
    auto* text = page_->findChild<QLabel*>(QStringLiteral("lettersErrorText"));
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(text->text(), kDecryptionErrorText);
    auto* close = page_->findChild<QAbstractButton*>(QStringLiteral("lettersErrorClose"));
    EXPECT_FALSE(close->accessibleName().isEmpty());
    // Closing removes the text on show and not the whole banner, so the encryption text appears;
    // the second close leaves nothing and hides it.
    close->click();
    EXPECT_EQ(text->text(), kEncryptionErrorText);
    close->click();
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(LettersPageTest, EveryActionableControlHasANameAndARussianAccessibleName)
{
    // Added before the page is built, so the page is checked in the state where it has an error to
    // show.
    EncryptionErrorsHolder::instance().addErrorMessage(kEncryptionErrorText);
    for (int orientation : {1, 0}) {
        show(1, corvane_api::INBOX_FOLDER, orientation);
        // Whatever controls an added filter brings are then checked along with the others.
        page_->filterModel()->addFilter(3);
        QList<QWidget*> actionable;
        // findChildren searches the whole tree and includes hidden widgets, so controls that are
        // not on show need their names too.
        for (QAbstractButton* b : page_->findChildren<QAbstractButton*>()) actionable << b;
        for (QLineEdit* e : page_->findChildren<QLineEdit*>()) actionable << e;
        for (QAbstractItemView* v : page_->findChildren<QAbstractItemView*>()) actionable << v;
        // Without a lower bound the loop below would pass on an empty list.
        EXPECT_GE(actionable.size(), 6);
        for (QWidget* w : actionable) {
            EXPECT_FALSE(w->objectName().isEmpty()) << orientation << ": " << w->metaObject()->className();
            EXPECT_FALSE(w->accessibleName().isEmpty()) << orientation << ": " << qPrintable(w->objectName());
        }
        // Rows give their text to assistive technology.
        EXPECT_EQ(page_->tableModel()->index(0, 2).data().toString(), QStringLiteral("Письмо 0"));
        EXPECT_EQ(page_->tableModel()->index(0, 1).data().toString(), QStringLiteral("1000"));
    }
    // Leaves the shared holder empty for the tests that follow.
    EncryptionErrorsHolder::instance().clearForTesting();
}

// Each card after the first adds 10 pixels to width and height: three cards give 304 + 2 * 10 =
// 324, and 500 letters stop at five cards, 304 + 4 * 10 = 344.
TEST(LettersDragTest, CardStackHasOneCardPerLetterUpToFive)
{
    corvane_api::Letter m;
    m.set_subject("Отчёт");
    const Letter letter(m);
    EXPECT_EQ(lettersDragPixmap(letter, 1, 0, QColor(Qt::white)).size(), QSize(304, 44));
    EXPECT_EQ(lettersDragPixmap(letter, 3, 0, QColor(Qt::white)).size(), QSize(324, 64));
    EXPECT_EQ(lettersDragPixmap(letter, 500, 0, QColor(Qt::white)).size(), QSize(344, 84));
}

} // namespace
} // namespace cvgui
