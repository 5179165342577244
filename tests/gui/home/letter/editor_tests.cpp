// The new-letter editor against the fake service: limits and counter, the
// send checks, drafts and their ids, attachments, closing and the
// application-close veto.
#include <gtest/gtest.h>

#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QMimeData>

#include "api/event_types.h"
#include "home/letter/letter_new_dialog.h"
#include "home/model/app_close_handler.h"
#include "letter_test_util.h"
#include "widgets/input_controls.h"
#include "theme/glyphs.h"
#include "widgets/popup_menu.h"

namespace {

using namespace cvgui;
using corvane_api::RECEIVER_TO;
using lettertest::box;

// Answers the editor's file choice when the test says so.
class FakeChooser : public FileChooser {
public:
    // False with the callback untouched: no chooser was opened, so no answer will follow.
    bool chooseDirectory(QWidget*, const QString&, std::function<void(const QString&)>) override { return false; }
    bool chooseSaveFile(QWidget*, const QString&, const QString&, std::function<void(const QString&)>) override
    {
        return false;
    }
    // Keeps the callback instead of calling it, so for the editor the chooser stays open until
    // answer() runs. That lets a test click the attach button again while a choice is pending.
    bool chooseOpenFiles(QWidget*, const QString& title, std::function<void(const QStringList&)> done) override
    {
        ++opened;
        lastTitle = title;
        pending = std::move(done);
        return true;
    }
    // Plays the user's choice. The callback is moved out and the member cleared before the call,
    // so a callback that opens the chooser again stores a fresh one that is not wiped afterwards.
    // Needs a pending choice: an empty std::function throws when called.
    void answer(const QStringList& paths)
    {
        auto done = std::move(pending);
        pending = nullptr;
        done(paths);
    }
    // Counts choosers opened, whether answered or not.
    int opened = 0;
    QString lastTitle;
    std::function<void(const QStringList&)> pending;
};

// Each test gets its own service, chooser and main window. The handlers keep what the editor sent
// in saved and sent, act as the letter store through stored, and fail on demand through saveOk and
// sendOk. Members are destroyed in reverse order, so the service outlives the window.
class LetterEditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        main.resize(1000, 800);
        main.show();
        auto& fake = service.fake;
        // The request is recorded before saveOk is looked at, so saved counts attempts, refused
        // ones included. The flag is read at each call, so a test can fail one save and let the
        // next one through.
        fake.on("SaveLetter", [this](const corvane_api::Letter& letter) {
            saved.push_back(letter);
            if (!saveOk) return false;
            store(letter, corvane_api::LETTER_OUTGOING_DRAFT);
            return true;
        });
        // Same order as for saving: a refused send still shows up in sent. An accepted letter with
        // id 0 goes through store() as well, so it gets an id and a NEW_LETTER event like a new
        // draft.
        fake.on("SendLetter", [this](const corvane_api::Letter& letter) {
            sent.push_back(letter);
            if (!sendOk) return false;
            store(letter, corvane_api::LETTER_OUTGOING_SENDING);
            return true;
        });
        // An unknown id is answered with an empty letter, whose id is 0, not with a failed call.
        fake.on("GetLetter", [this](const corvane_api::GetByIdRequest& r) {
            auto it = stored.find(r.id());
            return it == stored.end() ? corvane_api::Letter() : it->second;
        });
        // A path with "bad" anywhere in it plays the failure: the attachment comes back with id 0.
        // A good file takes the next id, 40 for the first one, and is entered in
        // service.attachments so that GetAttachment finds it later.
        fake.on("CreateAttachment", [this](const corvane_api::CreateAttachmentRequest& r) {
            corvane_api::Attachment a;
            if (QString::fromStdString(r.path()).contains(QStringLiteral("bad"))) return a;
            a.set_id(nextAttachment++);
            a.set_name(QFileInfo(QString::fromStdString(r.path())).fileName().toStdString());
            a.set_size(100);
            service.attachments[a.id()] = a;
            return a;
        });
        // The chooser is set for the class, not for one editor, while the object lives in this
        // fixture. TearDown has to take it out again before it is destroyed.
        LetterNewDialog::setFileChooserForTesting(&chooser);
    }

    // Closes what the test left open. Boxes go first, as they belong to questions the editors are
    // still waiting on; then each editor is dismissed through its own close action, and settle()
    // runs the deletions while the fake service can still answer them.
    void TearDown() override
    {
        for (auto* b : lettertest::boxes()) b->reject();
        // Editors that the test has already closed are null here and are skipped.
        for (auto& d : dialogs) {
            if (d) {
                d->contactsModel()->clearChanged();
                d->model()->onDismiss(d->model()->closeAction);
            }
        }
        lettertest::settle();
        LetterNewDialog::setFileChooserForTesting(nullptr);
    }

    // A stored letter gets the next id and is announced, as the service does.
    void store(corvane_api::Letter letter, corvane_api::LetterType type)
    {
        // Id 0 means not stored yet. The letter is a copy, so the id given here does not reach the
        // entry in saved or sent: a first save is recorded there with id 0.
        const bool created = letter.id() == 0;
        if (created) letter.set_id(nextLetter++);
        letter.set_type(type);
        stored[letter.id()] = letter;
        // An update of a known letter is not announced, so emitted grows by one per created letter
        // and not per save.
        if (created) {
            service.fake.emitEvent(event::NEW_LETTER, int(letter.id()));
            ++emitted;
        }
    }

    // Opens an editor and runs its posted events before the test touches it. The new editor
    // becomes dialogs.last(), which the tests use to see whether it was closed; the returned
    // pointer dangles after that, so use it only while the editor is open.
    LetterNewDialog* open(std::optional<Letter> letter = std::nullopt, QList<Attachment> forwarded = {})
    {
        auto* d = new LetterNewDialog(&main, std::move(letter), std::move(forwarded));
        d->showDialog();
        dialogs << d;
        lettertest::settle();
        return d;
    }

    // emitted is the total since the test began, not the number since the last wait. In the
    // two-editor test the first wait is for 2 deliveries and the second for 3.
    void deliverEvents() { ASSERT_TRUE(service.fake.waitForDeliveries(emitted)); }

    static void typeInto(QPlainTextEdit* edit, const QString& text)
    {
        QMimeData data;
        data.setText(text);
        edit->setFocus();
        edit->moveCursor(QTextCursor::End);
        // Through the paste path, which cuts and replaces like typing.
        QMetaObject::invokeMethod(
            edit, [edit, &data] { edit->insertPlainText(QString()); }, Qt::DirectConnection);
        static_cast<LimitedTextEdit*>(edit)->insertPlainText(static_cast<LimitedTextEdit*>(edit)->fitted(text));
    }

    // A draft as the service would return it. With id 0 the editor gets a filled letter that was
    // not stored before, so its first save or send creates one. The default receiver, 11, is in
    // the address book, which lets a send get past the receiver check.
    static Letter draft(quint32 id, std::initializer_list<quint32> attachments,
                        std::initializer_list<quint32> to = {11})
    {
        corvane_api::Letter m;
        m.set_id(id);
        m.set_type(corvane_api::LETTER_OUTGOING_DRAFT);
        m.set_subject("Черновик");
        m.set_creation_date_time(1700000000);
        for (quint32 a : attachments) m.add_attachment_ids(a);
        Letter letter(m);
        letter.setReceiverIds(RECEIVER_TO, QList<quint32>(to));
        return letter;
    }

    bool isOpen(LetterNewDialog* d)
    {
        lettertest::settle();
        return dialogs.last() == d ? !d->isHidden() : false;
    }

    lettertest::Service service;
    FakeChooser chooser;
    QWidget main;
    // An entry turns null when its dialog is deleted, so isNull() after settle() means closed for
    // good, not just hidden.
    QList<QPointer<LetterNewDialog>> dialogs;
    std::vector<corvane_api::Letter> saved;
    std::vector<corvane_api::Letter> sent;
    // The latest accepted version of each letter by id; refused saves and sends leave it alone.
    std::map<quint32, corvane_api::Letter> stored;
    bool saveOk = true;
    bool sendOk = true;
    // Letter ids start well away from the 7 and 9 that tests give their own drafts, so a draft
    // made by a save is not taken for one the test opened.
    quint32 nextLetter = 100;
    quint32 nextAttachment = 40;
    std::size_t emitted = 0;
};

