// A person's journeys through the whole program: the real main window, its
// pages and dialogs, driven by clicks and keys, against the real bridge,
// service and vpnsim.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QScrollBar>
#include <QCompleter>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QFileDialog>
#include <QLineEdit>
#include <QTextCursor>
#include <QToolButton>
#include <QProcess>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <QPushButton>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "e2e_app.h"
#include "home/home_page/home_page.h"
#include "home/letter/letter_new_dialog.h"
#include "home/letter_actions/letter_pdf.h"
#include "home/letter_actions/receivers_report.h"
#include "home/letters_list/letters_page.h"
#include "home/restrictions_for_run_page/restrictions_for_run_page.h"
#include "home/sidebar/folder_dialogs.h"
#include "home/sidebar/sidebar_item_handler.h"
#include "old_db_writer.h"
#include "widgets/autocomplete_chips_input.h"
#include "widgets/input_controls.h"
#include "widgets/text_ext.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {

using cvtest::E2eApp;
using cvtest::waitFor;

// Plays whole journeys of a user inside the test process. A test makes an E2eApp, prepares the
// store through corvaneApi(), and calls app.run() with steps that click and type in the real
// window; another run is the next start on the same store. Results are read both from the widgets
// and from the service through the bridge, with waits, because the two catch up in their own time.
// Where two nodes take part, the first node's service is stopped before a SecondNode redirects the
// environment to the other store.
const QStringList kPredefinedFolders{QStringLiteral("Входящие"), QStringLiteral("Отправленные"),
                                     QStringLiteral("Черновики"), QStringLiteral("Удаленные"), QStringLiteral("Аудит")};

// Sets the own node's VPN or keys through the network's control tool.
bool vpnsim(const cvtest::LiveService& live, const QString& option)
{
    // execute() blocks until the tool ends and returns its exit code, or a negative number when it
    // cannot start or crashes, so true means that the network's state was changed.
    return QProcess::execute(QString::fromStdString((cvtest::LiveService::libDir() / "vpnsim").string()),
                             {QStringLiteral("state"), QString::fromStdString(live.vpnNetwork().string()),
                              QStringLiteral("0000000A"), option}) == 0;
}

// A store whose migration was declined, so the program opens at home.
void skipMigration(E2eApp& app)
{
    // ASSERT needs a void function and, on failure, returns from this helper alone; the calling
    // test is marked as failed but goes on.
    ASSERT_TRUE(app.live().ok()) << app.live().error();
    // The start decision reads this parameter, so it has to be stored before app.run(). Called
    // while a SecondNode lives, the helper prepares node B's store, because the bridge then works
    // with that node's directories.
    ASSERT_TRUE(corvaneApi().updateParameterValue(QStringLiteral("migration.skipped"), 1));
}

// Compares the complete list from top to bottom, so an additional folder, a missing one or another
// order keeps it waiting until the time runs out.
bool waitForPredefinedFolders(MainWindow& window)
{
    return waitFor([&] { return E2eApp::folderTitles(window) == kPredefinedFolders; });
}

// ---- Journey 1: first start ----

TEST(Journey, FirstStartOffersTheMigrationThenSkippingIt_GoesHomeAndStaysThere)
{
    E2eApp app;
    ASSERT_TRUE(app.live().ok()) << app.live().error();
    // A start while the service reports absent keys would open the restriction instead of the
    // migration page, so a good status comes first.
    ASSERT_TRUE(waitFor([] { return corvaneApi().getStatus() == corvane_api::TYPE_GOOD_; }));
    app.run([&](MainWindow& window) {
        EXPECT_EQ(window.windowTitle(), QStringLiteral("Telvor Corvane"));
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("migrationDbHomePage")));
        auto* skip = window.findChild<QPushButton*>(QStringLiteral("skipMigrationButton"));
        ASSERT_NE(skip, nullptr);
        QTest::mouseClick(skip, Qt::LeftButton);
        ConfirmationBox* question = nullptr;
        // The assignment inside the condition keeps the box found by the last poll, which the
        // click below needs.
        ASSERT_TRUE(waitFor([&] { return (question = window.findChild<ConfirmationBox*>()) != nullptr; }));
        QTest::mouseClick(question->positiveButton(), Qt::LeftButton);
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        EXPECT_TRUE(waitForPredefinedFolders(window)) << E2eApp::folderTitles(window).join(u',').toStdString();
    });
    // The next start goes straight home.
    app.run([&](MainWindow& window) {
        // There is no wait here: the page chosen at the start must already be home, while a wait
        // would also accept a detour over the migration page.
        EXPECT_EQ(E2eApp::page(window)->objectName(), QStringLiteral("homePage"));
        EXPECT_TRUE(waitForPredefinedFolders(window)) << E2eApp::folderTitles(window).join(u',').toStdString();
    });
    // The counter grows when runApplication asks for a relaunch. Skipping the migration must
    // change the page within the running program, so it stays at 0 over both runs.
    EXPECT_EQ(app.relaunches(), 0);
}

// ---- Journey 8: folders ----

TEST(Journey, FoldersAreCreatedRenamedMovedClearedAndDeletedThroughTheSidebar)
{
    E2eApp app;
    skipMigration(app);
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(waitForPredefinedFolders(window));

        // Returns the dialog as soon as its button was pressed, without waiting for it to close,
        // so that the caller can read the error line when the name is refused. Null means that the
        // menu entry or the dialog did not come. After a success the dialog goes away, so the
        // pointer is of use just for a short time.
        const auto create = [&](const QString& under, const QString& name) -> CreateItemDialog* {
            if (!E2eApp::pickFromFolderMenu(window, under, QStringLiteral("Создать папку"))) return nullptr;
            auto* dialog = E2eApp::waitForDialog<CreateItemDialog>(window);
            if (dialog == nullptr) return nullptr;
            // Typed keys are added to what the field holds, so a name offered by the dialog has to
            // go first.
            dialog->nameInput()->clear();
            E2eApp::type(dialog->nameInput(), name);
            QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
            return dialog;
        };

        // Two sub-folders of the inbox.
        CreateItemDialog* first = create(QStringLiteral("Входящие"), QStringLiteral("Отчёты"));
        ASSERT_NE(first, nullptr);
        // Entries of a closed folder are not visible and so are not found by title. openFolder()
        // keeps trying until the inbox has an arrow, which is when its first sub-folder has
        // arrived. The inbox then stays open for the folders that follow.
        ASSERT_TRUE(E2eApp::openFolder(window, QStringLiteral("Входящие"))) << first->errorLine()->text().toStdString();
        ASSERT_NE(E2eApp::waitForFolder(window, QStringLiteral("Отчёты")), nullptr);
        // The next search for a dialog takes the first of this type in the window, so the old one
        // must be gone before another is opened.
        ASSERT_TRUE(waitFor([&] { return window.findChild<CreateItemDialog*>() == nullptr; }));
        ASSERT_NE(create(QStringLiteral("Входящие"), QStringLiteral("Планы")), nullptr);
        ASSERT_NE(E2eApp::waitForFolder(window, QStringLiteral("Планы")), nullptr);
        ASSERT_TRUE(waitFor([&] { return window.findChild<CreateItemDialog*>() == nullptr; }));

        // The same name on the same level is refused in the dialog's error line.
        CreateItemDialog* twice = create(QStringLiteral("Входящие"), QStringLiteral("Отчёты"));
        ASSERT_NE(twice, nullptr);
        EXPECT_TRUE(waitFor([&] {
            return twice->errorLine()->text() ==
                   QStringLiteral("На этом уровне списка уже существует папка с таким именем.");
        })) << twice->errorLine()->text().toStdString();
        // A refused name leaves the dialog open, so it is cancelled here to clear the way for the
        // next menu.
        QTest::mouseClick(twice->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return window.findChild<CreateItemDialog*>() == nullptr; }));

        // Rename.
        ASSERT_TRUE(
            E2eApp::pickFromFolderMenu(window, QStringLiteral("Отчёты"), QStringLiteral("Переименовать папку")));
        auto* rename = E2eApp::waitForDialog<RenameItemDialog>(window);
        ASSERT_NE(rename, nullptr);
        // With the old name selected, the first typed key replaces it; otherwise the new text
        // would be joined to the old.
        rename->nameInput()->selectAll();
        E2eApp::type(rename->nameInput(), QStringLiteral("Сводки"));
        QTest::mouseClick(rename->actionButton(), Qt::LeftButton);
        ASSERT_NE(E2eApp::waitForFolder(window, QStringLiteral("Сводки")), nullptr);
        // A rename must replace the entry and not add one beside it. No wait is needed, since the
        // new title has been seen in the sidebar.
        EXPECT_EQ(E2eApp::folderEntry(window, QStringLiteral("Отчёты")), nullptr);

        // Move "Сводки" under "Планы".
        const int plans = *E2eApp::folderEntry(window, QStringLiteral("Планы"))->item().id;
        ASSERT_TRUE(E2eApp::pickFromFolderMenu(window, QStringLiteral("Сводки"), QStringLiteral("Переместить папку")));
        auto* move = E2eApp::waitForDialog<MoveSideBarItemDialog>(window);
        ASSERT_NE(move, nullptr);
        const int inbox = *E2eApp::folderEntry(window, QStringLiteral("Входящие"))->item().id;
        // The row of "Планы" exists only once the levels above it are open, so the top (0) is
        // opened first and then the inbox. toggle() would close a level that is open already,
        // hence the check before it, and nothing is toggled once the row is there.
        for (const int open : {0, inbox}) {
            if (move->tree()->row(plans) == nullptr && !move->tree()->isOpen(open)) move->tree()->toggle(open);
        }
        ASSERT_NE(move->tree()->row(plans), nullptr);
        QTest::mouseClick(move->tree()->row(plans), Qt::LeftButton);
        QTest::mouseClick(move->actionButton(), Qt::LeftButton);
        // Two states count as moved: the entry has left the visible list because its new parent is
        // closed, or it is visible and names the new parent.
        ASSERT_TRUE(waitFor([&] {
            SidebarItemWidget* moved = E2eApp::folderEntry(window, QStringLiteral("Сводки"));
            return moved == nullptr || moved->item().parentId == plans;
        }));
        // It now lies under "Планы": opened, the entry shows there.
        ASSERT_TRUE(E2eApp::openFolder(window, QStringLiteral("Планы")));
        ASSERT_NE(E2eApp::waitForFolder(window, QStringLiteral("Сводки")), nullptr);
        EXPECT_EQ(E2eApp::folderEntry(window, QStringLiteral("Сводки"))->item().parentId, plans);

        // Clearing "Планы" removes its sub-folders after the question.
        ASSERT_TRUE(E2eApp::pickFromFolderMenu(window, QStringLiteral("Планы"), QStringLiteral("Очистить папку")));
        ConfirmationBox* clear = nullptr;
        ASSERT_TRUE(waitFor([&] { return (clear = window.findChild<ConfirmationBox*>()) != nullptr; }));
        QTest::mouseClick(clear->positiveButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return E2eApp::folderEntry(window, QStringLiteral("Сводки")) == nullptr; }));
        EXPECT_TRUE(corvaneApi().getMailFolders().size() > 0); // the service still answers after the clear

        // Deleting "Планы" leaves the five predefined folders.
        ASSERT_TRUE(waitFor([&] { return window.findChild<ConfirmationBox*>() == nullptr; }));
        ASSERT_TRUE(E2eApp::pickFromFolderMenu(window, QStringLiteral("Планы"), QStringLiteral("Удалить папку")));
        ConfirmationBox* remove = nullptr;
        ASSERT_TRUE(waitFor([&] { return (remove = window.findChild<ConfirmationBox*>()) != nullptr; }));
        QTest::mouseClick(remove->positiveButton(), Qt::LeftButton);
        // The comparison of the complete list shows both that "Планы" is gone and that none of the
        // folders made above is left.
        EXPECT_TRUE(waitForPredefinedFolders(window)) << E2eApp::folderTitles(window).join(u',').toStdString();
    });
}

