// The printed letter: its PDF's text and pages (read back with poppler's
// pdftotext and pdfinfo), the private file handed to the desktop, the
// preview and the system print dialog.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QPrintDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolBar>

#include <sys/stat.h>

#include "home/letter_actions/letter_pdf.h"
#include "mail_fake.h"

namespace {

using namespace cvgui;

// 01.03.2024 09:05 UTC; the tests run with TZ=UTC.
constexpr quint32 kMarch1 = 1709283900;

// Runs a command line tool and returns what it wrote to standard output. A failure gives a marker
// such as "<pdfinfo failed>" instead of an empty string, so the text check that follows fails and
// its message shows which tool was at fault.
QString runTool(const QString& tool, const QStringList& arguments)
{
    QProcess process;
    process.start(tool, arguments);
    // A tool that can't be started ends here too, as waitForFinished() then returns false; the 30
    // seconds bound one that hangs.
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return QStringLiteral("<%1 failed>").arg(tool);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Picks the "Pages:" line out of pdfinfo's output: for "Pages:          2", mid(6) drops the
// label, trimmed() the padding, and 2 is left. Without such a line, as after a failed run, the
// result is -1, which fails both the exact and the at-least checks below.
int pageCount(const QString& pdf)
{
    const QString info = runTool(QStringLiteral("pdfinfo"), {pdf});
    for (const QString& line : info.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("Pages:"))) return line.mid(6).trimmed().toInt();
    }
    return -1;
}