// The counter appears once fewer than 10 characters are left: 99990 leaves 10 and hides it, 99991
// leaves 9 and shows it in the accent colour, and the full 100000 turns it to the error colour.
TEST_F(LetterEditorTest, MessageCounterAndInputLimits)
{
    LetterNewDialog* d = open();
    LimitedTextEdit* message = d->messageInput();
    ASSERT_EQ(message->maxLength(), 100000);
    const struct {
        int length;
        bool shown;
        QRgb colour;
    } cases[] = {{0, false, 0}, {99990, false, 0}, {99991, true, Colors::kAccent}, {100000, true, Colors::kError}};
    for (const auto& c : cases) {
        message->setPlainText(QString(c.length, QLatin1Char('x')));
        EXPECT_EQ(d->counter()->isVisible(), c.shown) << c.length;
        if (c.shown) {
            EXPECT_EQ(d->counter()->text(), QStringLiteral("%1/100000").arg(c.length));
            EXPECT_TRUE(d->counter()->styleSheet().contains(Theme::cssColor(c.colour))) << c.length;
        }
    }
    // Insertions are cut to what is left; a tab becomes a blank.
    message->setPlainText(QString(99995, QLatin1Char('x')));
    // setPlainText leaves the cursor at the start, so it is moved to the end first. The tab key
    // then adds a blank, making 99996 characters with 4 left, and of "ab\tcdefgh" the four
    // characters "ab c" fit. Hence the expected ending "x ab c".
    message->moveCursor(QTextCursor::End);
    QTest::keyClick(message, Qt::Key_Tab);
    QMimeData paste;
    paste.setText(QStringLiteral("ab\tcdefgh"));
    message->setFocus();
    QMetaObject::invokeMethod(message, "paste"); // no clipboard here: go through the mime path instead
    message->insertPlainText(message->fitted(paste.text()));
    EXPECT_EQ(message->length(), 100000);
    EXPECT_TRUE(message->toPlainText().endsWith(QStringLiteral("x ab c")));
    // At the limit typed letters are dropped and do not push out text that is already there.
    QTest::keyClicks(message, "zz");
    EXPECT_EQ(message->length(), 100000);
    EXPECT_EQ(d->model()->message().size(), 100000);
    // Input methods commit text by an event of their own, not by key presses or a paste, so the
    // limit is checked on that path too. With 99998 characters in place 2 are left, and of the
    // four committed letters the first two stay.
    message->setPlainText(QString(99998, QLatin1Char('x')));
    message->moveCursor(QTextCursor::End);
    QInputMethodEvent composed;
    composed.setCommitString(QStringLiteral("ввод"));
    QApplication::sendEvent(message, &composed);
    EXPECT_EQ(message->toPlainText().right(3), QStringLiteral("xвв"));

    // The subject: one line, at most 304 characters.
    LimitedTextEdit* subject = d->subjectInput();
    subject->setFocus();
    // The tab and each line break become one blank, with "\r\n" counting as a single break, which
    // gives "a b c d". The Return key adds the last blank instead of a new line. That makes 8
    // characters, so 296 of the 400 that follow fit below 304.
    subject->insertPlainText(subject->fitted(QStringLiteral("a\tb\r\nc\nd")));
    QTest::keyClick(subject, Qt::Key_Return);
    EXPECT_EQ(subject->toPlainText(), QStringLiteral("a b c d "));
    subject->insertPlainText(subject->fitted(QString(400, QLatin1Char('y'))));
    EXPECT_EQ(subject->length(), 304);
    EXPECT_EQ(d->model()->subject().size(), 304);
}

