// The operations on a shown letter against a fake store: saving attachments
// with hostile names, one chooser at a time, delete and its question, moves,
// sending a stored draft, encryption.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>

#include "home/letter_actions/file_names.h"
#include "home/letter_actions/letter_actions.h"
#include "mail_fake.h"
#include "widgets/dialog_window.h"

namespace {

using namespace cvgui;
using cvtest::boxTexts;
using cvtest::closeBoxes;

// The report is this text followed by the names, one per line. This wording serves a single name
// and the next one serves several.
const QString kSingularTooLong = QStringLiteral(
    "Невозможно создать файл, так как превышен лимит операционной системы по количеству символов в имени файла. "
    "Сохраните файл отдельно, сократив при этом его имя.");
const QString kPluralTooLong = QStringLiteral(
    "Невозможно создать файлы, так как превышен лимит операционной системы по количеству символов в именах файлов. "
    "Сохраните каждый из перечисленных файлов по отдельности, сократив при этом его имя.");
// Reports an export that the service refused, which is separate from the report on long names; one
// save can produce both.
const QString kExportFailed =
    QStringLiteral("Не удалось сохранить файл вложения. Проверьте наличие свободного места на диске и права доступа");

// `main` is declared last and so destroyed first, together with the windows opened over it, while
// the chooser, the state and the fake are still alive.
class LetterActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cvtest::installMail(fake, state);
        LetterActions::resetFolderCacheForTesting();
        // With no default dialog, a move works only if the test puts its own moveDialog into the
        // context. The last part of the move test depends on this.
        LetterActions::setDefaultMoveDialog({});
        main.resize(800, 600);
        main.show();
    }
    void TearDown() override
    {
        closeBoxes();
        cvtest::settle();
    }

    // Points at fixture members, which outlive the actions built in a test. moveDialog stays
    // unset, and the move test fills it in on its own copy.
    LetterActionsContext context()
    {
        LetterActionsContext c;
        c.mainWindow = &main;
        c.fileChooser = &chooser;
        return c;
    }
    // The letter is handed straight to the operations and is not put into state.letters. Its id is
    // 42 and its folder id 7 whatever the folder type, so the type alone decides how a delete
    // behaves.
    Letter letterIn(quint32 folderType, const std::string& subject = "Отчет")
    {
        corvane_api::Letter proto;
        proto.set_id(42);
        proto.set_subject(subject);
        proto.set_mail_folder_id(7);
        proto.set_mail_folder_type(folderType);
        return Letter(proto);
    }
    // Ids count up from 1 in the order of the names, which is where expected names such as
    // "attachment_2" come from. A second call in the same test would start at 1 again and
    // overwrite the first set.
    QList<Attachment> addAttachments(const std::vector<std::string>& names)
    {
        QList<Attachment> list;
        quint32 id = 1;
        for (const std::string& name : names) {
            state.attachments[id] = cvtest::attachment(id, name);
            list.append(Attachment(state.attachments[id]));
            ++id;
        }
        return list;
    }

    cvtest::FakeService fake;
    cvtest::MailState state;
    cvtest::RecordingChooser chooser;
    QWidget main;
};

