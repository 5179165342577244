// A person's journeys through the whole program: the real main window, its
// pages and dialogs, driven by clicks and keys, against the real bridge,
// service and vpnsim.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QFileDialog>
#include <QLineEdit>
#include <QTextCursor>
#include <QProcess>

#include <cstdlib>
#include <fstream>
#include <QPushButton>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "e2e_app.h"
#include "home/home_page/home_page.h"
#include "home/letter/letter_new_dialog.h"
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

const QStringList kPredefinedFolders{QStringLiteral("Входящие"), QStringLiteral("Отправленные"),
                                     QStringLiteral("Черновики"), QStringLiteral("Удаленные"), QStringLiteral("Аудит")};

// Sets the own node's VPN or keys through the network's control tool.
bool vpnsim(const cvtest::LiveService& live, const QString& option)
{
    return QProcess::execute(QString::fromStdString((cvtest::LiveService::libDir() / "vpnsim").string()),
                             {QStringLiteral("state"), QString::fromStdString(live.vpnNetwork().string()),
                              QStringLiteral("0000000A"), option}) == 0;
}

// A store whose migration was declined, so the program opens at home.
void skipMigration(E2eApp& app)
{
    ASSERT_TRUE(app.live().ok()) << app.live().error();
    ASSERT_TRUE(corvaneApi().updateParameterValue(QStringLiteral("migration.skipped"), 1));
}

bool waitForPredefinedFolders(MainWindow& window)
{
    return waitFor([&] { return E2eApp::folderTitles(window) == kPredefinedFolders; });
}

// ---- Journey 1: first start ----

TEST(Journey, FirstStartOffersTheMigrationThenSkippingIt_GoesHomeAndStaysThere)
{
    E2eApp app;
    ASSERT_TRUE(app.live().ok()) << app.live().error();
    ASSERT_TRUE(waitFor([] { return corvaneApi().getStatus() == corvane_api::TYPE_GOOD_; }));
    app.run([&](MainWindow& window) {
        EXPECT_EQ(window.windowTitle(), QStringLiteral("Telvor Corvane"));
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("migrationDbHomePage")));
        auto* skip = window.findChild<QPushButton*>(QStringLiteral("skipMigrationButton"));
        ASSERT_NE(skip, nullptr);
        QTest::mouseClick(skip, Qt::LeftButton);
        ConfirmationBox* question = nullptr;
        ASSERT_TRUE(waitFor([&] { return (question = window.findChild<ConfirmationBox*>()) != nullptr; }));
        QTest::mouseClick(question->positiveButton(), Qt::LeftButton);
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        EXPECT_TRUE(waitForPredefinedFolders(window)) << E2eApp::folderTitles(window).join(u',').toStdString();
    });
    // The next start goes straight home.
    app.run([&](MainWindow& window) {
        EXPECT_EQ(E2eApp::page(window)->objectName(), QStringLiteral("homePage"));
        EXPECT_TRUE(waitForPredefinedFolders(window)) << E2eApp::folderTitles(window).join(u',').toStdString();
    });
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

        const auto create = [&](const QString& under, const QString& name) -> CreateItemDialog* {
            if (!E2eApp::pickFromFolderMenu(window, under, QStringLiteral("Создать папку"))) return nullptr;
            auto* dialog = E2eApp::waitForDialog<CreateItemDialog>(window);
            if (dialog == nullptr) return nullptr;
            dialog->nameInput()->clear();
            E2eApp::type(dialog->nameInput(), name);
            QTest::mouseClick(dialog->actionButton(), Qt::LeftButton);
            return dialog;
        };

        // Two sub-folders of the inbox.
        CreateItemDialog* first = create(QStringLiteral("Входящие"), QStringLiteral("Отчёты"));
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(E2eApp::openFolder(window, QStringLiteral("Входящие"))) << first->errorLine()->text().toStdString();
        ASSERT_NE(E2eApp::waitForFolder(window, QStringLiteral("Отчёты")), nullptr);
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
        QTest::mouseClick(twice->cancelButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return window.findChild<CreateItemDialog*>() == nullptr; }));

        // Rename.
        ASSERT_TRUE(
            E2eApp::pickFromFolderMenu(window, QStringLiteral("Отчёты"), QStringLiteral("Переименовать папку")));
        auto* rename = E2eApp::waitForDialog<RenameItemDialog>(window);
        ASSERT_NE(rename, nullptr);
        rename->nameInput()->selectAll();
        E2eApp::type(rename->nameInput(), QStringLiteral("Сводки"));
        QTest::mouseClick(rename->actionButton(), Qt::LeftButton);
        ASSERT_NE(E2eApp::waitForFolder(window, QStringLiteral("Сводки")), nullptr);
        EXPECT_EQ(E2eApp::folderEntry(window, QStringLiteral("Отчёты")), nullptr);

        // Move "Сводки" under "Планы".
        const int plans = *E2eApp::folderEntry(window, QStringLiteral("Планы"))->item().id;
        ASSERT_TRUE(E2eApp::pickFromFolderMenu(window, QStringLiteral("Сводки"), QStringLiteral("Переместить папку")));
        auto* move = E2eApp::waitForDialog<MoveSideBarItemDialog>(window);
        ASSERT_NE(move, nullptr);
        const int inbox = *E2eApp::folderEntry(window, QStringLiteral("Входящие"))->item().id;
        for (const int open : {0, inbox}) {
            if (move->tree()->row(plans) == nullptr && !move->tree()->isOpen(open)) move->tree()->toggle(open);
        }
        ASSERT_NE(move->tree()->row(plans), nullptr);
        QTest::mouseClick(move->tree()->row(plans), Qt::LeftButton);
        QTest::mouseClick(move->actionButton(), Qt::LeftButton);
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
        EXPECT_TRUE(waitForPredefinedFolders(window)) << E2eApp::folderTitles(window).join(u',').toStdString();
    });
}

