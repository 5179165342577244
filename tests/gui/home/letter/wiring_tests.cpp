// The entries of the reading pane's menu and its buttons run the letter
// operations themselves: delete, move through the sidebar's folder dialog,
// mark, encrypt, print, the receivers report, send; and the letter dialog
// shows the reading pane with the dialog's own context and no banners.
#include <gtest/gtest.h>

#include <QMenu>
#include <QPushButton>

#include <functional>

#include "home/letter/letter_page.h"
#include "home/letter/letter_registration.h"
#include "home/letter/letter_view_actions.h"
#include "home/letter_actions/letter_dialog.h"
#include "home/model/home_parts.h"
#include "home/sidebar/folder_dialogs.h"
#include "mail_fake.h"

namespace {

using namespace cvgui;
using cvtest::MailState;

// Searches the whole application rather than the children of one parent, so it finds a dialog
// whoever owns it. A hidden widget with the same name is passed over, and null means that none is
// on screen.
QWidget* visibleWidget(const QString& objectName)
{
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == objectName && w->isVisible()) return w;
    }
    return nullptr;
}

// Closes the windows the operations opened (not the boxes).
void closeWindows()
{
    for (const char* name :
         {"moveLettersDialog", "letterPdfPrintDialog", "letterReceiversStatsDialog", "letterDialog"}) {
        // Hiding is what ends this loop: deleteLater() leaves the widget alive for now, so without
        // hide() visibleWidget() would return the same window forever.
        while (QWidget* w = visibleWidget(QString::fromLatin1(name))) {
            w->hide();
            w->deleteLater();
        }
    }
    cvtest::settle();
}

// Opens the menu of the letter shown in `root` and taps the entry `title`.
bool tapMenuEntry(QWidget* root, const QString& title)
{
    // Returns false when the button, the menu or the entry is missing, so a test fails on its
    // assertion instead of crashing. The click has to come before openMenu(), which hands back the
    // menu that the click opened.
    auto* button = root->findChild<LetterMenu*>(QStringLiteral("letterMenuButton"));
    if (!button) return false;
    button->click();
    QMenu* menu = button->openMenu();
    if (!menu) return false;
    for (QAction* action : menu->actions()) {
        if (action->text() != title) continue;
        // The mouse click goes to the centre of the entry's rectangle, so it passes through the
        // menu's own mouse handling, which action->trigger() would bypass.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
        return true;
    }
    // No entry had this title, so the popup is closed rather than left open over the widgets of
    // the next step.
    menu->close();
    return false;
}

// Members are destroyed in reverse order, so `main` goes first and takes its child windows with it
// while the handlers, the mail state and the fake service still exist. Keep `main` last.
class LetterWiringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cvtest::installMail(fake, state);
        fake.on("GetMailFoldersTypeForMoveLetterWithCheckType",
                [](const corvane_api::MailFoldersTypeForMoveLetterRequest&) {
                    corvane_api::MailFolderTypeList list;
                    list.add_item(corvane_api::USER_DEFINED_FOLDER);
                    return list;
                });
        // The folder cache is static and outlives a test, so it is reset here and again in
        // TearDown; otherwise folders found by one test could serve the next.
        LetterActions::resetFolderCacheForTesting();
        HomePageParts::clear();
        registerLetterScreens();
        handlers->folderName = QStringLiteral("Проекты");
        // The sidebar offers one folder, id 9, whatever argument it gets. The move dialog test
        // picks its row by that id.
        handlers->onGetItems = [](std::optional<int>) {
            SidebarItemData folder;
            folder.title = QStringLiteral("Архив");
            folder.id = 9;
            folder.type = corvane_api::USER_DEFINED_FOLDER;
            return QList<SidebarItemData>{folder};
        };
        // Accepts each move by default. A test that needs a refusal assigns its own onMove to the
        // same shared handlers.
        handlers->onMove = [](int, int) { return corvane_api::NO_ERROR_MOVE_ITEM; };
        main.resize(1000, 700);
        main.show();
    }
    void TearDown() override
    {
        cvtest::closeBoxes();
        closeWindows();
        HomePageParts::clear();
        // The default move dialog is static too, so it is emptied here to keep it from reaching
        // tests that expect none.
        LetterActions::setDefaultMoveDialog({});
        LetterActions::resetFolderCacheForTesting();
    }

    // Builds letter 42 and puts the same content into the fake store, so the pane and a lookup by
    // id agree. An incoming letter goes from 0x0B to 0x0A, and other types go the opposite way.
    // The folder id is kTrash for the Trash and 7 otherwise.
    Letter letter(corvane_api::LetterType type, corvane_api::MailFolderType folderType)
    {
        corvane_api::Letter proto;
        proto.set_id(42);
        proto.set_type(type);
        proto.set_subject("Отчет");
        proto.set_message("Текст");
        proto.set_sender_id(type == corvane_api::LETTER_INCOMING ? 0x0B : 0x0A);
        proto.set_mail_folder_id(folderType == corvane_api::TRASH_FOLDER ? quint32(cvtest::kTrash) : 7u);
        proto.set_mail_folder_type(folderType);
        proto.set_reg_number("Вх-1");
        Letter shown(proto);
        shown.setReceiverIds(corvane_api::RECEIVER_TO, {type == corvane_api::LETTER_INCOMING ? 0x0Au : 0x0Bu});
        // The receivers were set on `shown`, so the stored copy is taken from it and not from
        // `proto`, which was filled before them.
        state.letters[42] = shown.proto();
        return shown;
    }

    cvtest::FakeService fake;
    MailState state;
    std::shared_ptr<ItemHandlers> handlers = std::make_shared<ItemHandlers>();
    QWidget main;
};