// The tests find predefined folders by type, since their ids belong to the store. The first match
// wins, so for a type that several folders share, such as the audit one, the others have to be
// looked up separately. The result is 0 when no folder has the type.
quint32 folderOfType(corvane_api::MailFolderType type)
{
    for (const MailFolder& folder : corvaneApi().getMailFolders()) {
        if (folder.type() == type) return folder.id();
    }
    return 0;
}

// Asks the service anew at each poll and not the widgets, so it also works with no window open.
// The count must match exactly; false means that this was not seen within kE2eWaitMs, which is 30
// seconds.
bool waitForCount(corvane_api::MailFolderType type, quint32 count)
{
    return waitFor([&] { return corvaneApi().getLettersCount(folderOfType(type)) == count; });
}

// Every letter of the sent folder handed to the VPN.
bool waitForSent(quint32 count)
{
    return waitFor([count] {
        // One page of 30 letters is read, which bounds the count that can be waited for: more than
        // 30 would never match.
        const QList<Letter> sent = corvaneApi().getLetters(folderOfType(corvane_api::OUTBOX_FOLDER), 0, 30);
        // The size is compared first because all_of is true for an empty list. The type is read
        // from the letter fetched by its id; it becomes LETTER_OUTGOING later than the letter
        // appears in the folder.
        return sent.size() == int(count) && std::all_of(sent.begin(), sent.end(), [](const Letter& letter) {
                   return corvaneApi().getLetter(letter.id()).type() == corvane_api::LETTER_OUTGOING;
               });
    });
}

// Answers a clearing question of the folder's menu with its positive button.
void clearThroughTheMenu(MainWindow& window, const QString& folder, const QString& question)
{
    ASSERT_TRUE(E2eApp::pickFromFolderMenu(window, folder, QStringLiteral("Очистить папку")));
    // The box is found by its exact text, so a question meant for another kind of folder makes the
    // step fail instead of being answered.
    ConfirmationBox* box = E2eApp::waitForBox(question);
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->positiveButton(), Qt::LeftButton);
    // Waits until the box is gone, so that the next step does not start under an open question.
    ASSERT_TRUE(waitFor([&] { return E2eApp::box(question) == nullptr; }));
}

// The letters page of a folder pressed in the sidebar, once it lists `rows` letters.
LettersPage* showFolder(MainWindow& window, const QString& folder, int rows)
{
    SidebarItemWidget* entry = E2eApp::waitForFolder(window, folder);
    if (entry == nullptr) return nullptr;
    QTest::mouseClick(entry, Qt::LeftButton);
    LettersPage* page = nullptr;
    // The page is looked up at each poll, because the click may replace it and its view while the
    // letters are still loading.
    waitFor([&] {
        page = window.findChild<LettersPage*>();
        return page != nullptr && page->isVisible() && page->view() != nullptr &&
               page->view()->model()->rowCount() == rows;
    });
    // After a timeout `page` may point at a page with another number of rows, so the condition is
    // checked again. With 2 rows expected and 3 shown the caller gets null, not the wrong list.
    return page != nullptr && page->view() != nullptr && page->view()->model()->rowCount() == rows ? page : nullptr;
}

// Rows are painted by the view and are not widgets, so the click goes to the viewport at the
// centre of the subject cell. The row has to be scrolled into view for that point to lie inside
// it.
void clickRow(LettersPage* page, int row)
{
    QAbstractItemView* view = page->view();
    const QRect rect = view->visualRect(view->model()->index(row, int(LettersColumn::Subject)));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
}

// Two letters travel through the store. The sent folder and "Archive" hold 2 and 0, then 1 and 1
// after the drop, then 0 and 2 after the dialog. Clearing "Archive" brings both to the trash, and
// clearing the trash brings them to the audit folders. The service's counts are checked at each
// stop.
TEST(Journey, LettersOfAFolderAreMovedByDropAndByDialogThenClearedToTrashAndFromTrashIntoAudit)
{
    E2eApp app;
    skipMigration(app);
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(waitForPredefinedFolders(window));
        // The service takes its contacts from the network after it has started, and the receiver
        // below is looked up by id, so Beta must be known by then.
        ASSERT_TRUE(cvtest::waitForContact(0x0B, QStringLiteral("Beta")));

        // Two letters written and sent land in "Отправленные".
        for (const QString& subject : {QStringLiteral("Smeta 2027"), QStringLiteral("Plan 2027")}) {
            LetterNewDialog* editor = E2eApp::openNewLetter(window);
            ASSERT_NE(editor, nullptr);
            // The receiver is put into the editor's model directly; typing into the receiver field
            // is covered by chooseReceiver().
            editor->contactsModel()->onReceiverAdded(corvane_api::RECEIVER_TO,
                                                     ContactsApi::instance().getContact(0x0B));
            E2eApp::type(editor->subjectInput(), subject);
            QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
            // The editor closes after sending. The next turn looks for an editor in the window and
            // must not find this one.
            ASSERT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));
        }
        ASSERT_TRUE(waitForCount(corvane_api::OUTBOX_FOLDER, 2)) << app.live().serviceLog();

        // A folder of one's own.
        ASSERT_TRUE(E2eApp::pickFromFolderMenu(window, QStringLiteral("Входящие"), QStringLiteral("Создать папку")));
        auto* create = E2eApp::waitForDialog<CreateItemDialog>(window);
        ASSERT_NE(create, nullptr);
        // Row 0 is the top of the tree, so the folder is created beside the inbox and not in it,
        // and its entry shows without opening anything.
        create->tree()->row(0)->click();
        E2eApp::type(create->nameInput(), QStringLiteral("Archive"));
        QTest::mouseClick(create->actionButton(), Qt::LeftButton);
        SidebarItemWidget* archive = E2eApp::waitForFolder(window, QStringLiteral("Archive"));
        ASSERT_NE(archive, nullptr);
        // The id is what the service's counts and the rows of the move dialog go by.
        const int archiveId = *archive->item().id;

        // One letter selected in the list, dragged and dropped on the folder's entry.
        LettersPage* sent = showFolder(window, QStringLiteral("Отправленные"), 2);
        ASSERT_NE(sent, nullptr);
        clickRow(sent, 0);
        // Read before the drop, because row 0 shows the other letter afterwards. Remembering the
        // subject also frees the test from knowing which of the two comes first.
        const QString dropped = sent->view()->model()->index(0, int(LettersColumn::Subject)).data().toString();
        // The data of a drag is made without starting one, since a real drag would run the
        // platform's own loop. dropOn() then sends the enter, move and drop events, and `dragged`
        // owns the data until they are done.
        const std::unique_ptr<QMimeData> dragged = sent->dragMimeData(0);
        ASSERT_NE(dragged, nullptr);
        // The sidebar may have rebuilt its entries since the folder was made, so the widget is
        // looked up again rather than reused.
        archive = E2eApp::waitForFolder(window, QStringLiteral("Archive"));
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(E2eApp::dropOn(archive, *dragged), Qt::MoveAction);
        ASSERT_TRUE(waitFor([&] { return corvaneApi().getLettersCount(archiveId) == 1; }));
        EXPECT_EQ(corvaneApi().getLettersCount(folderOfType(corvane_api::OUTBOX_FOLDER)), 1u);
        // The list follows, and the folder pressed lists the letter.
        EXPECT_TRUE(waitFor([&] { return sent->view() != nullptr && sent->view()->model()->rowCount() == 1; }));
        EXPECT_NE(sent->view()->model()->index(0, int(LettersColumn::Subject)).data().toString(), dropped);
        LettersPage* inArchive = showFolder(window, QStringLiteral("Archive"), 1);
        ASSERT_NE(inArchive, nullptr);
        EXPECT_EQ(inArchive->view()->model()->index(0, int(LettersColumn::Subject)).data().toString(), dropped);

        // The rest of "Отправленные" moved into it by the dialog.
        ASSERT_TRUE(
            E2eApp::pickFromFolderMenu(window, QStringLiteral("Отправленные"), QStringLiteral("Переместить письма")));
        auto* move = E2eApp::waitForDialog<MoveItemDialog>(window);
        ASSERT_NE(move, nullptr);
        // The folder lies directly under the top, so opening row 0 is enough. An open top is left
        // alone, because toggle() would close it.
        if (move->tree()->row(archiveId) == nullptr) move->tree()->toggle(0);
        ASSERT_NE(move->tree()->row(archiveId), nullptr);
        QTest::mouseClick(move->tree()->row(archiveId), Qt::LeftButton);
        QTest::mouseClick(move->actionButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return corvaneApi().getLettersCount(archiveId) == 2; }));
        EXPECT_EQ(corvaneApi().getLettersCount(folderOfType(corvane_api::OUTBOX_FOLDER)), 0u);
        // The page still shows "Archive", so its list has to take in the second letter by itself,
        // without another click.
        EXPECT_TRUE(waitFor([&] { return inArchive->view()->model()->rowCount() == 2; }));

        // Cleared: into "Удаленные"; "Удаленные" cleared: into "Аудит".
        clearThroughTheMenu(
            window, QStringLiteral("Archive"),
            SideBarItemHandler::clearQuestion(corvane_api::USER_DEFINED_FOLDER, QStringLiteral("Archive")));
        ASSERT_TRUE(waitForCount(corvane_api::TRASH_FOLDER, 2));
        EXPECT_EQ(corvaneApi().getLettersCount(archiveId), 0u);
        clearThroughTheMenu(window, QStringLiteral("Удаленные"),
                            SideBarItemHandler::clearQuestion(corvane_api::TRASH_FOLDER, QStringLiteral("Удаленные")));
        EXPECT_TRUE(waitForCount(corvane_api::TRASH_FOLDER, 0));
        EXPECT_TRUE(waitFor([] {
            const quint32 audit = folderOfType(corvane_api::AUDIT_FOLDER);
            // Letters may lie in more than one folder of the audit type. The first one's count
            // opens the sum and the loop adds the others, leaving out the first so that it is not
            // counted twice: 0 there and 2 in another give 2.
            quint32 total = corvaneApi().getLettersCount(audit);
            for (const MailFolder& folder : corvaneApi().getMailFolders()) {
                if (folder.type() == corvane_api::AUDIT_FOLDER && folder.id() != audit) {
                    total += corvaneApi().getLettersCount(folder.id());
                }
            }
            return total >= 2;
        }));
    });
}