// A subject of blanks counts as a subject and is sent untrimmed, without a question. An empty one
// is asked about: No keeps the editor open with nothing sent, Yes sends the letter with the
// subject still empty.
TEST_F(LetterEditorTest, SendAsksAboutAnEmptySubjectButNotAboutBlanks)
{
    const struct {
        const char* subject;
        std::optional<bool> answer; // nullopt: no question expected
        bool sends;
    } cases[] = {{"   ", std::nullopt, true}, {"", false, false}, {"", true, true}};
    for (const auto& c : cases) {
        // sent grows over all the cases, so each case compares against its own starting size.
        const std::size_t before = sent.size();
        Letter letter = draft(0, {});
        letter.setSubject(QString::fromUtf8(c.subject));
        LetterNewDialog* d = open(letter);
        d->findChild<QPushButton*>(QStringLiteral("letterNewSend"))->click();
        // Looked up straight after the click, before settle(), so the question has to be on screen
        // by the time the click returns.
        ConfirmationBox* question = box(QStringLiteral("Отправить это письмо без темы?"));
        EXPECT_EQ(question != nullptr, c.answer.has_value()) << c.subject;
        if (question) (*c.answer ? question->positiveButton() : question->negativeButton())->click();
        lettertest::settle();
        EXPECT_EQ(sent.size() - before, c.sends ? 1u : 0u) << c.subject;
        if (c.sends) {
            EXPECT_EQ(sent.back().subject(), std::string(c.subject));
            EXPECT_EQ(sent.back().receivers_size(), 1);
        }
        // After No the editor is still there and has to be dismissed by hand. A sent letter must
        // have closed its editor by itself, which the last check confirms.
        if (!c.sends) d->model()->onDismiss(d->model()->closeAction);
        lettertest::settle();
        EXPECT_TRUE(dialogs.last().isNull()) << c.subject;
    }
}