quint32 folderOfType(corvane_api::MailFolderType type)
{
    for (const MailFolder& folder : corvaneApi().getMailFolders()) {
        if (folder.type() == type) return folder.id();
    }
    return 0;
}

bool waitForCount(corvane_api::MailFolderType type, quint32 count)
{
    return waitFor([&] { return corvaneApi().getLettersCount(folderOfType(type)) == count; });
}

// Answers a clearing question of the folder's menu with its positive button.
void clearThroughTheMenu(MainWindow& window, const QString& folder, const QString& question)
{
    ASSERT_TRUE(E2eApp::pickFromFolderMenu(window, folder, QStringLiteral("Очистить папку")));
    ConfirmationBox* box = E2eApp::waitForBox(question);
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->positiveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return E2eApp::box(question) == nullptr; }));
}

TEST(Journey, LettersOfAFolderAreMovedByDialogThenClearedToTrashAndFromTrashIntoAudit)
{
    E2eApp app;
    skipMigration(app);
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(waitForPredefinedFolders(window));
        ASSERT_TRUE(waitFor([] {
            ContactsApi::instance().load();
            return ContactsApi::instance().getContact(0x0B).name() == QStringLiteral("Beta");
        }));

        // A letter written and sent lands in "Отправленные".
        QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarNewLetter")), Qt::LeftButton);
        LetterNewDialog* editor = E2eApp::waitForDialog<LetterNewDialog>(window);
        ASSERT_NE(editor, nullptr);
        editor->contactsModel()->onReceiverAdded(corvane_api::RECEIVER_TO, ContactsApi::instance().getContact(0x0B));
        E2eApp::type(editor->subjectInput(), QStringLiteral("Smeta 2027"));
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
        ASSERT_TRUE(waitForCount(corvane_api::OUTBOX_FOLDER, 1)) << app.live().serviceLog();

        // A folder of one's own, and the whole of "Отправленные" moved into it by the dialog.
        ASSERT_TRUE(E2eApp::pickFromFolderMenu(window, QStringLiteral("Входящие"), QStringLiteral("Создать папку")));
        auto* create = E2eApp::waitForDialog<CreateItemDialog>(window);
        ASSERT_NE(create, nullptr);
        create->tree()->row(0)->click();
        E2eApp::type(create->nameInput(), QStringLiteral("Archive"));
        QTest::mouseClick(create->actionButton(), Qt::LeftButton);
        SidebarItemWidget* archive = E2eApp::waitForFolder(window, QStringLiteral("Archive"));
        ASSERT_NE(archive, nullptr);
        const int archiveId = *archive->item().id;

        ASSERT_TRUE(
            E2eApp::pickFromFolderMenu(window, QStringLiteral("Отправленные"), QStringLiteral("Переместить письма")));
        auto* move = E2eApp::waitForDialog<MoveItemDialog>(window);
        ASSERT_NE(move, nullptr);
        if (move->tree()->row(archiveId) == nullptr) move->tree()->toggle(0);
        ASSERT_NE(move->tree()->row(archiveId), nullptr);
        QTest::mouseClick(move->tree()->row(archiveId), Qt::LeftButton);
        QTest::mouseClick(move->actionButton(), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return corvaneApi().getLettersCount(archiveId) == 1; }));
        EXPECT_EQ(corvaneApi().getLettersCount(folderOfType(corvane_api::OUTBOX_FOLDER)), 0u);

        // Cleared: into "Удаленные"; "Удаленные" cleared: into "Аудит".
        clearThroughTheMenu(
            window, QStringLiteral("Archive"),
            SideBarItemHandler::clearQuestion(corvane_api::USER_DEFINED_FOLDER, QStringLiteral("Archive")));
        ASSERT_TRUE(waitForCount(corvane_api::TRASH_FOLDER, 1));
        EXPECT_EQ(corvaneApi().getLettersCount(archiveId), 0u);
        clearThroughTheMenu(window, QStringLiteral("Удаленные"),
                            SideBarItemHandler::clearQuestion(corvane_api::TRASH_FOLDER, QStringLiteral("Удаленные")));
        EXPECT_TRUE(waitForCount(corvane_api::TRASH_FOLDER, 0));
        EXPECT_TRUE(waitFor([] {
            const quint32 audit = folderOfType(corvane_api::AUDIT_FOLDER);
            quint32 total = corvaneApi().getLettersCount(audit);
            for (const MailFolder& folder : corvaneApi().getMailFolders()) {
                if (folder.type() == corvane_api::AUDIT_FOLDER && folder.id() != audit) {
                    total += corvaneApi().getLettersCount(folder.id());
                }
            }
            return total >= 1;
        }));
    });
}