// ---- Journey 2: writing to another node ----

// Envelopes waiting in a node's inbox on the network.
QStringList pendingFor(const cvtest::LiveService& live, const QString& node)
{
    // Returns one line of the tool's output for each envelope, so the size of the list is their
    // number.
    QProcess tool;
    tool.start(QString::fromStdString((cvtest::LiveService::libDir() / "vpnsim").string()),
               {QStringLiteral("pending"), QString::fromStdString(live.vpnNetwork().string()), node});
    // A tool that does not end within 30 seconds gives an empty list, which looks the same as an
    // empty inbox.
    if (!tool.waitForFinished(30000)) return {};
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// A receiver field: typed part of a name, the offered contact taken with Enter.
void chooseReceiver(LetterNewDialog* editor, corvane_api::ReceiverType type, const QString& part)
{
    // The object name carries the number of the receiver type, so one helper serves the fields for
    // receivers and for copies.
    const QString field = QStringLiteral("receiversInput%1").arg(int(type));
    // A field that is not there yet is opened first through the element that shows it. With the
    // field in place this step is skipped, so the helper can be called again for the same type.
    if (editor->findChild<AutocompleteChipsInput*>(field) == nullptr) {
        auto* show = editor->findChild<QWidget*>(QStringLiteral("receiversShow%1").arg(int(type)));
        ASSERT_NE(show, nullptr);
        // The click goes 4 pixels from the left edge at half the height, so it hits the start of a
        // wide line and not its empty middle.
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(4, show->height() / 2));
    }
    AutocompleteChipsInput* input = nullptr;
    ASSERT_TRUE(waitFor([&] { return (input = editor->findChild<AutocompleteChipsInput*>(field)) != nullptr; }));
    // Keys go to the active window: the editor, as after a person's click into it.
    QApplication::setActiveWindow(editor);
    // setFocus() takes effect only in an active window, and the typed keys need the focus to reach
    // the completer.
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor));
    input->input()->setFocus();
    ASSERT_TRUE(waitFor([&] { return input->input()->hasFocus(); }));
    // Part of a name is enough, also from its middle: the callers type "et" for Beta and "amm" for
    // Gamma.
    E2eApp::type(input->input(), part);
    // Enter takes the contact that the popup offers, so it must not be pressed before the popup
    // shows.
    ASSERT_TRUE(waitFor([&] { return input->completer()->popup()->isVisible(); }));
    QTest::keyClick(input->input(), Qt::Key_Return);
}

// On the home page: a new letter to node B, with its subject; null when a step fails.
LetterNewDialog* newLetterToBeta(MainWindow& window, const QString& subject)
{
    // The receiver field can offer Beta only after the service has learnt of it. The second wait
    // starts only when the first one has succeeded.
    if (!E2eApp::waitForPage(window, QStringLiteral("homePage")) ||
        !cvtest::waitForContact(0x0B, QStringLiteral("Beta"))) {
        return nullptr;
    }
    LetterNewDialog* editor = E2eApp::openNewLetter(window);
    if (editor == nullptr) {
        return nullptr;
    }
    chooseReceiver(editor, corvane_api::RECEIVER_TO, QStringLiteral("Bet"));
    E2eApp::type(editor->subjectInput(), subject);
    return editor;
}

// A third node is added so that the copy has a receiver of its own. What the editor holds is
// checked before sending, the stored letter after the run, and the network last, so a failure
// shows at which stage something was lost.
TEST(Journey, ALetterWrittenToAnotherNodeWithACopyAndAnAttachmentIsSent)
{
    E2eApp app;
    skipMigration(app);
    // An exit code of 0 means that the network knows the node. The program learns of it later,
    // which is why the steps wait for the contact before they open an editor.
    ASSERT_EQ(QProcess::execute(QString::fromStdString((cvtest::LiveService::libDir() / "vpnsim").string()),
                                {QStringLiteral("add"), QString::fromStdString(app.live().vpnNetwork().string()),
                                 QStringLiteral("0000000C=Gamma")}),
              0);
    // The name is not plain ASCII, and the check at the end expects it unchanged after the way
    // through the chooser, the editor and the store.
    const std::filesystem::path file = app.live().root() / "смета.txt";
    // The stream is a temporary and closes at the end of this statement, so the contents are on
    // the disk before the chooser opens the folder.
    std::ofstream(file) << "attached contents";

    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(cvtest::waitForContact(0x0C, QStringLiteral("Gamma")));
        LetterNewDialog* editor = E2eApp::openNewLetter(window);
        ASSERT_NE(editor, nullptr);

        chooseReceiver(editor, corvane_api::RECEIVER_TO, QStringLiteral("et"));
        chooseReceiver(editor, corvane_api::RECEIVER_COPY, QStringLiteral("amm"));
        // ASSERT and not EXPECT, because first() on the next line needs a list that is not empty.
        ASSERT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_TO).size(), 1);
        EXPECT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_TO).first().id(), 0x0Bu);
        ASSERT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_COPY).size(), 1);
        EXPECT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_COPY).first().id(), 0x0Cu);
        E2eApp::type(editor->subjectInput(), QStringLiteral("Smeta"));
        E2eApp::type(editor->messageInput(), QStringLiteral("Tekst pisma"));

        // The attachment through the program's file chooser.
        ASSERT_TRUE(E2eApp::attachThroughChooser(window, editor, file));

        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
        ASSERT_TRUE(waitForCount(corvane_api::OUTBOX_FOLDER, 1)) << app.live().serviceLog();
        // The editor closed with the sending.
        EXPECT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));
    });
    // The window is gone by now, but the service still answers through the bridge. The list
    // supplies the id, and the letter is fetched by it for its receivers and attachments.
    const QList<Letter> sent = corvaneApi().getLetters(folderOfType(corvane_api::OUTBOX_FOLDER), 0, 30);
    ASSERT_EQ(sent.size(), 1);
    const Letter letter = corvaneApi().getLetter(sent.first().id());
    EXPECT_EQ(letter.subject(), QStringLiteral("Smeta"));
    EXPECT_EQ(letter.getReceiverIds(corvane_api::RECEIVER_TO), QList<quint32>{0x0B});
    EXPECT_EQ(letter.getReceiverIds(corvane_api::RECEIVER_COPY), QList<quint32>{0x0C});
    ASSERT_EQ(letter.attachments().size(), 1);
    EXPECT_EQ(letter.attachments().first().name(), QStringLiteral("смета.txt"));
    // Both nodes have an envelope waiting for them on the network.
    EXPECT_TRUE(waitFor([&] {
        return !pendingFor(app.live(), QStringLiteral("0000000B")).isEmpty() &&
               !pendingFor(app.live(), QStringLiteral("0000000C")).isEmpty();
    }));
}

// ---- Journey 3: receiving on the other node ----

TEST(Journey, ALetterSentFromOneNodeArrivesOnTheOtherWithTheInboxBadge)
{
    E2eApp app;
    skipMigration(app);
    app.run([&](MainWindow& window) {
        LetterNewDialog* editor = newLetterToBeta(window, QStringLiteral("Privet"));
        ASSERT_NE(editor, nullptr);
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
        // It is not enough that the letter lies in the sent folder: the service is stopped next,
        // and a letter not yet handed to the network would stay behind.
        ASSERT_TRUE(waitForSent(1));
    });
    // Both nodes run from this one process, so the first service must have ended before the
    // environment is turned to the other node.
    ASSERT_TRUE(app.live().stop());

    // Node B's program: the letter arrives at a receiving round and the inbox counts it unread.
    cvtest::SecondNode b(app.live());
    // Node B has a store of its own, and its migration has to be declined separately.
    skipMigration(app);
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(waitForPredefinedFolders(window));
        EXPECT_TRUE(waitFor([&] {
            SidebarItemWidget* inbox = E2eApp::folderEntry(window, QStringLiteral("Входящие"));
            // A missing entry, a missing or hidden badge and another number all mean "not yet".
            // The null checks come first because the sidebar may be rebuilt between two polls.
            return inbox != nullptr && inbox->badge() != nullptr && inbox->badge()->isVisible() &&
                   inbox->badge()->text() == QStringLiteral("1");
        })) << b.serviceLog();
        const QList<Letter> inbox = corvaneApi().getLetters(folderOfType(corvane_api::INBOX_FOLDER), 0, 30);
        ASSERT_EQ(inbox.size(), 1);
        const Letter received = corvaneApi().getLetter(inbox.first().id());
        EXPECT_EQ(received.subject(), QStringLiteral("Privet"));
        EXPECT_EQ(received.type(), corvane_api::LETTER_INCOMING_UNREAD);
        EXPECT_EQ(received.sender().name(), QStringLiteral("Alpha"));
    });
}

// The letter shown in the reading pane: its text and its attachments' names.
QString paneMessage(LettersPage* page)
{
    // The pane or its text can be missing while the pane is rebuilt. An empty string then lets the
    // waiting caller poll again.
    if (page->pane() == nullptr) return {};
    auto* text = page->pane()->findChild<TextExt*>(QStringLiteral("letterMessage"));
    return text != nullptr ? text->fullText() : QString();
}
QStringList paneAttachments(LettersPage* page)
{
    // No pane and a pane without attachments both give an empty list.
    QStringList names;
    if (page->pane() == nullptr) return names;
    for (QWidget* tile : page->pane()->findChildren<QWidget*>(QStringLiteral("attachmentWidget"))) {
        // The accessible name has a word in front of the file name, so plan.txt is expected as
        // "Вложение plan.txt".
        names << tile->accessibleName();
    }
    return names;
}

