// The editor and the reading pane against the real bridge, service and
// vpnsim: a draft saved, reopened and sent from node A reaches node B, whose
// pane shows it with its attachment.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QScrollArea>

#include <filesystem>
#include <fstream>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "api/state_infos.h"
#include "home/letter/letter_new_dialog.h"
#include "home/letter/letter_page.h"
#include "live_service.h"
#include "widgets/attachment_widget.h"
#include "widgets/input_controls.h"

namespace {

using namespace cvgui;
namespace fs = std::filesystem;

// Chooses the given file at once: the callback runs before chooseOpenFiles returns, so the
// attachment is there as soon as the click on the attach button is over.
class OneFileChooser : public FileChooser {
public:
    explicit OneFileChooser(QString path) : path_(std::move(path)) {}
    bool chooseDirectory(QWidget*, const QString&, std::function<void(const QString&)>) override { return false; }
    bool chooseSaveFile(QWidget*, const QString&, const QString&, std::function<void(const QString&)>) override
    {
        return false;
    }
    bool chooseOpenFiles(QWidget*, const QString&, std::function<void(const QStringList&)> done) override
    {
        done({path_});
        return true;
    }

private:
    QString path_;
};

// Lets a closed editor be deleted, so that the QPointer to it turns null. Deferred deletions need
// the explicit call, as processEvents() does not run them outside an event loop; the rounds catch
// what earlier ones posted.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Returns 0 when there is no folder of this type, which the wait on node B takes as not ready yet.
quint32 folderOfType(corvane_api::MailFolderType type)
{
    for (const MailFolder& folder : corvaneApi().getMailFolders()) {
        if (folder.type() == type) return folder.id();
    }
    return 0;
}

// A file that does not exist reads as an empty string, so polling a log before it is created
// simply goes on waiting.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One process plays both nodes in turn: A's service is stopped before the environment is switched
// to B. The steps depend on each other, hence the many fatal checks and waits with a time limit.
TEST(LetterLive, DraftSavedReopenedSentAndReadOnTheOtherNode)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    // The user declined the migration, so the transport runs.
    MigrationStateInfo().updateInitialMigrationState();
    ContactsApi::instance().load();
    // Loads the contacts on each try, since the name of node 0x0B may not be known yet when the
    // service has just started.
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            ContactsApi::instance().load();
            return ContactsApi::instance().getContact(0x0B).name() == QStringLiteral("Beta");
        },
        20000));
    // The Cyrillic name also checks that file names survive the whole way to the other node.
    const fs::path file = live.root() / "смета.txt";
    std::ofstream(file) << "attached contents";
    OneFileChooser chooser(QString::fromStdString(file.string()));
    QWidget main;
    main.resize(1000, 800);
    main.show();

    // A new letter saved as a draft takes the id the service gave it.
    QPointer<LetterNewDialog> editor = new LetterNewDialog(&main, std::nullopt, {}, &chooser);
    editor->showDialog();
    editor->contactsModel()->onReceiverAdded(corvane_api::RECEIVER_TO, ContactsApi::instance().getContact(0x0B));
    editor->subjectInput()->setPlainText(QStringLiteral("Живое письмо"));
    editor->messageInput()->setPlainText(QStringLiteral("Текст\tписьма"));
    editor->findChild<QPushButton*>(QStringLiteral("letterNewAttach"))->click();
    ASSERT_EQ(editor->model()->newAttachments().size(), 1);
    ASSERT_TRUE(editor->model()->onSaveDraft());
    // The id comes with a later event, not with the result of the save. Saving again before it is
    // there would send id 0 and make a second draft, so the test waits first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->model()->letter().id() != 0; }, 20000));
    const quint32 id = editor->model()->letter().id();
    editor->subjectInput()->setPlainText(QStringLiteral("Живое письмо, правка"));
    ASSERT_TRUE(editor->model()->onSaveDraft());
    // One draft after two saves: the second updated the first.
    EXPECT_EQ(corvaneApi().getLettersCount(folderOfType(corvane_api::DRAFTS_FOLDER)), 1u);
    // Nothing is unsaved at this point, so the editor closes without a question, as the null
    // pointer below confirms.
    editor->reject();
    settle();
    ASSERT_TRUE(editor.isNull());

    // Reopened whole, then sent.
    const Letter draft = corvaneApi().getLetter(id);
    ASSERT_EQ(draft.type(), corvane_api::LETTER_OUTGOING_DRAFT);
    editor = new LetterNewDialog(&main, draft, {}, &chooser);
    editor->showDialog();
    settle();
    EXPECT_EQ(editor->subjectInput()->toPlainText(), QStringLiteral("Живое письмо, правка"));
    // The tab typed in the first editor was turned into a blank before it was saved.
    EXPECT_EQ(editor->messageInput()->toPlainText(), QStringLiteral("Текст письма"));
    ASSERT_EQ(editor->model()->attachments().size(), 1);
    EXPECT_EQ(editor->model()->attachments().first().name(), QStringLiteral("смета.txt"));
    EXPECT_EQ(editor->contactsModel()->getReceivers(corvane_api::RECEIVER_TO).first().id(), 0x0Bu);
    editor->findChild<QPushButton*>(QStringLiteral("letterNewSend"))->click();
    settle();
    ASSERT_TRUE(editor.isNull());
    // The send is accepted before the letter is out. A's service may be stopped only once the type
    // has changed to outgoing, or B would have nothing to receive.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return corvaneApi().getLetter(id).type() == corvane_api::LETTER_OUTGOING; }, 30000))
        << live.serviceLog();
    ASSERT_TRUE(live.stop());

    // Node B on the same network, through the same bridge.
    const fs::path b = live.root() / "b";
    fs::create_directories(b / "data");
    fs::create_directories(b / "home");
    fs::create_directory(b / "run");
    // The runtime directory is for its owner alone, mode 0700, as XDG_RUNTIME_DIR requires.
    fs::permissions(b / "run", fs::perms::owner_all);
    // Copied into strings because the pointers from getenv may not survive the setenv calls that
    // follow. All three variables must be set at this point.
    const std::string saved[] = {getenv("XDG_DATA_HOME"), getenv("HOME"), getenv("XDG_RUNTIME_DIR")};
    ::setenv("XDG_DATA_HOME", (b / "data").c_str(), 1);
    ::setenv("HOME", (b / "home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (b / "run").c_str(), 1);
    ::setenv("CORVANE_VPN_NODE", "0000000B", 1);
    const fs::path bLog = b / "data" / "Orvikon" / "TelvorCorvane" / "corvane.log";

    // B has a data directory of its own, so the migration state set for A does not cover it.
    MigrationStateInfo().updateInitialMigrationState();
    std::optional<Letter> received;
    const bool arrived = QTest::qWaitFor(
        [&] {
            const quint32 inbox = folderOfType(corvane_api::INBOX_FOLDER);
            if (inbox == 0) return false;
            LettersFilter uncached;
            // Each poll has to ask the service afresh; a cached empty page would hide the letter
            // after it arrived.
            uncached.cacheResults = false;
            const QList<Letter> letters = corvaneApi().getLetters(inbox, 0, 30, uncached);
            if (letters.isEmpty()) return false;
            received = corvaneApi().getLetter(letters.first().id());
            // The letter counts as arrived once it lists its attachment. received can therefore be
            // filled although the wait failed, which is why arrived decides below.
            return received->attachmentIds().size() == 1;
        },
        40000);
    // A letter that did not arrive is not a fatal failure here: B's service still has to be
    // stopped and the environment restored, and the check at the end then prints the log.
    if (arrived) {
        // Loads B's own contacts, so that the sender can be shown by name.
        ContactsApi::instance().load();
        LetterPage page;
        page.resize(700, 600);
        page.show();
        page.showLetter(received, nullptr, {});
        QWidget* content = page.scrollArea()->widget();
        QStringList subjects;
        for (auto* t : content->findChildren<TextExt*>(QStringLiteral("letterSubject"))) subjects << t->fullText();
        // Comparing the whole list also checks that the pane shows a single subject.
        EXPECT_EQ(subjects, QStringList({"Живое письмо, правка"}));
        auto* message = content->findChild<TextExt*>(QStringLiteral("letterMessage"));
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->fullText(), QStringLiteral("Текст письма"));
        EXPECT_EQ(content->findChildren<AttachmentWidget*>().size(), 1);
        ASSERT_EQ(received->attachments().size(), 1);
        EXPECT_EQ(received->attachments().first().name(), QStringLiteral("смета.txt"));
        EXPECT_EQ(received->sender().name(), QStringLiteral("Alpha"));
    }
    corvaneApi().stopCore();
    // Waits for the service to log its end before the environment goes back to node A, so the two
    // nodes do not overlap.
    const bool ended =
        QTest::qWaitFor([&] { return readFile(bLog).find("CV API service has ended") != std::string::npos; }, 20000);
    ::setenv("XDG_DATA_HOME", saved[0].c_str(), 1);
    ::setenv("HOME", saved[1].c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", saved[2].c_str(), 1);
    ::setenv("CORVANE_VPN_NODE", "0000000A", 1);
    EXPECT_TRUE(arrived) << readFile(bLog);
    EXPECT_TRUE(ended);
}

} // namespace