TEST(FileNamesTest, NamesFromOtherNodesBecomeOneFileName)
{
    // 296 letters plus the four of ".txt" make 300 bytes, too long for a file name.
    const std::string longName = std::string(296, 'x') + ".txt";
    // Both kinds of slash separate folders and the last part is kept, so "C:\\Temp/..\\смета.xlsx"
    // gives "смета.xlsx". If that part is empty, "." or "..", the name is built from the
    // attachment id. Each line break or zero byte becomes one underscore. The zero byte case
    // passes its length, 8, because the string would otherwise end after "nul".
    struct Case {
        QString name;
        QString cleaned;
        // Cleaning does not shorten a name. A long one comes back whole and is only reported as
        // too long, so the caller has to check it separately.
        bool tooLong;
    } cases[] = {
        {QStringLiteral("../x"), QStringLiteral("x"), false},
        {QStringLiteral(".."), QStringLiteral("attachment_9"), false},
        {QString(), QStringLiteral("attachment_9"), false},
        {QStringLiteral("."), QStringLiteral("attachment_9"), false},
        {QStringLiteral("dir/.."), QStringLiteral("attachment_9"), false},
        {QStringLiteral("a\\b.txt"), QStringLiteral("b.txt"), false},
        {QStringLiteral("C:\\Temp/..\\смета.xlsx"), QStringLiteral("смета.xlsx"), false},
        {QStringLiteral("line\nbreak\r.txt"), QStringLiteral("line_break_.txt"), false},
        {QString::fromUtf8("nul\0byte", 8), QStringLiteral("nul_byte"), false},
        {QStringLiteral("/etc/passwd"), QStringLiteral("passwd"), false},
        {QString::fromStdString(longName), QString::fromStdString(longName), true},
        // 128 two-byte letters are 256 bytes: too long; 127 pass.
        {QString(128, QChar(0x0416)), QString(128, QChar(0x0416)), true},
        {QString(127, QChar(0x0416)), QString(127, QChar(0x0416)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // The id, 9 here, appears in the result only when nothing usable is left of the name.
        const QString cleaned = cleanAttachmentName(c.name, 9);
        EXPECT_EQ(cleaned, c.cleaned);
        EXPECT_EQ(isFileNameTooLong(cleaned), c.tooLong);
        if (!c.tooLong) {
            EXPECT_EQ(pathInsideFolder(QStringLiteral("/srv/out"), cleaned), "/srv/out/" + cleaned);
        }
    }
    // The path check refuses these names by itself, so a name that skipped the cleaning still
    // cannot leave the folder.
    EXPECT_EQ(pathInsideFolder(QStringLiteral("/srv/out"), QStringLiteral("..")), std::nullopt);
    EXPECT_EQ(pathInsideFolder(QStringLiteral("/srv/out"), QStringLiteral("a/b")), std::nullopt);
    // The folders are dropped, the tab becomes a space and the line break an underscore, so
    // "Вх-1\t2\n" ends as "Вх-1 2_".
    EXPECT_EQ(letterPdfFileName(QStringLiteral("../../Вх-1\t2\n"), 5), QStringLiteral("letter_Вх-1 2_.pdf"));
    EXPECT_EQ(letterPdfFileName(QString(), 5), QStringLiteral("letter_.pdf"));
    // A registration number that makes the name too long is replaced by the letter id, 5. An empty
    // number is not: the line above expects "letter_.pdf" without the id.
    EXPECT_EQ(letterPdfFileName(QString(300, QLatin1Char('r')), 5), QStringLiteral("letter_5.pdf"));
}

TEST_F(LetterActionsTest, SavingAllAttachmentsKeepsEveryFileInsideTheChosenFolder)
{
    const std::string longName = std::string(296, 'y') + ".txt";
    // Eight names go in and seven files come out, as the long one is reported instead of written.
    const auto attachments = addAttachments({"../x", "..", "", ".", "a\\b.txt", "line\nbreak.txt", longName, "ok.txt"});
    LetterActions actions(letterIn(corvane_api::INBOX_FOLDER), nullptr, context());
    actions.downloadAttachments(attachments);
    // One folder is asked for the whole list, not one per file, and the exports start from its
    // answer.
    ASSERT_EQ(chooser.requests.size(), 1u);
    EXPECT_TRUE(chooser.requests[0].directory);
    EXPECT_EQ(chooser.requests[0].title, QStringLiteral("Выберите папку"));

    QTemporaryDir target;
    chooser.answer(target.path());
    std::vector<std::string> written;
    for (const auto& [id, path] : state.exports) {
        // Compares the folder part of each written path, so a name that climbed out with ".." or
        // made a subfolder would fail here.
        EXPECT_EQ(QFileInfo(QString::fromStdString(path)).absolutePath(), target.path()) << path;
        written.push_back(QFileInfo(QString::fromStdString(path)).fileName().toStdString());
    }
    // The second to fourth names had nothing usable and took their ids, 2 to 4. The long name,
    // seventh in the list, is skipped without stopping "ok.txt" after it.
    EXPECT_EQ(written, (std::vector<std::string>{"x", "attachment_2", "attachment_3", "attachment_4", "b.txt",
                                                 "line_break.txt", "ok.txt"}));
    ASSERT_TRUE(cvtest::waitForBoxes(1));
    EXPECT_EQ(boxTexts(), (std::vector<QString>{kSingularTooLong + "\n" + QString::fromStdString(longName)}));
    // The answer ends the chooser state even though one of the files was refused.
    EXPECT_FALSE(actions.isFilePickerOpened());
}

TEST_F(LetterActionsTest, TwoLongNamesAndAFailedExportGiveBothReports)
{
    // 130 two-byte letters are 260 bytes and the name below is 300, so both are too long although
    // the first has far fewer characters.
    const QString a = QString(130, QChar(0x0416));
    const QString b = QString(300, QLatin1Char('b'));
    const auto attachments = addAttachments({a.toStdString(), "fine.txt", b.toStdString()});
    // Id 2 is "fine.txt", the one name short enough to be exported, so its failure comes from the
    // service and not from the name check.
    state.failingExports.insert(2);
    LetterActions actions(letterIn(corvane_api::INBOX_FOLDER), nullptr, context());
    actions.downloadAttachments(attachments);
    QTemporaryDir target;
    chooser.answer(target.path());
    ASSERT_TRUE(cvtest::waitForBoxes(2));
    // The order matters in this comparison: the failed export comes first, then a single box
    // listing both long names in the order of the attachments.
    EXPECT_EQ(boxTexts(), (std::vector<QString>{kExportFailed, kPluralTooLong + "\n" + a + "\n" + b}));
}

TEST_F(LetterActionsTest, OneChooserAtATimePerActionsObject)
{
    const auto attachments = addAttachments({"one.txt", "two.txt"});
    LetterActions actions(letterIn(corvane_api::INBOX_FOLDER), nullptr, context());
    actions.downloadAttachments(attachments);
    // The first chooser has not been answered yet, so this call and the next are dropped. They are
    // not queued either: no second request appears after the cancel.
    actions.downloadAttachment(attachments[0]);
    actions.downloadAttachments(attachments);
    EXPECT_EQ(chooser.requests.size(), 1u);
    EXPECT_TRUE(actions.isFilePickerOpened());

    // An empty path stands for cancel. It writes nothing and shows nothing, but it must release
    // the chooser, or the next download would be ignored.
    chooser.answer(QString()); // cancelled
    EXPECT_FALSE(actions.isFilePickerOpened());
    EXPECT_TRUE(state.exports.empty());
    EXPECT_TRUE(boxTexts().empty());

    actions.downloadAttachment(attachments[1]);
    ASSERT_EQ(chooser.requests.size(), 2u);
    // A single attachment asks for a file and suggests its name, while the list asks for a
    // directory. The title is the same for both.
    EXPECT_FALSE(chooser.requests[1].directory);
    EXPECT_EQ(chooser.requests[1].title, QStringLiteral("Выберите папку"));
    EXPECT_EQ(chooser.requests[1].suggestedName, QStringLiteral("two.txt"));
}

TEST_F(LetterActionsTest, SavingOneAttachmentWritesTheChosenPathButChecksTheStoredName)
{
    const auto attachments = addAttachments({"../../.bashrc", std::string(300, 'z')});
    LetterActions actions(letterIn(corvane_api::INBOX_FOLDER), nullptr, context());
    actions.downloadAttachment(attachments[0]);
    // Only the folders are removed from the suggestion; the leading dot belongs to the name and
    // stays.
    EXPECT_EQ(chooser.requests.back().suggestedName, QStringLiteral(".bashrc"));
    chooser.answer(QStringLiteral("/home/u/chosen.txt"));
    ASSERT_EQ(state.exports.size(), 1u);
    // The path is used exactly as chosen, and the attachment's own name is not appended to it.
    EXPECT_EQ(state.exports[0], std::make_pair(1u, std::string("/home/u/chosen.txt")));

    actions.downloadAttachment(attachments[1]);
    // The length check looks at the stored name of 300 letters, so the export is refused although
    // "short.txt" would fit. The count of exports stays at one.
    chooser.answer(QStringLiteral("/home/u/short.txt"));
    EXPECT_EQ(state.exports.size(), 1u);
    ASSERT_TRUE(cvtest::waitForBoxes(1));
    EXPECT_EQ(boxTexts(), (std::vector<QString>{kSingularTooLong + "\n" + QString(300, QLatin1Char('z'))}));
}

TEST_F(LetterActionsTest, DeleteAsksOnlyForALetterInTheTrash)
{
    struct Case {
        corvane_api::MailFolderType folderType;
        bool asks;
        // Where the letter must end up: the Trash from an ordinary folder, the audit folder from
        // the Trash itself.
        quint32 target;
    } cases[] = {{corvane_api::INBOX_FOLDER, false, cvtest::kTrash},
                 {corvane_api::OUTBOX_FOLDER, false, cvtest::kTrash},
                 {corvane_api::USER_DEFINED_FOLDER, false, cvtest::kTrash},
                 {corvane_api::TRASH_FOLDER, true, cvtest::kAudit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.folderType));
        state.moves.clear();
        // The actions object is a temporary and is gone when this statement ends, while the
        // question stays open. The operation must therefore carry what it needs and not refer back
        // to the object.
        LetterActions(letterIn(c.folderType), nullptr, context()).onRemove();
        if (!c.asks) {
            cvtest::settle();
            EXPECT_TRUE(boxTexts().empty());
            EXPECT_EQ(state.moves, (std::vector<std::pair<quint32, quint32>>{{42, c.target}}));
            continue;
        }
        ASSERT_TRUE(cvtest::waitForBoxes(1));
        auto* box = cvtest::visibleBoxes().front();
        EXPECT_EQ(box->positiveButton()->text(), QStringLiteral("Удалить"));
        EXPECT_EQ(box->negativeButton()->text(), QStringLiteral("Отмена"));
        // Cancel comes first to show that the letter stays put. The question is then raised again
        // by a new actions object and confirmed.
        cvtest::press(box->negativeButton());
        cvtest::settle();
        EXPECT_TRUE(state.moves.empty());

        LetterActions(letterIn(c.folderType), nullptr, context()).onRemove();
        ASSERT_TRUE(cvtest::waitForBoxes(1));
        cvtest::press(cvtest::visibleBoxes().front()->positiveButton());
        cvtest::settle();
        EXPECT_EQ(state.moves, (std::vector<std::pair<quint32, quint32>>{{42, c.target}}));
    }
    // The folders were looked up once.
    EXPECT_EQ(fake.count("GetMailFolders"), 1u);
}

TEST_F(LetterActionsTest, AFailedDeleteIsShown)
{
    // Here the service answers with a refusal code, which has its own text. Further down the call
    // itself fails, and the general text is shown instead.
    state.moveAnswer = corvane_api::RESTRICT_TO_MOVE_SENDING_LETTER;
    LetterActions(letterIn(corvane_api::OUTBOX_FOLDER), nullptr, context()).onRemove();
    ASSERT_TRUE(cvtest::waitForBoxes(1));
    EXPECT_EQ(boxTexts(), (std::vector<QString>{
                              QStringLiteral("Невозможно переместить письмо, находящееся в процессе отправки.")}));
    // boxTexts() lists the open boxes, so the first message has to go before the second is
    // compared.
    closeBoxes();

    fake.fail("MoveLetterToMailFolderAndHandleResponse");
    LetterActions(letterIn(corvane_api::INBOX_FOLDER), nullptr, context()).onRemove();
    ASSERT_TRUE(cvtest::waitForBoxes(1));
    EXPECT_EQ(boxTexts(),
              (std::vector<QString>{QStringLiteral("Ошибка сохранения письма. Обратитесь к администратору.")}));
}

TEST_F(LetterActionsTest, MoveHandsTheLettersToTheFolderDialogAndShowsItsMessage)
{
    std::vector<MoveLettersRequest> requests;
    LetterActionsContext c = context();
    // `requests` is captured by reference and `done` is called at once, before onMove() returns,
    // so the requests can be checked without waiting.
    c.moveDialog = [&](QWidget* where, const MoveLettersRequest& request, std::function<void(const QString&)> done) {
        EXPECT_EQ(where, &main);
        requests.push_back(request);
        // An empty string means that the move succeeded and no box is shown. The first request
        // gets that answer and later ones get a refusal text, which must reach the user unchanged.
        done(requests.size() == 1 ? QString() : QStringLiteral("Перемещение в выбранную папку запрещено."));
    };
    auto handlers = std::make_shared<ItemHandlers>();
    LetterActions(letterIn(corvane_api::INBOX_FOLDER, "Отчет\tза май"), handlers, c).onMove();
    cvtest::settle();
    EXPECT_TRUE(boxTexts().empty());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].letterIds, QList<int>{42});
    EXPECT_EQ(requests[0].folderType, corvane_api::INBOX_FOLDER);
    // The tab in the subject arrives as a space, so the name fits on one line of the dialog.
    EXPECT_EQ(requests[0].subjectName, QStringLiteral("Отчет за май"));
    EXPECT_TRUE(requests[0].isMoveSingleItem);
    EXPECT_EQ(requests[0].itemHandlers, handlers);

    corvane_api::Letter second;
    second.set_id(43);
    second.set_mail_folder_type(corvane_api::DRAFTS_FOLDER);
    LettersActions({Letter(second), letterIn(corvane_api::INBOX_FOLDER)}, handlers, c).onMove();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].letterIds, (QList<int>{43, 42}));
    // The two letters lie in different folders, and the type is taken from the first of them. The
    // ids also keep the order of the list, 43 before 42.
    EXPECT_EQ(requests[1].folderType, corvane_api::DRAFTS_FOLDER);
    EXPECT_FALSE(requests[1].isMoveSingleItem);
    ASSERT_TRUE(cvtest::waitForBoxes(1));
    EXPECT_EQ(boxTexts(), (std::vector<QString>{QStringLiteral("Перемещение в выбранную папку запрещено.")}));
    closeBoxes();

    // Without the folder dialogs the move cannot be made, and says so.
    LetterActions(letterIn(corvane_api::INBOX_FOLDER), handlers, context()).onMove();
    ASSERT_TRUE(cvtest::waitForBoxes(1));
    EXPECT_EQ(boxTexts(),
              (std::vector<QString>{QStringLiteral("Ошибка сохранения письма. Обратитесь к администратору.")}));
}