// Picks an entry of the reading pane's letter menu.
bool pickFromLetterMenu(MainWindow& window, LettersPage* page, const QString& entry)
{
    // Again when the pane was rebuilt under the open menu (the letter just marked read).
    return waitFor([&] {
        QWidget* menu = page->pane() ? page->pane()->findChild<QWidget*>(QStringLiteral("letterMenuButton")) : nullptr;
        if (menu == nullptr || !menu->isVisible()) return false;
        QTest::mouseClick(menu, Qt::LeftButton);
        // False for an entry that is missing or disabled, which makes the outer wait click the
        // button again. That also covers a menu whose entries change with the letter, as from
        // "Зашифровать" to "Расшифровать".
        return E2eApp::pickFromShownMenu(window, entry);
    });
}

// The letter goes from A to B and its receipts come back. Node B opens the letter, two receipts
// wait on the network, and node A is started again with its VPN off, so the report is seen empty
// before it is seen filled. The services are stopped in between because one process plays both
// nodes.
TEST(Journey, AReceivedLetterIsBoldOpensInThePaneAndItsReadReceiptFillsTheSendersReport)
{
    E2eApp app;
    skipMigration(app);
    // Node A's receipts come back at short receiving rounds too.
    const cvtest::ShortReceivingRounds rounds;
    // A changed environment reaches only processes started later, so the running service is
    // stopped and the next one gets the short period.
    ASSERT_TRUE(app.live().stop());
    const std::filesystem::path file = app.live().root() / "plan.txt";
    std::ofstream(file) << "attached plan";

    app.run([&](MainWindow& window) {
        LetterNewDialog* editor = newLetterToBeta(window, QStringLiteral("Privet"));
        ASSERT_NE(editor, nullptr);
        E2eApp::type(editor->messageInput(), QStringLiteral("Vstrecha v pyatnicu"));
        ASSERT_TRUE(E2eApp::attachThroughChooser(window, editor, file));
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
        ASSERT_TRUE(waitForSent(1));
        // "Отправленные" lists it.
        LettersPage* sent = showFolder(window, QStringLiteral("Отправленные"), 1);
        ASSERT_NE(sent, nullptr);
        EXPECT_EQ(sent->view()->model()->index(0, int(LettersColumn::Subject)).data().toString(),
                  QStringLiteral("Privet"));
    });
    ASSERT_TRUE(app.live().stop());

    {
        // The block bounds node B's life: at its end the service is stopped and node A's
        // environment comes back, which the second half of the test needs.
        cvtest::SecondNode b(app.live());
        skipMigration(app);
        app.run([&](MainWindow& window) {
            ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
            ASSERT_TRUE(waitFor([&] {
                SidebarItemWidget* inbox = E2eApp::folderEntry(window, QStringLiteral("Входящие"));
                return inbox != nullptr && inbox->badge() != nullptr && inbox->badge()->isVisible();
            })) << b.serviceLog();
            LettersPage* page = showFolder(window, QStringLiteral("Входящие"), 1);
            ASSERT_NE(page, nullptr);
            // Unread: the row is drawn bold.
            const QModelIndex row = page->tableModel()->index(0, int(LettersColumn::Subject));
            EXPECT_TRUE(row.data(LettersTableModel::UnreadRole).toBool());
            // The id is taken before the click, so the service can be asked about this very letter
            // once it has been opened.
            const quint32 id = corvaneApi().getLetters(folderOfType(corvane_api::INBOX_FOLDER), 0, 30).first().id();

            // Opened: the pane shows its text and attachment, and it is read.
            clickRow(page, 0);
            EXPECT_TRUE(waitFor([&] { return paneMessage(page) == QStringLiteral("Vstrecha v pyatnicu"); }))
                << paneMessage(page).toStdString();
            EXPECT_EQ(paneAttachments(page), QStringList{QStringLiteral("Вложение plan.txt")});
            // The service's record changes first and the widgets follow it. Separate waits show
            // which of them stayed behind.
            EXPECT_TRUE(waitFor([&] { return corvaneApi().getLetter(id).type() == corvane_api::LETTER_INCOMING; }));
            // The list and the sidebar follow: the row is drawn normal and the badge goes.
            EXPECT_TRUE(waitFor([&] {
                return !page->tableModel()
                            ->index(0, int(LettersColumn::Subject))
                            .data(LettersTableModel::UnreadRole)
                            .toBool();
            })) << b.serviceLog();
            EXPECT_TRUE(waitFor([&] {
                SidebarItemWidget* inbox = E2eApp::folderEntry(window, QStringLiteral("Входящие"));
                // A badge that is hidden counts as gone just like one that was removed.
                return inbox != nullptr && (inbox->badge() == nullptr || !inbox->badge()->isVisible());
            }));
            // The delivery and the read receipts wait for node A on the network.
            EXPECT_TRUE(waitFor([&] { return pendingFor(app.live(), QStringLiteral("0000000A")).size() >= 2; }))
                << pendingFor(app.live(), QStringLiteral("0000000A")).join(u'\n').toStdString();
        });
    }

    // Node A again, its VPN stopped so that the receipts wait on the network: the receivers
    // report of the sent letter is open before they come and fills by the service's event.
    ASSERT_TRUE(vpnsim(app.live(), QStringLiteral("vpn=off")));
    // A stopped VPN does not restrict the start, unlike absent keys, so the program still opens at
    // home.
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LettersPage* page = showFolder(window, QStringLiteral("Отправленные"), 1);
        ASSERT_NE(page, nullptr);
        clickRow(page, 0);
        ASSERT_TRUE(pickFromLetterMenu(window, page, QStringLiteral("Отчет по получателям")));
        auto* report = E2eApp::waitForDialog<LetterReceiversStatsDialog>(window);
        ASSERT_NE(report, nullptr);
        // Looks the row up at each call, since the model can be missing at first and its rows
        // change when receipts arrive. The result is a copy, and it is empty as long as there is
        // no row for node 0x0B; group rows are passed over.
        const auto beta = [&]() -> std::optional<ReceiverStats> {
            if (report->model() == nullptr) return std::nullopt;
            for (const ReceiversReportRow& row : report->model()->rows()) {
                if (!row.isGroup && row.stats.nodeId == 0x0B) return row.stats;
            }
            return std::nullopt;
        };
        ASSERT_TRUE(waitFor([&] { return beta().has_value(); }));
        EXPECT_FALSE(beta()->delivered.isValid());
        EXPECT_FALSE(beta()->read.isValid());
        // Exactly two envelopes still wait, which shows that the empty dates above are due to the
        // stopped VPN and not to lost receipts.
        EXPECT_EQ(pendingFor(app.live(), QStringLiteral("0000000A")).size(), 2);

        ASSERT_TRUE(vpnsim(app.live(), QStringLiteral("vpn=on")));
        EXPECT_TRUE(waitFor([&] { return beta() && beta()->delivered.isValid() && beta()->read.isValid(); }))
            << app.live().serviceLog();
        ASSERT_TRUE(beta().has_value());
        EXPECT_EQ(beta()->name, QStringLiteral("Beta"));
        // The table shows them under "Доставлено" and "Прочитано".
        QStringList cells;
        // The names of all labels are gathered, so the checks below do not depend on where in the
        // table a heading or a date stands.
        for (QLabel* label : report->findChildren<QLabel*>()) cells << label->accessibleName();
        EXPECT_TRUE(cells.contains(QStringLiteral("Доставлено")));
        EXPECT_TRUE(cells.contains(QStringLiteral("Прочитано")));
        EXPECT_TRUE(cells.contains(beta()->delivered.toString(QStringLiteral("dd.MM.yyyy HH:mm"))))
            << cells.join(u',').toStdString();
        EXPECT_TRUE(cells.contains(beta()->read.toString(QStringLiteral("dd.MM.yyyy HH:mm"))))
            << cells.join(u',').toStdString();
    });
}

// ---- Journey 7: search, filter, order and layout of the letters list ----

// Sends a letter straight through the bridge, as the editor stores it.
bool sendThroughTheBridge(const QString& subject, const QString& body, const QList<quint32>& to,
                          const QList<quint32>& copy = {}, const std::filesystem::path& attachment = {})
{
    Letter letter;
    letter.setSubject(subject);
    letter.setMessage(body);
    letter.setReceiverIds(corvane_api::RECEIVER_TO, to);
    if (!copy.isEmpty()) letter.setReceiverIds(corvane_api::RECEIVER_COPY, copy);
    if (!attachment.empty()) {
        const Attachment added = corvaneApi().createAttachment(QString::fromStdString(attachment.string()));
        // Id 0 marks an attachment that was not created. The letter is then not sent at all,
        // rather than sent without its file.
        if (added.id() == 0) return false;
        // A letter refers to its attachments by id, so the file has to be stored first to have
        // one.
        letter.shared()->add_attachment_ids(added.id());
    }
    // True means that the service took the letter, not that it reached the network; callers wait
    // for that with waitForSent().
    return corvaneApi().sendLetter(letter);
}

bool sendToBeta(const QString& subject, const QString& body, const std::filesystem::path& attachment = {})
{
    return sendThroughTheBridge(subject, body, {0x0B}, {}, attachment);
}

// Reads the model in row order and not the painted rows, so the result can be compared with an
// expected order.
QStringList shownSubjects(LettersPage* page)
{
    QStringList subjects;
    QAbstractItemModel* model = page->view()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        subjects << model->index(row, int(LettersColumn::Subject)).data().toString();
    }
    return subjects;
}

// Closes whatever menu stays open (a checkbox menu does after a pick).
void closeShownMenus(QWidget& window)
{
    for (QMenu* shown : window.findChildren<QMenu*>(QStringLiteral("popupMenu"))) {
        if (shown->isVisible()) shown->close();
    }
}