TEST_F(LetterWiringTest, PaneMenuEntriesRunTheOperations)
{
    using namespace corvane_api;
    // The lambdas below capture both counters by reference, so each case compares with the value
    // read just before its own tap. If earlier cases made one call, the case passes at two.
    std::size_t encrypts = 0; // calls before the case
    std::size_t sends = 0;
    const QString auditQuestion =
        QStringLiteral("Письма будут перемещены в папку Аудит, тело писем и вложения будут удалены.");
    const struct {
        const char* name;
        LetterType type;
        MailFolderType folder;
        const char* entry;
        std::function<bool()> done;
    } cases[] = {
        {"delete in a user folder moves to Trash", LETTER_INCOMING, USER_DEFINED_FOLDER, "Удалить",
         [&] {
             // The whole list is compared, so a second move or a different target folder fails as
             // well.
             return state.moves == std::vector<std::pair<quint32, quint32>>{{42, cvtest::kTrash}};
         }},
        {"delete in Trash asks first", LETTER_INCOMING, TRASH_FOLDER, "Удалить",
         [&] { return cvtest::boxTexts() == std::vector<QString>{auditQuestion} && state.moves.empty(); }},
        {"move opens the folder dialog", LETTER_INCOMING, USER_DEFINED_FOLDER, "Переместить",
         [] { return visibleWidget(QStringLiteral("moveLettersDialog")) != nullptr; }},
        {"marking as unread", LETTER_INCOMING, INBOX_FOLDER, "Пометить как непрочитанное",
         [&] { return state.marks.size() == 1 && !state.marks[0].read(); }},
        {"encrypting", LETTER_INCOMING, INBOX_FOLDER, "Зашифровать",
         [&] { return fake.count("EncryptLetter") == encrypts + 1; }},
        {"printing opens the preview", LETTER_INCOMING, INBOX_FOLDER, "Печать",
         [] { return visibleWidget(QStringLiteral("letterPdfPrintDialog")) != nullptr; }},
        {"receivers report", LETTER_OUTGOING, OUTBOX_FOLDER, "Отчет по получателям",
         [] { return visibleWidget(QStringLiteral("letterReceiversStatsDialog")) != nullptr; }},
        {"sending a draft", LETTER_OUTGOING_DRAFT, DRAFTS_FOLDER, "Отправить",
         [&] { return fake.count("SendLetter") == sends + 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the recorded moves and marks are emptied first; a move
        // left from the first case would break the Trash case, which expects none.
        state.moves.clear();
        state.marks.clear();
        encrypts = fake.count("EncryptLetter");
        sends = fake.count("SendLetter");
        LetterPage page(&main);
        page.resize(900, 600);
        page.show();
        page.showLetter(letter(c.type, c.folder), handlers, {});
        ASSERT_TRUE(tapMenuEntry(&page, QString::fromUtf8(c.entry)));
        // Polls the condition while events are processed and stops as soon as it holds, so an
        // operation that finishes later than the tap still passes.
        EXPECT_TRUE(QTest::qWaitFor(c.done));
        // Boxes and windows are looked up across the application, so leftovers of this case could
        // be taken for results of the next. The Trash question is closed here without a yes.
        cvtest::closeBoxes();
        closeWindows();
    }
}

TEST_F(LetterWiringTest, MoveDialogMovesTheShownLetterThroughTheFolderHandlers)
{
    std::vector<std::pair<int, int>> moved;
    // Refusing the move lets one run check both the ids passed to the handler and the message that
    // follows.
    handlers->onMove = [&moved](int letterId, int folderId) {
        moved.emplace_back(letterId, folderId);
        return corvane_api::MOVE_ITEM_IS_NOT_ALLOWED;
    };
    LetterPage page(&main);
    page.resize(900, 600);
    page.show();
    page.showLetter(letter(corvane_api::LETTER_INCOMING, corvane_api::USER_DEFINED_FOLDER), handlers, {});
    ASSERT_TRUE(tapMenuEntry(&page, QStringLiteral("Переместить")));
    auto* dialog = qobject_cast<MoveItemDialog*>(visibleWidget(QStringLiteral("moveLettersDialog")));
    ASSERT_NE(dialog, nullptr);
    // The header joins the subject from letter() with the folder name given to the handlers in
    // SetUp.
    EXPECT_EQ(dialog->header()->accessibleName(), QStringLiteral("Переместить письмо Отчет из папки Проекты в папку:"));
    ASSERT_NE(dialog->tree()->row(9), nullptr);
    dialog->tree()->row(9)->click();
    dialog->actionButton()->click();
    // The pair is letter id, then folder id: letter 42 into the folder whose row was clicked, 9.
    EXPECT_EQ(moved, (std::vector<std::pair<int, int>>{{42, 9}}));
    // A refused move is shown to the user.
    EXPECT_TRUE(cvtest::waitForBoxes(1));
    EXPECT_EQ(cvtest::boxTexts(), std::vector<QString>{QStringLiteral("Перемещение в выбранную папку запрещено.")});
}

TEST_F(LetterWiringTest, LetterDialogShowsTheReadingPaneWithTheDialogsContext)
{
    corvane_api::Letter proto = letter(corvane_api::LETTER_INCOMING, corvane_api::INBOX_FOLDER).proto();
    state.attachments[3] = cvtest::attachment(3, "акт.pdf", 2048);
    proto.add_attachment_ids(3);
    // letter() stored the letter before attachment 3 was added, so it is stored again to match
    // what the dialog shows.
    state.letters[42] = proto;
    cvtest::RecordingChooser chooser;
    LetterActionsContext context;
    // The context holds a plain pointer, so the chooser must outlive the dialog, which is deleted
    // further down before this scope ends.
    context.fileChooser = &chooser;
    auto* dialog = new LetterDialog(&main, Letter(proto), context);
    dialog->showDialog();
    auto* page = qobject_cast<LetterPage*>(dialog->pane());
    ASSERT_NE(page, nullptr);

    auto* all = page->findChild<QPushButton*>(QStringLiteral("letterSaveAllAttachments"));
    ASSERT_NE(all, nullptr);
    all->click();
    ASSERT_EQ(chooser.requests.size(), 1u);
    chooser.answer(QStringLiteral("/tmp/out"));
    // The target is the chosen folder plus the attachment's name: "/tmp/out" and "акт.pdf" give
    // "/tmp/out/акт.pdf".
    EXPECT_EQ(state.exports, (std::vector<std::pair<quint32, std::string>>{{3, "/tmp/out/акт.pdf"}}));

    // Deleting from the dialog's menu moves the letter and leaves the dialog open.
    ASSERT_TRUE(tapMenuEntry(page, QStringLiteral("Удалить")));
    // The letter lies in the inbox, so the delete asks nothing and the move is already recorded
    // when the tap returns.
    EXPECT_EQ(state.moves, (std::vector<std::pair<quint32, quint32>>{{42, cvtest::kTrash}}));
    cvtest::settle();
    EXPECT_TRUE(dialog->isVisible());
    delete dialog;

    // A letter whose text travels in an attachment: the pane says so in a
    // banner, the dialog shows neither banner nor message.
    proto.set_flags(Letter::kMessageInAttachment);
    state.letters[42] = proto;
    LetterPage pane(&main);
    pane.showLetter(Letter(proto), nullptr, {});
    // findChild() also finds hidden children, so the pane need not be shown for this check. For
    // the same reason the null results below mean that the dialog has no such widgets at all, not
    // that it hides them.
    EXPECT_NE(pane.findChild<QWidget*>(QStringLiteral("letterBanner")), nullptr);
    dialog = new LetterDialog(&main, Letter(proto));
    dialog->showDialog();
    EXPECT_EQ(dialog->findChild<QWidget*>(QStringLiteral("letterBanner")), nullptr);
    EXPECT_EQ(dialog->findChild<QWidget*>(QStringLiteral("letterMessage")), nullptr);
    delete dialog;
}

} // namespace