// ---- Journey 2: writing to another node ----

// Envelopes waiting in a node's inbox on the network.
QStringList pendingFor(const cvtest::LiveService& live, const QString& node)
{
    QProcess tool;
    tool.start(QString::fromStdString((cvtest::LiveService::libDir() / "vpnsim").string()),
               {QStringLiteral("pending"), QString::fromStdString(live.vpnNetwork().string()), node});
    if (!tool.waitForFinished(30000)) return {};
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

// A receiver field: typed part of a name, the offered contact taken with Enter.
void chooseReceiver(LetterNewDialog* editor, corvane_api::ReceiverType type, const QString& part)
{
    const QString field = QStringLiteral("receiversInput%1").arg(int(type));
    if (editor->findChild<AutocompleteChipsInput*>(field) == nullptr) {
        auto* show = editor->findChild<QWidget*>(QStringLiteral("receiversShow%1").arg(int(type)));
        ASSERT_NE(show, nullptr);
        QTest::mouseClick(show, Qt::LeftButton, {}, QPoint(4, show->height() / 2));
    }
    AutocompleteChipsInput* input = nullptr;
    ASSERT_TRUE(waitFor([&] { return (input = editor->findChild<AutocompleteChipsInput*>(field)) != nullptr; }));
    // Keys go to the active window: the editor, as after a person's click into it.
    QApplication::setActiveWindow(editor);
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor));
    input->input()->setFocus();
    ASSERT_TRUE(waitFor([&] { return input->input()->hasFocus(); }));
    E2eApp::type(input->input(), part);
    ASSERT_TRUE(waitFor([&] { return input->completer()->popup()->isVisible(); }));
    QTest::keyClick(input->input(), Qt::Key_Return);
}