// Each search word occurs in one letter only: "otchet" in a subject, "vstrecha" in a body,
// "grafik" in the name of an attachment. One row left therefore shows which part was searched. The
// order and the layout are changed in the first run and read back in the second.
TEST(Journey, TheInboxIsSearchedFilteredOrderedInBothLayoutsAndTheOrderAndLayoutOutliveARestart)
{
    E2eApp app;
    skipMigration(app);
    // Node B keeps its letters plain, so their bodies are in the search index.
    ASSERT_TRUE(app.live().stop());
    {
        // Node B lives here just long enough to store two parameters. They must be in place before
        // its letters arrive, because it stores them according to the setting.
        cvtest::SecondNode b(app.live());
        skipMigration(app);
        ASSERT_TRUE(corvaneApi().updateParameterValue(QStringLiteral("encryption.all_letters"), 0));
    }
    const std::filesystem::path file = app.live().root() / "grafik.txt";
    std::ofstream(file) << "chart";
    ASSERT_TRUE(cvtest::waitForContact(0x0B, QStringLiteral("Beta")));
    ASSERT_TRUE(sendToBeta(QStringLiteral("Vesna"), QStringLiteral("prosto tekst"), file));
    ASSERT_TRUE(sendToBeta(QStringLiteral("Avgust otchet"), QStringLiteral("kvartal itogi")));
    ASSERT_TRUE(sendToBeta(QStringLiteral("Mart"), QStringLiteral("zavtra vstrecha")));
    // All three letters have to be on the network before node A's service is stopped, or node B
    // would wait for them in vain.
    ASSERT_TRUE(waitForSent(3));
    ASSERT_TRUE(app.live().stop());

    // The second node on the same directories: it finds the store with both parameters from above,
    // so nothing is prepared again.
    cvtest::SecondNode b(app.live());
    ASSERT_TRUE(waitForCount(corvane_api::INBOX_FOLDER, 3)) << b.serviceLog();
    // The letters were sent as Vesna, Avgust, Mart. The order by subject differs from that and
    // from its reverse, so a list merely sorted by time cannot pass for it.
    const QStringList bySubject{QStringLiteral("Avgust otchet"), QStringLiteral("Mart"), QStringLiteral("Vesna")};
    QString layout;

    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LettersPage* page = showFolder(window, QStringLiteral("Входящие"), 3);
        ASSERT_NE(page, nullptr);

        // A word of a subject, of a body, of an attachment's name.
        auto* search = page->findChild<SearchField*>(QStringLiteral("lettersSearch"));
        ASSERT_NE(search, nullptr);
        const auto find = [&](const QString& word) {
            // The field is cleared and all three rows are waited for first. Otherwise the single
            // row left by the previous search would end the wait for one row at once, and the old
            // result would be read.
            search->input()->clear();
            EXPECT_TRUE(waitFor([&] { return page->view()->model()->rowCount() == 3; }));
            search->input()->setFocus();
            E2eApp::type(search->input(), word);
            QTest::keyClick(search->input(), Qt::Key_Return);
            // The result is not checked here: after a timeout the caller's comparison fails and
            // prints the subjects that are shown.
            waitFor([&] { return page->view()->model()->rowCount() == 1; });
            return shownSubjects(page);
        };
        EXPECT_EQ(find(QStringLiteral("otchet")), QStringList{QStringLiteral("Avgust otchet")});
        EXPECT_EQ(find(QStringLiteral("vstrecha")), QStringList{QStringLiteral("Mart")});
        EXPECT_EQ(find(QStringLiteral("grafik")), QStringList{QStringLiteral("Vesna")});
        search->input()->clear();
        ASSERT_TRUE(waitFor([&] { return page->view()->model()->rowCount() == 3; }));

        // One letter read: the unread filter leaves the other two.
        clickRow(page, 0);
        // Which letter stands first is not fixed by the test, so the subject of the one just
        // opened is remembered for the checks below.
        const QString read = shownSubjects(page).first();
        ASSERT_TRUE(waitFor([&] {
            for (const Letter& letter : corvaneApi().getLetters(folderOfType(corvane_api::INBOX_FOLDER), 0, 30)) {
                if (letter.subject() == read)
                    return corvaneApi().getLetter(letter.id()).type() == corvane_api::LETTER_INCOMING;
            }
            return false;
        }));
        QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("lettersFilterButton")), Qt::LeftButton);
        ASSERT_TRUE(E2eApp::pickFromShownMenu(window, QStringLiteral("Непрочитанные")));
        closeShownMenus(window);
        EXPECT_TRUE(waitFor([&] { return page->view()->model()->rowCount() == 2; }));
        EXPECT_FALSE(shownSubjects(page).contains(read)) << shownSubjects(page).join(u',').toStdString();
        QWidget* chipClose = nullptr;
        ASSERT_TRUE(waitFor([&] {
            // The chip's name ends with the value of its filter bit. Closing the chip must take
            // the filter off again, which brings back the third row.
            chipClose = page->findChild<QWidget*>(QStringLiteral("filterChipClose%1").arg(filter_bits::kUnread));
            return chipClose != nullptr && chipClose->isVisible();
        }));
        QTest::mouseClick(chipClose, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return page->view()->model()->rowCount() == 3; }));

        // Ordered by subject, ascending.
        const auto order = [&](const QString& entry) {
            // The key and the direction are two picks, and each one opens the menu anew. ASSERT is
            // allowed in this lambda because it returns nothing.
            QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("lettersOrderButton")), Qt::LeftButton);
            ASSERT_TRUE(E2eApp::pickFromShownMenu(window, entry));
        };
        order(QStringLiteral("Тема"));
        order(QStringLiteral("По возрастанию"));
        EXPECT_TRUE(waitFor([&] { return shownSubjects(page) == bySubject; }))
            << shownSubjects(page).join(u',').toStdString();

        // Both layouts show the same order.
        const QString before = page->view()->objectName();
        // The layout at the start is not assumed: from the tiles the test goes to the pane below,
        // from anything else to the pane on the right.
        const bool tiles = before == QStringLiteral("lettersTiles");
        QTest::mouseClick(page->findChild<QWidget*>(QStringLiteral("lettersLayoutMenu")), Qt::LeftButton);
        ASSERT_TRUE(E2eApp::pickFromShownMenu(window, tiles ? QStringLiteral("Область чтения внизу")
                                                            : QStringLiteral("Область чтения справа")));
        ASSERT_TRUE(waitFor([&] {
            // The other layout has a view of its own, so a changed object name shows that the
            // switch took place, and the row count that the new view has its letters.
            return page->view() != nullptr && page->view()->objectName() != before &&
                   page->view()->model()->rowCount() == 3;
        }));
        EXPECT_EQ(shownSubjects(page), bySubject);
        // Kept outside the steps for the next start, whose window and page are new objects.
        layout = page->view()->objectName();
    });

    // The next start keeps the order and the layout.
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LettersPage* page = showFolder(window, QStringLiteral("Входящие"), 3);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(shownSubjects(page), bySubject);
        // The subjects alone could match by chance, so the stored key and direction are compared
        // as well.
        EXPECT_EQ(page->filterModel()->data()->orderBy, corvane_api::ORDER_BY_SUBJECT);
        EXPECT_EQ(page->filterModel()->data()->order, corvane_api::ORDER_ASCENDING);
        EXPECT_EQ(page->view()->objectName(), layout);
    });
}

// ---- Journey 13: a large folder ----

TEST(Journey, AFolderOfTenThousandLettersScrollsToItsEndAndBackAskingOnlyPagesOfThirty)
{
    E2eApp app;
    skipMigration(app);
    constexpr int kLetters = 10000;
    for (int n = 0; n < kLetters; ++n) {
        Letter letter;
        // The number is padded to five digits, so letter 42 becomes "Pismo 00042" and the order of
        // the texts equals the order of the numbers.
        letter.setSubject(QStringLiteral("Pismo %1").arg(n, 5, 10, QLatin1Char('0')));
        ASSERT_TRUE(corvaneApi().saveLetter(letter)) << n;
    }
    ASSERT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, kLetters));

    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        // Waits for the full row count, which the model reports although it has asked for only a
        // page or two of the letters by then.
        LettersPage* page = showFolder(window, QStringLiteral("Черновики"), kLetters);
        ASSERT_NE(page, nullptr);
        QAbstractItemView* view = page->view();
        LettersListData& data = page->listModel()->lettersListData();
        // A row counts as shown when its rectangle touches the viewport and its subject has
        // arrived. The geometry alone would be true for a row whose page is still on its way.
        const auto rowShown = [&](int row) {
            const QModelIndex index = view->model()->index(row, int(LettersColumn::Subject));
            return view->viewport()->rect().intersects(view->visualRect(index)) &&
                   index.data().toString().startsWith(QStringLiteral("Pismo "));
        };
        ASSERT_TRUE(waitFor([&] { return rowShown(0); }));
        // The base for the differences below. Reading 10000 letters 30 at a time would take 334
        // requests, so the small limits tell loading on demand from walking through the folder.
        const int opening = data.pageRequests();
        EXPECT_LE(opening, 2);

        // To the end: the last row shows, asked for by a few pages, not by walking the whole folder.
        auto* bar = qobject_cast<QAbstractScrollArea*>(view)->verticalScrollBar();
        // Jumps straight to the end, so the pages in between are not scrolled past one by one.
        bar->setValue(bar->maximum());
        EXPECT_TRUE(waitFor([&] { return rowShown(kLetters - 1); }));
        const int atEnd = data.pageRequests();
        EXPECT_LE(atEnd - opening, 3);

        // And back to the top.
        bar->setValue(0);
        EXPECT_TRUE(waitFor([&] { return rowShown(0); }));
        // Together with the limits above, the whole way there and back stays within 2 + 3 + 3 = 8
        // requests.
        EXPECT_LE(data.pageRequests() - atEnd, 3);
        EXPECT_EQ(view->model()->rowCount(), kLetters);
    });
}

// ---- Journey 9: printing to PDF and saving attachments ----

// Takes the files the program hands to the desktop's handler.
class DesktopFiles : public QObject {
    Q_OBJECT
public:
    // While the handler is set, Qt passes opened file links to this object and no viewer is
    // started. Qt calls the slot by its name, so `open` must stay a slot that takes a QUrl, which
    // is also why the class needs Q_OBJECT and the moc include at the end of the file.
    DesktopFiles() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // The registration holds for the whole process and refers to this object, so it has to go
    // before the object does.
    ~DesktopFiles() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    QStringList opened;

public slots:
    // Stores local paths in the order they come, so a test can wait for the list to grow and then
    // read the file.
    void open(const QUrl& url) { opened << url.toLocalFile(); }
};