// The limit is 2000000000 bytes, decimal gigabytes, and is itself allowed: 1999999999 + 1 reaches
// it and is sent, 1999999999 + 2 goes one over and is refused with a message.
TEST_F(LetterEditorTest, SizeLimitAndMissingReceivers)
{
    service.addAttachment(31, "a.bin", 1999999999u);
    service.addAttachment(32, "b.bin", 1u);
    service.addAttachment(33, "c.bin", 2u);
    const struct {
        QList<quint32> attachments;
        bool sends;
    } cases[] = {{{31, 32}, true}, {{31, 33}, false}};
    for (const auto& c : cases) {
        const std::size_t before = sent.size();
        Letter letter = draft(7, {});
        // The ids are added to the finished letter because draft() takes an initializer list,
        // which cannot be filled from the QList in the table.
        for (quint32 id : c.attachments) letter.shared()->add_attachment_ids(id);
        LetterNewDialog* d = open(letter);
        d->findChild<QPushButton*>(QStringLiteral("letterNewSend"))->click();
        lettertest::settle();
        EXPECT_EQ(sent.size() - before, c.sends ? 1u : 0u);
        ConfirmationBox* message =
            box(QStringLiteral("Общий размер письма со всеми вложениями не должен превышать 2 ГБ"));
        EXPECT_EQ(message != nullptr, !c.sends);
        if (message) {
            // A refused letter leaves its editor open behind the message. Both are closed here so
            // that the next part starts without them.
            message->positiveButton()->click();
            d->model()->onDismiss(d->model()->closeAction);
        }
        lettertest::settle();
    }
    // No receiver: the red line, nothing sent.
    LetterNewDialog* d = open();
    // With a subject filled in, the empty-subject question cannot be what holds the letter back;
    // the missing receiver is the reason left.
    d->subjectInput()->setPlainText(QStringLiteral("x"));
    d->findChild<QPushButton*>(QStringLiteral("letterNewSend"))->click();
    lettertest::settle();
    auto* error = d->findChild<QLabel*>(QStringLiteral("receiversError"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QStringLiteral("Укажите хотя бы одного получателя письма"));
    // The one letter is from the first size case. Neither the oversized letter nor this one
    // without receivers reached the service.
    EXPECT_EQ(sent.size(), 1u);
}

// NEW_LETTER events reach every open editor, so each has to recognise its own draft. Here the
// event for a foreign letter comes before the one for A's draft.
TEST_F(LetterEditorTest, TwoEditorsAndOneNewLetterEvent)
{
    LetterNewDialog* a = open();
    LetterNewDialog* b = open();
    a->subjectInput()->setPlainText(QStringLiteral("Первое"));
    b->subjectInput()->setPlainText(QStringLiteral("Второе"));
    // A draft made elsewhere while A waits for its own: not taken.
    store(draft(0, {}).proto(), corvane_api::LETTER_OUTGOING_DRAFT); // id 100
    ASSERT_TRUE(a->model()->onSaveDraft());                          // id 101
    // Events 100 and 101 are both delivered now. A has to pass over 100 and take 101, while B,
    // which has saved nothing, must take neither and keep id 0.
    deliverEvents();
    EXPECT_EQ(a->model()->letter().id(), 101u);
    EXPECT_EQ(b->model()->letter().id(), 0u);
    // A's second save updates its draft.
    a->subjectInput()->setPlainText(QStringLiteral("Первое, исправленное"));
    ASSERT_TRUE(a->model()->onSaveDraft());
    // The second save has to carry the id learned from the event. With id 0 the fake would create
    // letter 102 and A would have two drafts.
    EXPECT_EQ(saved.back().id(), 101u);
    ASSERT_TRUE(b->model()->onSaveDraft()); // id 102
    deliverEvents();
    EXPECT_EQ(b->model()->letter().id(), 102u);
    EXPECT_EQ(a->model()->letter().id(), 101u);
    // The foreign draft 100, A's 101 and B's 102; A's second save added none.
    EXPECT_EQ(stored.size(), 3u);
}

// Removing a stored attachment cannot be undone, so the editor only marks it and calls the service
// after the letter without it has been accepted. Until then the stored draft still refers to the
// file.
TEST_F(LetterEditorTest, AttachmentsGoOnlyAfterASuccessfulSave)
{
    service.addAttachment(31, "stored.txt", 10);
    LetterNewDialog* d = open(draft(7, {31}));
    // A file attached and a stored one removed.
    d->findChild<QPushButton*>(QStringLiteral("letterNewAttach"))->click();
    d->findChild<QPushButton*>(QStringLiteral("letterNewAttach"))->click(); // the chooser is open: only logged
    EXPECT_EQ(chooser.opened, 1);
    EXPECT_EQ(chooser.lastTitle, QStringLiteral("Выберите файлы"));
    // One good and one bad file in the same choice: the good one becomes attachment 40 and stays,
    // the bad one shows the error line.
    chooser.answer({QStringLiteral("/tmp/new.txt"), QStringLiteral("/tmp/bad.txt")});
    lettertest::settle();
    auto* attachError = d->findChild<QLabel*>(QStringLiteral("attachError"));
    ASSERT_NE(attachError, nullptr);
    EXPECT_TRUE(attachError->text().startsWith(QStringLiteral("Не удалось добавить файл вложения")));
    d->model()->onClearAttachment(31);
    EXPECT_TRUE(service.removed.empty());

    saveOk = false;
    // After a refused save everything must be as before it: nothing removed, the change still
    // pending and the new file still listed as new, so that the same save can be tried again.
    EXPECT_FALSE(d->model()->onSaveDraft());
    EXPECT_TRUE(service.removed.empty());
    EXPECT_TRUE(d->model()->anyChange());
    ASSERT_EQ(d->model()->newAttachments().size(), 1);

    saveOk = true;
    EXPECT_TRUE(d->model()->onSaveDraft());
    // Now 31 is removed and 40 is the draft's one attachment. It must also leave the new list,
    // because closing without saving removes the new attachments, and that would take a file the
    // stored draft uses.
    EXPECT_EQ(service.removed, std::vector<quint32>({31}));
    ASSERT_EQ(saved.back().attachment_ids_size(), 1);
    EXPECT_EQ(saved.back().attachment_ids(0), 40u);
    EXPECT_TRUE(d->model()->newAttachments().isEmpty());
    EXPECT_FALSE(d->model()->anyChange());
}

// Forwarding hands the editor copies of attachments that belong to no stored letter yet. They do
// not count as a change, so closing asks nothing, but the copies have to be removed or they would
// stay in the service without an owner.
TEST_F(LetterEditorTest, ForwardClosedAtOnceRemovesTheCopies)
{
    service.addAttachment(50, "copy.txt", 10);
    LetterNewDialog* d = open(draft(0, {}, {}), {corvaneApi().getAttachment(50)});
    EXPECT_FALSE(d->model()->anyChange());
    d->reject(); // Escape
    lettertest::settle();
    EXPECT_EQ(service.removed, std::vector<quint32>({50}));
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(dialogs.last().isNull());
}

// Each case edits the subject and adds a file, then closes. Dismissing the question keeps the
// editor, No closes it and removes the new file, Yes saves and keeps the file because the draft
// now owns it. A failed save keeps the editor and the file.
TEST_F(LetterEditorTest, CloseQuestionAnswers)
{
    enum class Answer { Yes, No, Dismissed, YesButSaveFails };
    const struct {
        Answer answer;
        bool closes;
        std::size_t saves;
        bool removesNew;
    } cases[] = {
        {Answer::Dismissed, false, 0, false},
        {Answer::No, true, 0, true},
        {Answer::Yes, true, 1, false},
        {Answer::YesButSaveFails, false, 1, false},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that the sizes below are this case's own. Editors left open by
        // earlier cases stay until TearDown; dialogs.last() is the one opened in this round.
        saved.clear();
        service.removed.clear();
        saveOk = c.answer != Answer::YesButSaveFails;
        LetterNewDialog* d = open();
        d->subjectInput()->setPlainText(QStringLiteral("Изменено"));
        d->findChild<QPushButton*>(QStringLiteral("letterNewAttach"))->click();
        chooser.answer({QStringLiteral("/tmp/a.txt")});
        lettertest::settle();
        d->reject();
        ConfirmationBox* question = box(QStringLiteral("Сохранить изменения?"));
        ASSERT_NE(question, nullptr);
        // Yes and YesButSaveFails press the same button and share the default branch; they differ
        // only in saveOk, set above.
        switch (c.answer) {
            case Answer::Dismissed: question->reject(); break;
            case Answer::No: question->negativeButton()->click(); break;
            default: question->positiveButton()->click();
        }
        lettertest::settle();
        EXPECT_EQ(dialogs.last().isNull(), c.closes) << int(c.answer);
        EXPECT_EQ(saved.size(), c.saves) << int(c.answer);
        EXPECT_EQ(!service.removed.empty(), c.removesNew) << int(c.answer);
        if (c.answer == Answer::YesButSaveFails) {
            ConfirmationBox* failed =
                box(QStringLiteral("Не удалось сохранить черновик. Обратитесь к администратору."));
            ASSERT_NE(failed, nullptr);
            failed->positiveButton()->click();
            lettertest::settle();
            // Confirming the failure message must not close the editor, or the unsaved text would
            // be lost.
            EXPECT_FALSE(dialogs.last().isNull());
            EXPECT_TRUE(d->model()->anyChange());
        }
    }
}

// An editor with unsaved changes can hold up the application's exit. A dismissed question cancels
// the exit; Yes saves, closes the editor and lets the exit go on.
TEST_F(LetterEditorTest, ApplicationCloseWaitsForTheEditor)
{
    int exits = 0;
    // Counts exits in place of the real exit action, which would otherwise run inside the test
    // process.
    AppCloseHandler::instance().setExitAction([&exits](bool) { ++exits; });
    LetterNewDialog* d = open();
    d->subjectInput()->setPlainText(QStringLiteral("Не сохранено"));
    AppCloseHandler::instance().close();
    lettertest::settle();
    ConfirmationBox* question = box(QStringLiteral("Сохранить изменения?"));
    ASSERT_NE(question, nullptr);
    question->reject();
    lettertest::settle();
    EXPECT_EQ(exits, 0);
    EXPECT_FALSE(dialogs.last().isNull());

    // The cancelled close leaves nothing behind: closing again asks again, and this time the
    // answer leads to one save and one exit.
    AppCloseHandler::instance().close();
    lettertest::settle();
    question = box(QStringLiteral("Сохранить изменения?"));
    ASSERT_NE(question, nullptr);
    question->positiveButton()->click();
    lettertest::settle();
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(dialogs.last().isNull());
    // The action refers to the local counter while the handler is a singleton that outlives the
    // test, so it is taken out before the counter goes.
    AppCloseHandler::instance().setExitAction({});
}

// Two things a stored draft must not lose on opening: text beyond the 100000 limit, which cuts
// insertions but not a loaded message, and receiver 0xCAFE, which is not in the address book and
// has no contact to show.
TEST_F(LetterEditorTest, StoredDraftOpensWholeAndKeepsUnknownReceivers)
{
    Letter letter = draft(9, {}, {11, 0xCAFE});
    letter.setMessage(QString(120000, QLatin1Char('m')));
    LetterNewDialog* d = open(letter);
    EXPECT_EQ(d->messageInput()->length(), 120000);
    EXPECT_EQ(d->model()->message().size(), 120000);
    // Toggling encryption alone is stored with the next save.
    d->model()->changeEncryptMode();
    d->subjectInput()->setPlainText(QStringLiteral("Новая тема"));
    ASSERT_TRUE(d->model()->onSaveDraft());
    const Letter saved_(saved.back());
    EXPECT_EQ(saved_.getReceiverIds(RECEIVER_TO), QList<quint32>({11, 0xCAFE}));
    EXPECT_TRUE(saved_.hasEncrypted());
    EXPECT_EQ(saved_.message().size(), 120000);
}

TEST_F(LetterEditorTest, MenuEntriesFollowTheEncryptionParameter)
{
    for (bool encryptAll : {false, true}) {
        // Set before the editor opens, so that it starts with this value of the parameter.
        service.encryptAll = encryptAll;
        LetterNewDialog* d = open(draft(0, {}));
        d->menuButton()->click();
        QMenu* menu = d->menuButton()->openMenu();
        ASSERT_NE(menu, nullptr);
        QStringList entries;
        // Each entry is flattened to text, state and tick, and a separator to a dash, so one
        // comparison covers order, wording and state together.
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) {
                entries << QStringLiteral("—");
                continue;
            }
            // The tick is drawn as a glyph kept in a property of the action, so it is read from
            // there and not from isChecked().
            const int glyph = action->property("glyph").toInt();
            entries << QStringLiteral("%1 %2%3").arg(action->text(),
                                                     action->isEnabled() ? QStringLiteral("on") : QStringLiteral("off"),
                                                     glyph == Glyph::kCheckBoxOn    ? QStringLiteral(" ticked")
                                                     : glyph == Glyph::kCheckBoxOff ? QStringLiteral(" clear")
                                                                                    : QString());
        }
        // The two notification entries are ticked and disabled in both rounds. The encryption
        // entry stays enabled, and its tick alone follows the parameter.
        EXPECT_EQ(entries, QStringList({"Сохранить черновик on", "—", "Уведомить о доставке off ticked",
                                        "Уведомить о прочтении off ticked",
                                        encryptAll ? "Сохранить письмо в зашифрованном виде on ticked"
                                                   : "Сохранить письмо в зашифрованном виде on clear"}));
        menu->close();
        // No edit at all: the flag is still stored as shown.
        ASSERT_TRUE(d->model()->onSaveDraft());
        EXPECT_EQ(Letter(saved.back()).hasEncrypted(), encryptAll);
        d->model()->onDismiss(d->model()->closeAction);
        lettertest::settle();
    }
}