TEST(Journey, ALetterWrittenToAnotherNodeWithACopyAndAnAttachmentIsSent)
{
    E2eApp app;
    skipMigration(app);
    ASSERT_EQ(QProcess::execute(QString::fromStdString((cvtest::LiveService::libDir() / "vpnsim").string()),
                                {QStringLiteral("add"), QString::fromStdString(app.live().vpnNetwork().string()),
                                 QStringLiteral("0000000C=Gamma")}),
              0);
    const std::filesystem::path file = app.live().root() / "смета.txt";
    std::ofstream(file) << "attached contents";

    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(waitFor([] {
            ContactsApi::instance().load();
            return ContactsApi::instance().getContact(0x0C).name() == QStringLiteral("Gamma");
        }));
        QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarNewLetter")), Qt::LeftButton);
        LetterNewDialog* editor = E2eApp::waitForDialog<LetterNewDialog>(window);
        ASSERT_NE(editor, nullptr);

        chooseReceiver(editor, corvane_api::RECEIVER_TO, QStringLiteral("et"));
        chooseReceiver(editor, corvane_api::RECEIVER_COPY, QStringLiteral("amm"));
        ASSERT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_TO).size(), 1);
        EXPECT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_TO).first().id(), 0x0Bu);
        ASSERT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_COPY).size(), 1);
        EXPECT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_COPY).first().id(), 0x0Cu);
        E2eApp::type(editor->subjectInput(), QStringLiteral("Smeta"));
        E2eApp::type(editor->messageInput(), QStringLiteral("Tekst pisma"));

        // The attachment through the program's file chooser.
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewAttach")), Qt::LeftButton);
        QFileDialog* chooser = nullptr;
        ASSERT_TRUE(waitFor([&] {
            chooser = window.findChild<QFileDialog*>(QStringLiteral("fileChooser"));
            return chooser != nullptr && chooser->isVisible();
        }));
        chooser->setDirectory(QString::fromStdString(app.live().root().string()));
        chooser->selectFile(QString::fromStdString(file.string()));
        QMetaObject::invokeMethod(chooser, "accept");
        ASSERT_TRUE(waitFor([&] { return editor->model()->newAttachments().size() == 1; }));

        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
        ASSERT_TRUE(waitForCount(corvane_api::OUTBOX_FOLDER, 1)) << app.live().serviceLog();
        // The editor closed with the sending.
        EXPECT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));
    });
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
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(waitFor([] {
            ContactsApi::instance().load();
            return ContactsApi::instance().getContact(0x0B).name() == QStringLiteral("Beta");
        }));
        QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarNewLetter")), Qt::LeftButton);
        LetterNewDialog* editor = E2eApp::waitForDialog<LetterNewDialog>(window);
        ASSERT_NE(editor, nullptr);
        chooseReceiver(editor, corvane_api::RECEIVER_TO, QStringLiteral("Bet"));
        E2eApp::type(editor->subjectInput(), QStringLiteral("Privet"));
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
        ASSERT_TRUE(waitFor([] {
            const QList<Letter> sent = corvaneApi().getLetters(folderOfType(corvane_api::OUTBOX_FOLDER), 0, 30);
            return sent.size() == 1 && corvaneApi().getLetter(sent.first().id()).type() == corvane_api::LETTER_OUTGOING;
        }));
    });
    ASSERT_TRUE(app.live().stop());

    // Node B's program: the letter arrives at a receiving round and the inbox counts it unread.
    cvtest::SecondNode b(app.live());
    ASSERT_TRUE(corvaneApi().updateParameterValue(QStringLiteral("migration.skipped"), 1));
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(waitForPredefinedFolders(window));
        EXPECT_TRUE(waitFor([&] {
            SidebarItemWidget* inbox = E2eApp::folderEntry(window, QStringLiteral("Входящие"));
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

// ---- Journey 6: drafts ----

TEST(Journey, ADraftIsKeptOnCloseSavedAgainAsTheSameDraftAndSent)
{
    E2eApp app;
    skipMigration(app);
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        ASSERT_TRUE(waitFor([] {
            ContactsApi::instance().load();
            return ContactsApi::instance().getContact(0x0B).name() == QStringLiteral("Beta");
        }));
        QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarNewLetter")), Qt::LeftButton);
        LetterNewDialog* editor = E2eApp::waitForDialog<LetterNewDialog>(window);
        ASSERT_NE(editor, nullptr);
        chooseReceiver(editor, corvane_api::RECEIVER_TO, QStringLiteral("Bet"));
        E2eApp::type(editor->subjectInput(), QStringLiteral("Plan"));

        // Closed with changes: "Да" keeps one draft.
        QTest::mouseClick(editor->findChild<QWidget*>(QStringLiteral("windowClose")), Qt::LeftButton);
        ConfirmationBox* question = E2eApp::waitForBox(QStringLiteral("Сохранить изменения?"));
        ASSERT_NE(question, nullptr);
        QTest::mouseClick(question->positiveButton(), Qt::LeftButton);
        ASSERT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, 1));
        ASSERT_TRUE(waitFor([&] { return window.findChild<LetterNewDialog*>() == nullptr; }));
        const QList<Letter> drafts = corvaneApi().getLetters(folderOfType(corvane_api::DRAFTS_FOLDER), 0, 30);
        ASSERT_EQ(drafts.size(), 1);
        const quint32 id = drafts.first().id();

        // Reopened as the letters page opens a draft, edited and saved twice: still that one draft.
        auto* home = qobject_cast<HomePage*>(E2eApp::page(window));
        ASSERT_NE(home, nullptr);
        HomePageParts::letterEditorOpener()(
            HomeContext{home->pageModel(), window.shell()->changeWindowCallback(), &window},
            corvaneApi().getLetter(id));
        editor = E2eApp::waitForDialog<LetterNewDialog>(window);
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->subjectInput()->toPlainText(), QStringLiteral("Plan"));
        QApplication::setActiveWindow(editor);
        editor->subjectInput()->setFocus();
        editor->subjectInput()->moveCursor(QTextCursor::End);
        E2eApp::type(editor->subjectInput(), QStringLiteral(" B"));
        for (int save = 0; save < 2; ++save) {
            QTest::mouseClick(editor->findChild<QWidget*>(QStringLiteral("letterNewMenu")), Qt::LeftButton);
            ASSERT_TRUE(E2eApp::pickFromShownMenu(window, QStringLiteral("Сохранить черновик")));
            ASSERT_TRUE(waitFor([&] { return corvaneApi().getLetter(id).subject() == QStringLiteral("Plan B"); }));
        }
        EXPECT_EQ(corvaneApi().getLettersCount(folderOfType(corvane_api::DRAFTS_FOLDER)), 1u);

        // Sent: out of the drafts, into the sent folder.
        QTest::mouseClick(editor->findChild<QPushButton*>(QStringLiteral("letterNewSend")), Qt::LeftButton);
        EXPECT_TRUE(waitForCount(corvane_api::DRAFTS_FOLDER, 0));
        EXPECT_TRUE(waitForCount(corvane_api::OUTBOX_FOLDER, 1));
        // Handed to the VPN by the transport.
        EXPECT_TRUE(waitFor([&] { return corvaneApi().getLetter(id).type() == corvane_api::LETTER_OUTGOING; }))
            << corvaneApi().getLetter(id).type();
    });
}