TEST(Journey, ALetterIsOpenedAsPdfAndItsAttachmentSavedTwiceUnderTwoNames)
{
    E2eApp app;
    skipMigration(app);
    const std::filesystem::path file = app.live().root() / "plan.txt";
    std::ofstream(file) << "attached plan";
    const std::filesystem::path out = app.live().root() / "saved";
    // The folder must exist beforehand: the chooser is sent into it, and its contents are counted
    // at the end.
    std::filesystem::create_directories(out);
    ASSERT_TRUE(cvtest::waitForContact(0x0B, QStringLiteral("Beta")));
    ASSERT_TRUE(sendToBeta(QStringLiteral("Dogovor"), QStringLiteral("Tekst dogovora"), file));
    ASSERT_TRUE(waitForCount(corvane_api::OUTBOX_FOLDER, 1));
    DesktopFiles desktop;

    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LettersPage* page = showFolder(window, QStringLiteral("Отправленные"), 1);
        ASSERT_NE(page, nullptr);
        clickRow(page, 0);

        // Saved twice into one folder: the second copy takes the next free name.
        const auto saveAll = [&] {
            QPushButton* button = nullptr;
            // The button is taken from the pane of the moment. The chooser of the previous save
            // must be gone, or answerChooser() would find that one again.
            ASSERT_TRUE(waitFor([&] {
                button = page->pane()
                             ? page->pane()->findChild<QPushButton*>(QStringLiteral("letterSaveAllAttachments"))
                             : nullptr;
                return button != nullptr && button->isVisible() &&
                       window.findChild<QFileDialog*>(QStringLiteral("fileChooser")) == nullptr;
            }));
            QTest::mouseClick(button, Qt::LeftButton);
            // The folder is passed both as the place to open and as the choice, since a directory
            // and not a file is picked here.
            ASSERT_TRUE(E2eApp::answerChooser(window, QString::fromStdString(out.string()),
                                              QString::fromStdString(out.string())));
        };
        saveAll();
        // The second save may start only when the first file exists, because the expected name
        // "plan (1).txt" depends on "plan.txt" being taken.
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(out / "plan.txt"); }));
        saveAll();
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(out / "plan (1).txt"); }));
        for (const char* name : {"plan.txt", "plan (1).txt"}) {
            std::ifstream in(out / name);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "attached plan") << name;
        }
        // Exactly two files: neither save left anything else in the folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 2);

        // Printed: the preview dialog opens the letter as a PDF file with the desktop's handler.
        ASSERT_TRUE(pickFromLetterMenu(window, page, QStringLiteral("Печать")));
        auto* print = E2eApp::waitForDialog<LetterPdfPrintDialog>(window);
        ASSERT_NE(print, nullptr);
        ASSERT_TRUE(waitFor([&] { return print->openPdfButton() != nullptr && print->openPdfButton()->isVisible(); }));
        QTest::mouseClick(print->openPdfButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return desktop.opened.size() == 1; }));
        const QString pdf = desktop.opened.first();
        EXPECT_TRUE(QFileInfo(pdf).fileName().startsWith(QStringLiteral("letter_"))) << pdf.toStdString();
        EXPECT_TRUE(pdf.endsWith(QStringLiteral(".pdf")));
        QFile written(pdf);
        ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << pdf.toStdString();
        // A PDF file begins with these five characters, so the check looks at the contents and not
        // just at the file's ending.
        EXPECT_TRUE(written.read(5) == "%PDF-");
    });
}

// ---- Journey 4: replies ----

// The editor an entry of the letter menu opens.
LetterNewDialog* openFromPane(MainWindow& window, LettersPage* page, const QString& entry)
{
    // The editor is searched for by type in the whole window, so an earlier one must have been
    // closed before this is called.
    if (!pickFromLetterMenu(window, page, entry)) return nullptr;
    return E2eApp::waitForDialog<LetterNewDialog>(window);
}

// Sorted, so that comparisons do not depend on the order in which the receivers were added.
QList<quint32> receiverIds(LetterNewDialog* editor, corvane_api::ReceiverType type)
{
    QList<quint32> ids;
    for (const Contact& contact : editor->contactsModel()->getReceivers(type)) ids << contact.id();
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Node A writes to B with a copy to C. Node B's plain reply must go to A alone and its reply to
// all to A and C, without B itself. Both come back to A, where answering once more must not pile
// up prefixes.
TEST(Journey, RepliesToOneAndToAllReachTheSenderAndASecondReplyKeepsOnePrefix)
{
    E2eApp app;
    skipMigration(app);
    const cvtest::ShortReceivingRounds rounds;
    ASSERT_EQ(QProcess::execute(QString::fromStdString((cvtest::LiveService::libDir() / "vpnsim").string()),
                                {QStringLiteral("add"), QString::fromStdString(app.live().vpnNetwork().string()),
                                 QStringLiteral("0000000C=Gamma")}),
              0);
    // The receiving period is read from the environment of a service when it starts, so the
    // running one has to go first.
    ASSERT_TRUE(app.live().stop());
    ASSERT_TRUE(cvtest::waitForContact(0x0C, QStringLiteral("Gamma")));
    ASSERT_TRUE(sendThroughTheBridge(QStringLiteral("Otchet"), QStringLiteral("Tekst"), {0x0B}, {0x0C}));
    ASSERT_TRUE(waitForSent(1));
    ASSERT_TRUE(app.live().stop());

    {
        cvtest::SecondNode b(app.live());
        skipMigration(app);
        ASSERT_TRUE(waitForCount(corvane_api::INBOX_FOLDER, 1)) << b.serviceLog();
        // One process plays both nodes: the contacts it knew were node A's.
        ASSERT_TRUE(waitFor([] {
            // The reply to all is expected to leave out the own node, so the contacts must name B
            // as the own one before an editor opens.
            ContactsApi::instance().load();
            return ContactsApi::instance().selfContact().id() == 0x0Bu;
        }));
        app.run([&](MainWindow& window) {
            ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
            LettersPage* page = showFolder(window, QStringLiteral("Входящие"), 1);
            ASSERT_NE(page, nullptr);
            clickRow(page, 0);

            LetterNewDialog* reply = openFromPane(window, page, QStringLiteral("Ответить"));
            ASSERT_NE(reply, nullptr);
            EXPECT_EQ(reply->subjectInput()->toPlainText(), QStringLiteral("Re: Otchet"));
            EXPECT_EQ(receiverIds(reply, corvane_api::RECEIVER_TO), QList<quint32>{0x0A});
            EXPECT_TRUE(receiverIds(reply, corvane_api::RECEIVER_COPY).isEmpty());
            QTest::mouseClick(reply->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
            // The first reply must be closed, because the search for the next editor would find it
            // again.
            ASSERT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));

            LetterNewDialog* replyAll = openFromPane(window, page, QStringLiteral("Ответить всем"));
            ASSERT_NE(replyAll, nullptr);
            EXPECT_EQ(replyAll->subjectInput()->toPlainText(), QStringLiteral("Re: Otchet"));
            // The test does not fix which of the two is a receiver and which a copy: both lists
            // are joined and sorted, and the nodes 0x0A and 0x0C must come out.
            QList<quint32> all =
                receiverIds(replyAll, corvane_api::RECEIVER_TO) + receiverIds(replyAll, corvane_api::RECEIVER_COPY);
            std::sort(all.begin(), all.end());
            EXPECT_EQ(all, (QList<quint32>{0x0A, 0x0C}));
            QTest::mouseClick(replyAll->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
            ASSERT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));
            // The service of node B stops with this block, so both replies have to be on the
            // network before it ends.
            ASSERT_TRUE(waitForSent(2)) << b.serviceLog();
        });
    }

    // Node A receives both; its reply to a reply keeps one prefix.
    ASSERT_TRUE(waitForCount(corvane_api::INBOX_FOLDER, 2)) << app.live().serviceLog();
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LettersPage* page = showFolder(window, QStringLiteral("Входящие"), 2);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(shownSubjects(page), (QStringList{QStringLiteral("Re: Otchet"), QStringLiteral("Re: Otchet")}));
        clickRow(page, 0);
        LetterNewDialog* again = openFromPane(window, page, QStringLiteral("Ответить"));
        ASSERT_NE(again, nullptr);
        // The letter answered already begins with "Re: ", and the reply must not become "Re: Re:
        // Otchet".
        EXPECT_EQ(again->subjectInput()->toPlainText(), QStringLiteral("Re: Otchet"));
        EXPECT_EQ(receiverIds(again, corvane_api::RECEIVER_TO), QList<quint32>{0x0B});
    });
}

// ---- Journey 5: forwarding ----

TEST(Journey, AForwardCarriesTheAttachmentsAndClosingItAtOnceStoresNothing)
{
    E2eApp app;
    skipMigration(app);
    const std::filesystem::path file = app.live().root() / "plan.txt";
    std::ofstream(file) << "attached plan";
    ASSERT_TRUE(cvtest::waitForContact(0x0B, QStringLiteral("Beta")));
    ASSERT_TRUE(sendToBeta(QStringLiteral("Smeta"), QStringLiteral("Tekst"), file));
    ASSERT_TRUE(waitForSent(1));

    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LettersPage* page = showFolder(window, QStringLiteral("Отправленные"), 1);
        ASSERT_NE(page, nullptr);
        clickRow(page, 0);
        LetterNewDialog* editor = openFromPane(window, page, QStringLiteral("Переслать"));
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->subjectInput()->toPlainText(), QStringLiteral("Fw: Smeta"));
        // Attachments taken over from the forwarded letter are read from attachments(), while
        // files added with the chooser are counted in newAttachments().
        const QList<Attachment> carried = editor->model()->attachments();
        ASSERT_EQ(carried.size(), 1);
        EXPECT_EQ(carried.first().name(), QStringLiteral("plan.txt"));

        // Closed at once: no question, no draft.
        QTest::mouseClick(editor->findChild<QWidget*>(QStringLiteral("windowClose")), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));
        // Checked after the editor has gone, so a question that had held it open would have been
        // noticed by the wait above.
        EXPECT_EQ(E2eApp::box(QStringLiteral("Сохранить изменения?")), nullptr);
    });
    EXPECT_EQ(corvaneApi().getLettersCount(folderOfType(corvane_api::DRAFTS_FOLDER)), 0u);
    // The one letter is the original, so the forward left no copy in any folder.
    EXPECT_EQ(corvaneApi().getAllLettersCount(), 1u);
}

// ---- Journey 6: drafts ----