// The draft's attachment and the expanded copy field bring their own controls on screen, so these
// are checked along with the rest of the editor.
TEST_F(LetterEditorTest, EveryControlHasANameAndARussianAccessibleName)
{
    service.addAttachment(31, "a.txt", 10);
    LetterNewDialog* d = open(draft(7, {31}, {11}));
    d->contactsModel()->setReceiversFieldExpanded(corvane_api::RECEIVER_COPY);
    lettertest::settle();
    // Ё and ё are listed apart because they lie outside the А-Я and а-я ranges. One Cyrillic
    // letter is enough for a name to pass.
    const QRegularExpression cyrillic(QStringLiteral("[А-Яа-яЁё]"));
    int checked = 0;
    for (QWidget* w : d->findChildren<QWidget*>()) {
        const bool actionable =
            qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w);
        // Visibility is asked relative to the dialog, so controls in collapsed parts are left out
        // whatever the state of the window itself.
        if (!actionable || !w->isVisibleTo(d)) continue;
        ++checked;
        EXPECT_FALSE(w->objectName().isEmpty())
            << w->metaObject()->className() << " " << w->accessibleName().toStdString();
        EXPECT_TRUE(w->accessibleName().contains(cyrillic))
            << w->metaObject()->className() << " " << w->objectName().toStdString();
    }
    // Keeps the test from passing when the loop finds few controls or none.
    EXPECT_GE(checked, 8);
}