// The text with runs of blanks and line ends made one blank.
QString pdfText(const QString& pdf)
{
    // The "-" sends the text to standard output instead of a file next to the PDF. Since
    // simplified() folds the layout away, expected strings are written with single blanks even
    // where the page has columns or line breaks.
    return runTool(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")}).simplified();
}

class LetterPdfTest : public ::testing::Test {
protected:
    // The handlers keep a reference to state, so a test can still add attachments after this.
    void SetUp() override { cvtest::installMail(fake, state); }

    // Builds a letter with each printed field set. It also stores attachment 5 in state, so call
    // it before writing the PDF.
    corvane_api::Letter sample()
    {
        corvane_api::Letter proto;
        proto.set_id(42);
        proto.set_subject("Смета\tна май");
        proto.set_reg_number("Вх-17");
        proto.set_sender_id(0x0B);
        proto.set_creation_date_time(kMarch1);
        // One minute apart, so each label can be matched to its own time: created 09:05, sent
        // 09:06, received 09:07.
        proto.set_sending_date_time(kMarch1 + 60);
        proto.set_receiving_date_time(kMarch1 + 120);
        proto.set_message("Прошу согласовать смету.");
        for (auto [id, kind] : {std::pair{0x0Au, corvane_api::RECEIVER_TO},
                                {0x0Cu, corvane_api::RECEIVER_COPY},
                                {0x0Bu, corvane_api::RECEIVER_HIDDEN}}) {
            auto* r = proto.add_receivers();
            r->set_id(id);
            r->set_type(kind);
        }
        // The letter carries only the id; name, size and date come from the GetAttachment handler,
        // which looks in this map.
        state.attachments[5] = cvtest::attachment(5, "смета.xlsx", 1536, kMarch1);
        proto.add_attachment_ids(5);
        return proto;
    }

    cvtest::FakeService fake;
    cvtest::MailState state;
    QTemporaryDir dir;
};

TEST_F(LetterPdfTest, DocumentHoldsTheLetterLines)
{
    const QString path = dir.filePath(QStringLiteral("full.pdf"));
    ASSERT_TRUE(writeLetterPdf(Letter(sample()), path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Five bytes are read, of which the first four must be the PDF signature.
    EXPECT_TRUE(file.read(5).startsWith("%PDF"));
    const QString text = pdfText(path);
    // Each string pairs a label with its value, so a value printed under the wrong label fails.
    // The order of the lines on the page is not checked.
    for (const QString& expected :
         {QStringLiteral("Смета на май"), QStringLiteral("Доставлено 01.03.2024 09:07"), QStringLiteral("Beta"),
          QStringLiteral("Номер Вх-17"), QStringLiteral("Создано 01.03.2024 09:05"),
          QStringLiteral("Отправлено 01.03.2024 09:06"), QStringLiteral("Кому Alpha"), QStringLiteral("Копия Gamma"),
          QStringLiteral("СК Beta"), QStringLiteral("Прошу согласовать смету."),
          QStringLiteral("смета.xlsx (01.03.2024 09:05, 1536 байт)")}) {
        EXPECT_TRUE(text.contains(expected)) << expected.toStdString() << "\nin: " << text.toStdString();
    }
    EXPECT_EQ(pageCount(path), 1);
    const QString info = runTool(QStringLiteral("pdfinfo"), {path});
    // 612 x 792 points at 72 points an inch is 8.5 x 11 inches, the US Letter format.
    EXPECT_TRUE(info.contains(QStringLiteral("612 x 792 pts"))) << info.toStdString();
    const QString fonts = runTool(QStringLiteral("pdffonts"), {path});
    // Looks for the names inside the listing because an embedded subset has a prefix before its
    // font name.
    EXPECT_TRUE(fonts.contains(QStringLiteral("Roboto-Regular")) && fonts.contains(QStringLiteral("Roboto-Bold")))
        << fonts.toStdString();
}

TEST_F(LetterPdfTest, UnsentLetterWithoutSubjectPrintsTheFallbackAndTheNumberLineOnly)
{
    corvane_api::Letter proto;
    proto.set_id(9);
    // Blanks and a tab only: this must count as no subject, not be printed as an empty title.
    proto.set_subject(" \t ");
    proto.set_sender_id(0x0D); // not in the address book
    const QString path = dir.filePath(QStringLiteral("bare.pdf"));
    ASSERT_TRUE(writeLetterPdf(Letter(proto), path));
    const QString text = pdfText(path);
    // startsWith() also pins the fallback to the top of the page.
    EXPECT_TRUE(text.startsWith(QStringLiteral("(без темы)"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Номер"))) << text.toStdString();
    // Times left unset must drop their whole line, label included, rather than print a date made
    // from zero. The last entry is the unit of an attachment line, as this letter has no
    // attachments.
    for (const QString& absent : {QStringLiteral("Отправлено"), QStringLiteral("Доставлено"), QStringLiteral("Создано"),
                                  QStringLiteral("Кому"), QStringLiteral("байт")}) {
        EXPECT_FALSE(text.contains(absent)) << absent.toStdString();
    }
}

TEST_F(LetterPdfTest, LongMessageFlowsOverPages)
{
    corvane_api::Letter proto = sample();
    std::string message;
    // 400 separate lines are more than one page holds, so the text has to continue on a further
    // page.
    for (int i = 0; i < 400; ++i) message += "Строка " + std::to_string(i) + " длинного письма.\n";
    message += "Последняя строка.";
    proto.set_message(message);
    const QString path = dir.filePath(QStringLiteral("long.pdf"));
    ASSERT_TRUE(writeLetterPdf(Letter(proto), path));
    // Only a lower bound, since the exact count depends on font metrics and spacing.
    EXPECT_GE(pageCount(path), 2);
    const QString text = pdfText(path);
    // The last line is the one lost if printing stops at the first page's end; on failure just the
    // final 400 characters are shown.
    EXPECT_TRUE(text.contains(QStringLiteral("Последняя строка."))) << text.right(400).toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("смета.xlsx (01.03.2024 09:05, 1536 байт)")));
}

TEST_F(LetterPdfTest, OpenPdfWritesAPrivateFileAndHandsItToTheDesktop)
{
    corvane_api::Letter proto = sample();
    // The number becomes part of the file name, so it is given path separators, a tab and a line
    // end.
    proto.set_reg_number("../../Исх\t5\n");
    QWidget main;
    main.resize(900, 700);
    main.show();
    std::vector<QString> opened;
    // Stands in for the desktop: it records the path and reports success, so no viewer is started.
    auto* dialog = new LetterPdfPrintDialog(&main, Letter(proto), [&opened](const QString& path) {
        opened.push_back(path);
        return true;
    });
    dialog->showDialog();
    ASSERT_NE(dialog->openPdfButton(), nullptr);
    EXPECT_EQ(dialog->openPdfButton()->accessibleName(), QStringLiteral("Открыть PDF"));
    cvtest::press(dialog->openPdfButton());
    ASSERT_EQ(opened.size(), 1u);
    const QFileInfo file(opened[0]);
    // Nothing of "../../" is left, and a blank stands where the tab was. Had a separator survived,
    // fileName() would have lost the "letter_" prefix.
    EXPECT_EQ(file.fileName(), QStringLiteral("letter_Исх 5_.pdf"));
    struct stat info {};
    // absolutePath() is the directory that holds the PDF, so the mode and owner checked here are
    // the directory's.
    ASSERT_EQ(::stat(file.absolutePath().toLocal8Bit().constData(), &info), 0);
    // The mask drops the file type bits; 0700 leaves entry to the owner alone, whatever the mode
    // of the PDF itself.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    EXPECT_TRUE(pdfText(opened[0]).contains(QStringLiteral("Смета на май")));
    delete dialog;
}

TEST_F(LetterPdfTest, PreviewShowsThePagesAndPrintOpensTheSystemDialog)
{
    QWidget main;
    main.resize(900, 700);
    main.show();
    auto* dialog = new LetterPdfPrintDialog(&main, Letter(sample()));
    dialog->showDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    ASSERT_NE(dialog->preview(), nullptr);
    // Polled, because the preview may lay out its pages only after the window is shown.
    ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->preview()->pageCount() == 1; }));
    // The preview has no toolbar of its own.
    EXPECT_TRUE(dialog->findChildren<QToolBar*>().isEmpty());

    cvtest::press(dialog->printButton());
    // The print dialog is already there when the press returns, so it doesn't block the caller.
    ASSERT_NE(dialog->printDialog(), nullptr);
    EXPECT_TRUE(dialog->printDialog()->isVisible());
    EXPECT_EQ(dialog->printer()->docName(), QStringLiteral("Document"));
    // A second press while it is open opens no second dialog.
    QPrintDialog* first = dialog->printDialog();
    cvtest::press(dialog->printButton());
    EXPECT_EQ(dialog->printDialog(), first);

    // Without a printer the job fails; it is only logged and the dialog stays.
    first->accept();
    // Once this holds, first must not be used again; the next press has to make a new dialog.
    ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->printDialog() == nullptr; }));
    EXPECT_TRUE(dialog->isVisible());
    cvtest::press(dialog->printButton());
    ASSERT_NE(dialog->printDialog(), nullptr);
    // Cancelling must clear printDialog() just as accepting did.
    dialog->printDialog()->reject();
    ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->printDialog() == nullptr; }));
    delete dialog;
}

} // namespace