TEST(Journey, ADraftIsKeptOnCloseSavedAgainAsTheSameDraftAndSent)
{
    E2eApp app;
    skipMigration(app);
    app.run([&](MainWindow& window) {
        LetterNewDialog* editor = newLetterToBeta(window, QStringLiteral("Plan"));
        ASSERT_NE(editor, nullptr);

        // Closed with changes: "Да" keeps one draft.
        QTest::mouseClick(editor->findChild<QWidget*>(QStringLiteral("windowClose")), Qt::LeftButton);
        ConfirmationBox* question = E2eApp::waitForBox(QStringLiteral("Сохранить изменения?"));
        ASSERT_NE(question, nullptr);
        QTest::mouseClick(question->positiveButton(), Qt::LeftButton);
        ASSERT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, 1));
        ASSERT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));
        const QList<Letter> drafts = corvaneApi().getLetters(folderOfType(corvane_api::DRAFTS_FOLDER), 0, 30);
        ASSERT_EQ(drafts.size(), 1);
        // The id is kept for the rest of the test: saving again and sending must go on with this
        // letter and not make another.
        const quint32 id = drafts.first().id();

        // Reopened as the letters page opens a draft, edited and saved twice: still that one draft.
        auto* home = qobject_cast<HomePage*>(E2eApp::page(window));
        ASSERT_NE(home, nullptr);
        // Calls the registered opener directly with a context built from the current page, which
        // saves the way through the drafts list.
        HomePageParts::letterEditorOpener()(
            HomeContext{home->pageModel(), window.shell()->changeWindowCallback(), &window},
            corvaneApi().getLetter(id));
        editor = E2eApp::waitForDialog<LetterNewDialog>(window);
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->subjectInput()->toPlainText(), QStringLiteral("Plan"));
        QApplication::setActiveWindow(editor);
        editor->subjectInput()->setFocus();
        // The cursor goes to the end first, so that " B" is added behind "Plan" and the subject
        // becomes "Plan B".
        editor->subjectInput()->moveCursor(QTextCursor::End);
        E2eApp::type(editor->subjectInput(), QStringLiteral(" B"));
        // The second save changes nothing in the subject, so its wait ends at once. What counts is
        // the number of drafts after the loop, which must still be 1.
        for (int save = 0; save < 2; ++save) {
            QTest::mouseClick(editor->findChild<QWidget*>(QStringLiteral("letterNewMenu")), Qt::LeftButton);
            ASSERT_TRUE(E2eApp::pickFromShownMenu(window, QStringLiteral("Сохранить черновик")));
            ASSERT_TRUE(waitFor([&] { return corvaneApi().getLetter(id).subject() == QStringLiteral("Plan B"); }));
        }
        EXPECT_EQ(corvaneApi().getLettersCount(folderOfType(corvane_api::DRAFTS_FOLDER)), 1u);

        // Sent: out of the drafts, into the sent folder.
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
        // The two counts together show a move: 0 in the drafts and 1 in the sent folder, for the
        // letter whose id stayed the same.
        EXPECT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, 0));
        EXPECT_TRUE(waitForCount(corvane_api::OUTBOX_FOLDER, 1));
        // Handed to the VPN by the transport.
        EXPECT_TRUE(waitFor([&] { return corvaneApi().getLetter(id).type() == corvane_api::LETTER_OUTGOING; }))
            << corvaneApi().getLetter(id).type();
    });
}

// The draft is made through the bridge before the program starts and sent from the list's menu, so
// no editor takes part. Afterwards the list may show either an empty view or none at all.
TEST(Journey, ADraftIsSentFromItsMenuInTheDraftsList)
{
    E2eApp app;
    skipMigration(app);
    ASSERT_TRUE(cvtest::waitForContact(0x0B, QStringLiteral("Beta")));
    Letter draft;
    draft.setSubject(QStringLiteral("Chernovik"));
    draft.setReceiverIds(corvane_api::RECEIVER_TO, {0x0B});
    ASSERT_TRUE(corvaneApi().saveLetter(draft));
    ASSERT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, 1));

    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LettersPage* page = showFolder(window, QStringLiteral("Черновики"), 1);
        ASSERT_NE(page, nullptr);
        clickRow(page, 0);
        ASSERT_TRUE(pickFromLetterMenu(window, page, QStringLiteral("Отправить")));
        EXPECT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, 0));
        EXPECT_TRUE(waitForSent(1)) << app.live().serviceLog();
        // The list follows: the drafts folder is empty.
        EXPECT_TRUE(waitFor([&] { return page->view() == nullptr || page->view()->model()->rowCount() == 0; }));
    });
}

// ---- Journey 10: encryption of the store ----

// The texts a widget shows, its own and its labels'.
QString shownText(QWidget* widget)
{
    // The texts are joined with a space, so a number and its noun in two labels read as one
    // phrase, such as "3 пис…". The widget's own text is added separately because findChildren()
    // does not include the widget itself.
    QStringList texts;
    if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
    for (QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
    return texts.join(u' ');
}

// A new letter with a subject, closed and kept as a draft.
void writeDraft(MainWindow& window, const QString& subject)
{
    LetterNewDialog* editor = E2eApp::openNewLetter(window);
    ASSERT_NE(editor, nullptr);
    E2eApp::type(editor->subjectInput(), subject);
    QTest::mouseClick(editor->findChild<QWidget*>(QStringLiteral("windowClose")), Qt::LeftButton);
    // A subject alone counts as a change, so closing the editor asks this question; without the
    // answer no draft would be kept.
    ConfirmationBox* question = E2eApp::waitForBox(QStringLiteral("Сохранить изменения?"));
    ASSERT_NE(question, nullptr);
    QTest::mouseClick(question->positiveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));
}

// From the service page through a mass run to its statistics and back home.
void massRun(MainWindow& window, const QString& button, const QString& statisticsPage, const QString& count)
{
    QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarService")), Qt::LeftButton);
    QPushButton* start = nullptr;
    ASSERT_TRUE(waitFor([&] {
        // Visible and enabled, because a click on a disabled button has no effect and the run
        // would not start.
        start = window.findChild<QPushButton*>(button);
        return start != nullptr && start->isVisible() && start->isEnabled();
    }));
    QTest::mouseClick(start, Qt::LeftButton);
    // A mass run may take longer than a page change, so it gets 120 seconds in place of the usual
    // 30.
    ASSERT_TRUE(QTest::qWaitFor([&] { return E2eApp::page(window)->objectName() == statisticsPage; }, 120000))
        << E2eApp::page(window)->objectName().toStdString();
    QWidget* letters = E2eApp::page(window)->findChild<QWidget*>(QStringLiteral("statisticsLetters"));
    ASSERT_NE(letters, nullptr);
    // The callers pass the number with the first letters of the noun, such as "3 пис", which fits
    // whatever ending the number asks for.
    EXPECT_TRUE(shownText(letters).contains(count)) << shownText(letters).toStdString();
    QTest::mouseClick(E2eApp::page(window)->findChild<QPushButton*>(QStringLiteral("doneButton")), Qt::LeftButton);
    ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
}

TEST(Journey, TheStoreIsEncryptedAndDecryptedWithStatisticsAndTheStorageSwitchHolds)
{
    E2eApp app;
    skipMigration(app);
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        for (const QString& subject : {QStringLiteral("Odin"), QStringLiteral("Dva"), QStringLiteral("Tri")}) {
            writeDraft(window, subject);
        }
        ASSERT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, 3));

        // The storage switch: new letters kept encrypted, still so on the page opened again.
        QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarService")), Qt::LeftButton);
        IconButton* storage = nullptr;
        ASSERT_TRUE(
            waitFor([&] { return (storage = window.findChild<IconButton*>(QStringLiteral("encryptionSwitch"))); }));
        // The position at the start is not assumed; the test compares with it here and again after
        // both runs.
        const bool before = storage->isChecked();
        QTest::mouseClick(storage, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return storage->isChecked() != before; }));

        // Fetches each draft by its id and counts those with encrypted contents, so the runs are
        // judged by the store and not just by their statistics pages.
        const auto encryptedDrafts = [] {
            int n = 0;
            for (const Letter& letter : corvaneApi().getLetters(folderOfType(corvane_api::DRAFTS_FOLDER), 0, 30)) {
                if (corvaneApi().getLetter(letter.id()).hasEncrypted()) ++n;
            }
            return n;
        };
        // Decrypted first, whatever the editor stored, then all three encrypted.
        massRun(window, QStringLiteral("decryptAllButton"), QStringLiteral("decryptionStatisticsPage"),
                QString::number(encryptedDrafts()) + QStringLiteral(" пис"));
        // The next run is expected to report 3 letters, which holds only if none of them is still
        // encrypted at this point.
        EXPECT_EQ(encryptedDrafts(), 0);
        massRun(window, QStringLiteral("encryptAllButton"), QStringLiteral("encryptionStatisticsPage"),
                QStringLiteral("3 пис"));
        EXPECT_EQ(encryptedDrafts(), 3);

        QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarService")), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] {
            // The mass runs have replaced the home page, so the switch is looked up again; the
            // earlier pointer belongs to a page that has gone.
            storage = window.findChild<IconButton*>(QStringLiteral("encryptionSwitch"));
            return storage != nullptr && storage->isVisible();
        }));
        EXPECT_EQ(storage->isChecked(), !before);
    });
}

TEST(Journey, OneLetterIsEncryptedAndDecryptedFromItsMenu)
{
    E2eApp app;
    skipMigration(app);
    // New letters kept plain, so the letter starts unencrypted.
    ASSERT_TRUE(corvaneApi().updateParameterValue(QStringLiteral("encryption.all_letters"), 0));
    Letter draft;
    draft.setSubject(QStringLiteral("Sekret"));
    draft.setMessage(QStringLiteral("Tekst"));
    ASSERT_TRUE(corvaneApi().saveLetter(draft));
    ASSERT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, 1));
    const quint32 id = corvaneApi().getLetters(folderOfType(corvane_api::DRAFTS_FOLDER), 0, 30).first().id();
    // Makes sure of the plain start: with an encrypted letter the first wait below would succeed
    // without the menu having done anything.
    ASSERT_FALSE(corvaneApi().getLetter(id).hasEncrypted());

    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LettersPage* page = showFolder(window, QStringLiteral("Черновики"), 1);
        ASSERT_NE(page, nullptr);
        clickRow(page, 0);
        ASSERT_TRUE(pickFromLetterMenu(window, page, QStringLiteral("Зашифровать")));
        EXPECT_TRUE(waitFor([&] { return corvaneApi().getLetter(id).hasEncrypted(); }));
        // The menu now offers the way back.
        ASSERT_TRUE(pickFromLetterMenu(window, page, QStringLiteral("Расшифровать")));
        EXPECT_TRUE(waitFor([&] { return !corvaneApi().getLetter(id).hasEncrypted(); }));
        // After the way there and back the body must be the one that was written.
        EXPECT_EQ(corvaneApi().getLetter(id).message(), QStringLiteral("Tekst"));
    });
}

// ---- Journey 11: migration from the old edition ----