// ---- Journey 10: encryption of the store ----

// The texts a widget shows, its own and its labels'.
QString shownText(QWidget* widget)
{
    QStringList texts;
    if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
    for (QLabel* label : widget->findChildren<QLabel*>()) texts << label->text();
    return texts.join(u' ');
}

// A new letter with a subject, closed and kept as a draft.
void writeDraft(MainWindow& window, const QString& subject)
{
    QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarNewLetter")), Qt::LeftButton);
    LetterNewDialog* editor = E2eApp::waitForDialog<LetterNewDialog>(window);
    ASSERT_NE(editor, nullptr);
    E2eApp::type(editor->subjectInput(), subject);
    QTest::mouseClick(editor->findChild<QWidget*>(QStringLiteral("windowClose")), Qt::LeftButton);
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
        start = window.findChild<QPushButton*>(button);
        return start != nullptr && start->isVisible() && start->isEnabled();
    }));
    QTest::mouseClick(start, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return E2eApp::page(window)->objectName() == statisticsPage; }, 120000))
        << E2eApp::page(window)->objectName().toStdString();
    QWidget* letters = E2eApp::page(window)->findChild<QWidget*>(QStringLiteral("statisticsLetters"));
    ASSERT_NE(letters, nullptr);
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
        const bool before = storage->isChecked();
        QTest::mouseClick(storage, Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return storage->isChecked() != before; }));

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
        EXPECT_EQ(encryptedDrafts(), 0);
        massRun(window, QStringLiteral("encryptAllButton"), QStringLiteral("encryptionStatisticsPage"),
                QStringLiteral("3 пис"));
        EXPECT_EQ(encryptedDrafts(), 3);

        QTest::mouseClick(window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarService")), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] {
            storage = window.findChild<IconButton*>(QStringLiteral("encryptionSwitch"));
            return storage != nullptr && storage->isVisible();
        }));
        EXPECT_EQ(storage->isChecked(), !before);
    });
}