TEST_F(LetterActionsTest, SendingAStoredDraftChecksSizeReceiversAndSubject)
{
    const QString tooBig = QStringLiteral("Общий размер письма со всеми вложениями не должен превышать 2 ГБ");
    const QString unavailable =
        QStringLiteral("Отправка письма некоторым получателям невозможна, отредактируйте список получателей");
    const QString failed = QStringLiteral("Не удалось отправить письмо. Обратитесь к администратору.");
    // `sent` says that SendLetter was called, not that it succeeded: in the last case the service
    // is called, refuses, and the failure is shown. The first two cases fix the limit at
    // 2,000,000,000 bytes, which still passes, while one byte more is refused before any call. An
    // empty receiver list does not stop the sending, but one unknown receiver does.
    struct Case {
        const char* what;
        std::string subject;
        std::vector<quint32> sizes;
        std::vector<quint32> receivers;
        bool sendAnswer;
        bool asks;
        QString shown;
        bool sent;
    } cases[] = {
        {"exactly 2 GB", "Тема", {1'000'000'000, 1'000'000'000}, {0x0B}, true, false, {}, true},
        {"one byte more", "Тема", {1'000'000'000, 1'000'000'001}, {0x0B}, true, false, tooBig, false},
        {"unknown receiver", "Тема", {}, {0x0B, 0x0D}, true, false, unavailable, false},
        {"no receivers", "Тема", {}, {}, true, false, {}, true},
        {"tabs are a subject", "\t\t", {}, {0x0B}, true, false, {}, true},
        {"empty subject asks", "", {}, {0x0B}, true, true, {}, true},
        {"service refuses", "Тема", {}, {0x0C}, false, false, failed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls are counted per case, so those of the previous one are forgotten here.
        fake.clearCalls();
        state.sendAnswer = c.sendAnswer;
        corvane_api::Letter proto;
        proto.set_id(42);
        proto.set_type(corvane_api::LETTER_OUTGOING_DRAFT);
        proto.set_subject(c.subject);
        quint32 id = 100;
        for (quint32 size : c.sizes) {
            // The letter carries attachment ids only, so the sizes must be read from the store.
            // Both entries have to use the same id, which is why it is raised only after the
            // second use.
            state.attachments[id] = cvtest::attachment(id, "a", size);
            proto.add_attachment_ids(id++);
        }
        for (quint32 receiver : c.receivers) {
            auto* r = proto.add_receivers();
            r->set_id(receiver);
            // The receivers are copies, so the unknown receiver case shows that the check covers
            // them too.
            r->set_type(corvane_api::RECEIVER_COPY);
        }
        LetterActions(Letter(proto), nullptr, context()).onSend();
        if (c.asks) {
            ASSERT_TRUE(cvtest::waitForBoxes(1));
            auto* box = cvtest::visibleBoxes().front();
            EXPECT_EQ(box->messageLabel()->text(), QStringLiteral("Отправить это письмо без темы?"));
            // Nothing may be sent while the question is open, and nothing after a no either. The
            // letter is then sent by a second run that is confirmed.
            EXPECT_EQ(fake.count("SendLetter"), 0u);
            cvtest::press(box->negativeButton());
            cvtest::settle();
            EXPECT_EQ(fake.count("SendLetter"), 0u);
            LetterActions(Letter(proto), nullptr, context()).onSend();
            ASSERT_TRUE(cvtest::waitForBoxes(1));
            cvtest::press(cvtest::visibleBoxes().front()->positiveButton());
        }
        cvtest::settle();
        // In the case with a question two runs were made and one was declined, so exactly one call
        // is expected there too.
        EXPECT_EQ(fake.count("SendLetter"), c.sent ? 1u : 0u);
        if (c.shown.isEmpty()) {
            EXPECT_TRUE(boxTexts().empty());
        } else {
            EXPECT_EQ(boxTexts(), std::vector<QString>{c.shown});
        }
        // A box left open would show up in the texts of the next case.
        closeBoxes();
    }
}

TEST_F(LetterActionsTest, EncryptionFailuresAndMarkingReachTheUserAndTheService)
{
    LetterActions actions(letterIn(corvane_api::INBOX_FOLDER), nullptr, context());
    actions.onEncryption();
    actions.onDecryption();
    cvtest::settle();
    // Success is silent for both operations; only the requests show that they ran.
    EXPECT_TRUE(boxTexts().empty());
    EXPECT_EQ(fake.lastRequest<corvane_api::EncryptLetterRequest>("EncryptLetter").letter_id(), 42u);
    EXPECT_EQ(fake.lastRequest<corvane_api::DecryptLetterRequest>("DecryptLetter").letter_id(), 42u);

    // This one switch makes the fake refuse decryption as well, so two boxes are expected, in the
    // order of the calls.
    state.encryptAnswer = false;
    actions.onEncryption();
    actions.onDecryption();
    ASSERT_TRUE(cvtest::waitForBoxes(2));
    EXPECT_EQ(boxTexts(),
              (std::vector<QString>{QStringLiteral("Не удалось зашифровать письмо. Обратитесь к администратору"),
                                    QStringLiteral("Не удалось расшифровать письмо. Обратитесь к администратору")}));

    // Each call sends its own request, including the change back, and the order is kept: unread
    // first, then read.
    actions.onMarkAsRead(false);
    actions.onMarkAsRead(true);
    ASSERT_EQ(state.marks.size(), 2u);
    EXPECT_EQ(state.marks[0].letter_id(), 42u);
    EXPECT_FALSE(state.marks[0].read());
    EXPECT_TRUE(state.marks[1].read());
}

TEST_F(LetterActionsTest, PrintAndReceiversReportOpenTheirWindowsOverTheMainWindow)
{
    LetterActions actions(letterIn(corvane_api::OUTBOX_FOLDER), nullptr, context());
    actions.onPrint();
    actions.onReceiversReport();
    QStringList opened;
    // Searching below `main` also proves that the windows are its children; a window without a
    // parent would not be found.
    for (auto* dialog : main.findChildren<DialogWindow*>()) {
        if (dialog->isVisible()) opened << dialog->objectName();
    }
    // Sorted so that the comparison does not depend on the order in which the windows were
    // created.
    opened.sort();
    EXPECT_EQ(opened,
              (QStringList{QStringLiteral("letterPdfPrintDialog"), QStringLiteral("letterReceiversStatsDialog")}));
    // The windows are deleted here, while `actions` and the fake service still exist.
    qDeleteAll(main.findChildren<DialogWindow*>());
}

} // namespace