// A refused send must leave the editor, its new attachment and the service's copy of the file in
// place, so that pressing Send again is enough once the service accepts.
TEST_F(LetterEditorTest, FailedSendKeepsTheEditorWithEverythingInIt)
{
    sendOk = false;
    LetterNewDialog* d = open(draft(0, {}));
    d->findChild<QPushButton*>(QStringLiteral("letterNewAttach"))->click();
    chooser.answer({QStringLiteral("/tmp/a.txt")});
    lettertest::settle();
    d->findChild<QPushButton*>(QStringLiteral("letterNewSend"))->click();
    ConfirmationBox* failed = box(QStringLiteral("Не удалось отправить письмо. Обратитесь к администратору."));
    ASSERT_NE(failed, nullptr);
    failed->positiveButton()->click();
    lettertest::settle();
    EXPECT_FALSE(dialogs.last().isNull());
    EXPECT_TRUE(service.removed.empty());
    EXPECT_EQ(d->model()->newAttachments().size(), 1);

    sendOk = true;
    d->findChild<QPushButton*>(QStringLiteral("letterNewSend"))->click();
    lettertest::settle();
    EXPECT_TRUE(dialogs.last().isNull());
    EXPECT_TRUE(service.removed.empty()); // the attachment went with the letter
    // One attachment and not two: the failed attempt did not add the file a second time.
    ASSERT_EQ(sent.back().attachment_ids_size(), 1);
}

} // namespace