// ---- Journey 11: migration from the old edition ----

// Mount tables in which the generated directories lie on a fixed disk; the
// service reads them when it starts.
void placeOnAFixedDisk(E2eApp& app)
{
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
    // The program's chooser: answered as a person would.
    QFileDialog* chooser = nullptr;
    ASSERT_TRUE(waitFor([&] {
        chooser = window.findChild<QFileDialog*>(QStringLiteral("fileChooser"));
        return chooser != nullptr && chooser->isVisible();
    }));
    chooser->setDirectory(directory);
    chooser->selectFile(directory);
    QMetaObject::invokeMethod(chooser, "accept");
    ASSERT_TRUE(waitFor([&] { return field->path() == directory; })) << field->path().toStdString();
    QPushButton* next = nullptr;
    ASSERT_TRUE(waitFor([&] {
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
    cv::test::GeneratorOptions options;
    options.directory = (app.live().root() / "old edition").string();
    options.letters = 120;
    options.seed = 27;
    const cv::test::ExpectedMigration expected = cv::test::GenerateOldStorage(options);
    ASSERT_GT(expected.totalLetters, 50u);
    ASSERT_TRUE(waitFor([] { return corvaneApi().getStatus() == corvane_api::TYPE_GOOD_; }));

    app.run([&](MainWindow& window) {
        chooseOldEdition(window, QString::fromStdString(options.directory));
        // Migration, then the mandatory encryption, then the statistics.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                QWidget* shown = E2eApp::page(window);
                return (shown != nullptr && shown->objectName() == QStringLiteral("hybridStatisticsPage")) ||
                       window.findChild<ConfirmationBox*>() != nullptr;
            },
            180000));
        ConfirmationBox* error = window.findChild<ConfirmationBox*>();
        ASSERT_EQ(error, nullptr) << error->messageLabel()->text().toStdString();
        auto* moved = window.findChild<QLabel*>(QStringLiteral("movedLetters"));
        ASSERT_NE(moved, nullptr);
        EXPECT_TRUE(moved->text().contains(QString::number(expected.totalLetters))) << moved->text().toStdString();
        auto* drafts = window.findChild<QLabel*>(QStringLiteral("movedDrafts"));
        ASSERT_NE(drafts, nullptr);
        EXPECT_TRUE(drafts->text().contains(QString::number(expected.drafts))) << drafts->text().toStdString();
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
    std::filesystem::create_directories(app.live().root() / "empty");

    app.run([&](MainWindow& window) {
        chooseOldEdition(window, QString::fromStdString((app.live().root() / "empty").string()));
        ConfirmationBox* error = nullptr;
        ASSERT_TRUE(waitFor([&] { return (error = window.findChild<ConfirmationBox*>()) != nullptr; }));
        EXPECT_TRUE(error->messageLabel()->text().startsWith(
            QStringLiteral("Перенос базы данных писем завершен с ошибкой код 3")))
            << error->messageLabel()->text().toStdString();
        EXPECT_EQ(error->positiveButton()->text(), QStringLiteral("Повторить перенос данных"));
        QTest::mouseClick(error->positiveButton(), Qt::LeftButton);
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("migrationDbSelectDirectory")));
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
        EXPECT_FALSE(bar->isVisible());

        ASSERT_TRUE(vpnsim(app.live(), QStringLiteral("vpn=off")));
        ASSERT_TRUE(waitFor([&] { return bar->isVisible(); }));
        EXPECT_EQ(bar->messageLabel()->text(), QStringLiteral("Telvor Client не запущен"));

        ASSERT_TRUE(vpnsim(app.live(), QStringLiteral("vpn=on")));
        EXPECT_TRUE(waitFor([&] { return !bar->isVisible(); }));

        ASSERT_TRUE(vpnsim(app.live(), QStringLiteral("keys=off")));
        ASSERT_TRUE(waitFor([&] { return corvaneApi().getStatus() == corvane_api::VPN_KEYS_ABSENT; }));
    });
    // The next start shows only the restriction.
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("restrictionsForRunPage")));
        auto* page = qobject_cast<RestrictionsForRunPage*>(E2eApp::page(window));
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(waitFor([&] { return page->dialog() != nullptr; }));
        EXPECT_EQ(page->dialog()->messageLabel()->text(),
                  QStringLiteral("Ключи Telvor не установлены. Обратитесь к администратору сети Telvor."));
        EXPECT_EQ(page->dialog()->positiveButton()->text(), QStringLiteral("Закрыть"));
        EXPECT_EQ(window.findChild<SidebarItemWidget*>(), nullptr);
    });
}