// Mount tables in which the generated directories lie on a fixed disk; the
// service reads them when it starts.
void placeOnAFixedDisk(E2eApp& app)
{
    // One line with the fields of a system mount table: device, mount point, file system, options.
    // The root entry covers all paths, so the generated directories count as lying on it.
    std::ofstream(app.live().root() / "mounts") << "/dev/vda / ext4 rw 0 0\n";
    std::ofstream(app.live().root() / "fstab") << "/dev/vda / ext4 defaults 0 1\n";
    ::setenv("CORVANE_PROC_MOUNTS", (app.live().root() / "mounts").c_str(), 1);
    ::setenv("CORVANE_FSTAB", (app.live().root() / "fstab").c_str(), 1);
}

// From the start page through the directory chooser to the start of the run.
void chooseOldEdition(MainWindow& window, const QString& directory)
{
    ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("migrationDbHomePage")));
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("migrateButton")), Qt::LeftButton);
    ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("migrationDbSelectDirectory")));
    auto* field = window.findChild<SelectDirectoryField*>();
    ASSERT_NE(field, nullptr);
    QTest::mouseClick(field->folderButton(), Qt::LeftButton);
    ASSERT_TRUE(E2eApp::answerChooser(window, directory, directory));
    // The click on "next" depends on the path, so the field must show the chosen directory before
    // the test goes on.
    ASSERT_TRUE(waitFor([&] { return field->path() == directory; })) << field->path().toStdString();
    QPushButton* next = nullptr;
    ASSERT_TRUE(waitFor([&] {
        // The button is looked up and checked at each poll, since it can be clicked only after the
        // page has accepted the directory.
        next = window.findChild<QPushButton*>(QStringLiteral("nextButton"));
        return next != nullptr && next->isVisible() && next->isEnabled();
    }));
    QTest::mouseClick(next, Qt::LeftButton);
}

TEST(Journey, AnOldEditionIsMigratedAndEncryptedWithTheFinalStatistics)
{
    E2eApp app;
    ASSERT_TRUE(app.live().ok()) << app.live().error();
    placeOnAFixedDisk(app);
    // The generator writes an old store and returns what a migration of it must yield. The
    // expected numbers come from that result and not from literals, so they follow a change of the
    // options.
    cv::test::GeneratorOptions options;
    options.directory = (app.live().root() / "old edition").string();
    options.letters = 120;
    options.seed = 27;
    const cv::test::ExpectedMigration expected = cv::test::GenerateOldStorage(options);
    // Guards the test itself: with hardly any letters the comparisons further down would prove
    // little.
    ASSERT_GT(expected.totalLetters, 50u);
    ASSERT_TRUE(waitFor([] { return corvaneApi().getStatus() == corvane_api::TYPE_GOOD_; }));

    app.run([&](MainWindow& window) {
        chooseOldEdition(window, QString::fromStdString(options.directory));
        // Migration, then the mandatory encryption, then the statistics.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // A confirmation box ends the wait too, so a failed run is reported at once with
                // its message and not after the full 180 seconds.
                QWidget* shown = E2eApp::page(window);
                return (shown != nullptr && shown->objectName() == QStringLiteral("hybridStatisticsPage")) ||
                       window.findChild<ConfirmationBox*>() != nullptr;
            },
            180000));
        ConfirmationBox* error = window.findChild<ConfirmationBox*>();
        // The message is built only when the assertion fails, so the null pointer of a good run is
        // not used.
        ASSERT_EQ(error, nullptr) << error->messageLabel()->text().toStdString();
        auto* moved = window.findChild<QLabel*>(QStringLiteral("movedLetters"));
        ASSERT_NE(moved, nullptr);
        EXPECT_TRUE(moved->text().contains(QString::number(expected.totalLetters))) << moved->text().toStdString();
        auto* drafts = window.findChild<QLabel*>(QStringLiteral("movedDrafts"));
        ASSERT_NE(drafts, nullptr);
        EXPECT_TRUE(drafts->text().contains(QString::number(expected.drafts))) << drafts->text().toStdString();
        // The value 2 stands for a completed mandatory encryption in the start decision, so the
        // next start goes home; with 1 it would go to the resume page.
        EXPECT_EQ(corvaneApi().getParameterValue(QStringLiteral("encryption.mandatory_state")), 2);

        QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("doneButton")), Qt::LeftButton);
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
    });
    EXPECT_EQ(corvaneApi().getAllLettersCount(), expected.totalLetters);
    // The next start goes home: the migration was made.
    app.run([&](MainWindow& window) { EXPECT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage"))); });
}

TEST(Journey, AFolderWithoutTheOldDatabaseEndsInAnErrorThatOffersAnotherTry)
{
    E2eApp app;
    ASSERT_TRUE(app.live().ok()) << app.live().error();
    placeOnAFixedDisk(app);
    ASSERT_TRUE(waitFor([] { return corvaneApi().getStatus() == corvane_api::TYPE_GOOD_; }));
    // The directory exists, so the chooser accepts it, and the error has to come from the
    // migration itself.
    std::filesystem::create_directories(app.live().root() / "empty");

    app.run([&](MainWindow& window) {
        chooseOldEdition(window, QString::fromStdString((app.live().root() / "empty").string()));
        ConfirmationBox* error = nullptr;
        ASSERT_TRUE(waitFor([&] { return (error = window.findChild<ConfirmationBox*>()) != nullptr; }));
        // Compares the beginning with the error code only, so text that follows may change.
        EXPECT_TRUE(error->messageLabel()->text().startsWith(
            QStringLiteral("Перенос базы данных писем завершен с ошибкой код 3")))
            << error->messageLabel()->text().toStdString();
        EXPECT_EQ(error->positiveButton()->text(), QStringLiteral("Повторить перенос данных"));
        QTest::mouseClick(error->positiveButton(), Qt::LeftButton);
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("migrationDbSelectDirectory")));
        // The failed run must not leave its state behind: the service has to be idle before a new
        // try can begin.
        EXPECT_EQ(corvaneApi().getMigrationProcessState(), corvane_api::IDLE);
    });
}

// ---- Journey 12: the status of the VPN ----

TEST(Journey, TheStatusBarFollowsTheVpnAndRemovedKeysRestrictTheNextStart)
{
    E2eApp app;
    skipMigration(app);
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        auto* home = qobject_cast<HomePage*>(E2eApp::page(window));
        ASSERT_NE(home, nullptr);
        StatusBar* bar = home->statusBar();
        ASSERT_TRUE(waitFor([&] { return corvaneApi().getStatus() == corvane_api::TYPE_GOOD_; }));
        // Read after the good status has been seen, since the bar shows while the status is a bad
        // one.
        EXPECT_FALSE(bar->isVisible());

        ASSERT_TRUE(vpnsim(app.live(), QStringLiteral("vpn=off")));
        ASSERT_TRUE(waitFor([&] { return bar->isVisible(); }));
        EXPECT_EQ(bar->messageLabel()->text(), QStringLiteral("Telvor Client не запущен"));

        ASSERT_TRUE(vpnsim(app.live(), QStringLiteral("vpn=on")));
        EXPECT_TRUE(waitFor([&] { return !bar->isVisible(); }));

        ASSERT_TRUE(vpnsim(app.live(), QStringLiteral("keys=off")));
        // The steps end only when the service knows that the keys are gone, because the next start
        // decides by its answer.
        ASSERT_TRUE(waitFor([&] { return corvaneApi().getStatus() == corvane_api::VPN_KEYS_ABSENT; }));
    });
    // The next start shows only the restriction.
    app.run([&](MainWindow& window) {
        // The store still has its migration declined, which would lead home, so this also shows
        // that absent keys come first.
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("restrictionsForRunPage")));
        auto* page = qobject_cast<RestrictionsForRunPage*>(E2eApp::page(window));
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(waitFor([&] { return page->dialog() != nullptr; }));
        EXPECT_EQ(page->dialog()->messageLabel()->text(),
                  QStringLiteral("Ключи Telvor не установлены. Обратитесь к администратору сети Telvor."));
        EXPECT_EQ(page->dialog()->positiveButton()->text(), QStringLiteral("Закрыть"));
        // No sidebar entry exists anywhere in the window, so the home page was not built behind
        // the dialog.
        EXPECT_EQ(window.findChild<SidebarItemWidget*>(), nullptr);
    });
}

// ---- Journey 14: closing with an editor open ----

TEST(Journey, ClosingTheWindowAsksTheEditorFirstAndDismissingKeepsTheProgram)
{
    E2eApp app;
    skipMigration(app);
    // Carries the result out of the steps, because the window they work with is gone when run()
    // returns.
    bool ended = false;
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        LetterNewDialog* editor = E2eApp::openNewLetter(window);
        ASSERT_NE(editor, nullptr);
        E2eApp::type(editor->subjectInput(), QStringLiteral("Не сохранено"));

        window.close();
        ConfirmationBox* question = E2eApp::waitForBox(QStringLiteral("Сохранить изменения?"));
        ASSERT_NE(question, nullptr);
        // Dismissed: the program and the editor stay.
        question->reject();
        // The box is asked for again in the second half, so it must have disappeared before the
        // window is closed once more.
        ASSERT_TRUE(waitFor([] { return E2eApp::box(QStringLiteral("Сохранить изменения?")) == nullptr; }));
        EXPECT_TRUE(window.isVisible());
        // The flag shows that the window has not been given leave to close, so dismissing the
        // question stopped the whole closing and not just the editor's part.
        EXPECT_FALSE(window.isCloseAllowed());
        ASSERT_NE(window.findChild<LetterNewDialog*>(), nullptr);
        EXPECT_EQ(editor->subjectInput()->toPlainText(), QStringLiteral("Не сохранено"));

        // Closed again and answered "Нет": the program ends and keeps no draft.
        window.close();
        question = E2eApp::waitForBox(QStringLiteral("Сохранить изменения?"));
        ASSERT_NE(question, nullptr);
        // The box hands out a pointer for this button, so its presence is checked before the
        // click.
        ASSERT_NE(question->negativeButton(), nullptr);
        QTest::mouseClick(question->negativeButton(), Qt::LeftButton);
        // Has to be read inside the steps: run() calls allowClose() itself once they are over,
        // after which the flag would say nothing about the answer given here.
        ended = waitFor([&] { return window.isCloseAllowed(); });
    });
    EXPECT_TRUE(ended);
    const auto folders = corvaneApi().getMailFolders();
    for (const MailFolder& folder : folders) {
        // The count is asked from the service after the program has ended, so a draft stored while
        // closing would be found too.
        if (folder.type() == corvane_api::DRAFTS_FOLDER) {
            EXPECT_EQ(corvaneApi().getLettersCount(folder.id()), 0u);
        }
    }
}

} // namespace
} // namespace cvgui

#include "journeys_tests.moc"