// ---- Journey 14: closing with an editor open ----

TEST(Journey, ClosingTheWindowAsksTheEditorFirstAndDismissingKeepsTheProgram)
{
    E2eApp app;
    skipMigration(app);
    bool ended = false;
    app.run([&](MainWindow& window) {
        ASSERT_TRUE(E2eApp::waitForPage(window, QStringLiteral("homePage")));
        auto* newLetter = window.findChild<SidebarItemWidget*>(QStringLiteral("sidebarNewLetter"));
        ASSERT_NE(newLetter, nullptr);
        QTest::mouseClick(newLetter, Qt::LeftButton);
        LetterNewDialog* editor = nullptr;
        ASSERT_TRUE(waitFor([&] {
            editor = window.findChild<LetterNewDialog*>();
            return editor != nullptr && editor->isVisible();
        }));
        E2eApp::type(editor->subjectInput(), QStringLiteral("Не сохранено"));

        window.close();
        ConfirmationBox* question = E2eApp::waitForBox(QStringLiteral("Сохранить изменения?"));
        ASSERT_NE(question, nullptr);
        // Dismissed: the program and the editor stay.
        question->reject();
        ASSERT_TRUE(waitFor([] { return E2eApp::box(QStringLiteral("Сохранить изменения?")) == nullptr; }));
        EXPECT_TRUE(window.isVisible());
        EXPECT_FALSE(window.isCloseAllowed());
        ASSERT_NE(window.findChild<LetterNewDialog*>(), nullptr);
        EXPECT_EQ(editor->subjectInput()->toPlainText(), QStringLiteral("Не сохранено"));

        // Closed again and answered "Нет": the program ends and keeps no draft.
        window.close();
        question = E2eApp::waitForBox(QStringLiteral("Сохранить изменения?"));
        ASSERT_NE(question, nullptr);
        ASSERT_NE(question->negativeButton(), nullptr);
        QTest::mouseClick(question->negativeButton(), Qt::LeftButton);
        ended = waitFor([&] { return window.isCloseAllowed(); });
    });
    EXPECT_TRUE(ended);
    const auto folders = corvaneApi().getMailFolders();
    for (const MailFolder& folder : folders) {
        if (folder.type() == corvane_api::DRAFTS_FOLDER) {
            EXPECT_EQ(corvaneApi().getLettersCount(folder.id()), 0u);
        }
    }
}

} // namespace
} // namespace cvgui
