/*
 * Lays a letter out as a text document and sends it to a preview, a printer or a PDF file.
 * buildLetterDocument() writes from top to bottom through one Builder, and printLetterDocument()
 * gives each device the same page before drawing. The dialog builds its document once in onBuild()
 * and uses it for both preview and printing, so print() must come after that. openPdf() needs only
 * the letter: it builds a separate document, writes it to a temporary directory and passes the
 * path to an opener.
 */
#include "home/letter_actions/letter_pdf.h"

#include <QAbstractTextDocumentLayout>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QFile>
#include <QImage>
#include <QPdfWriter>
#include <QPrintDialog>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextTable>
#include <QUrl>

#include <vector>

#include "api/contacts_api.h"
#include "api/date_time.h"
#include "home/letter_actions/file_names.h"
#include "home/letter_actions/letter_text.h"
#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"

namespace cvgui {
namespace {

// These measures leave a text area of 612 - 2 * 72 = 468 by 792 - 2 * 72 = 648 points on each
// page.
constexpr qreal kPageWidth = 612;
constexpr qreal kPageHeight = 792;
constexpr qreal kMargin = 72;
const QColor kGreyText(158, 158, 158);

Logger log()
{
    return Log::getByClassName(QStringLiteral("LetterPdfPrintDialog"));
}

QString dateText(quint32 seconds)
{
    return localDateTime(seconds).toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// Sizes are points, because one document unit is one point.
QTextCharFormat textFormat(int size, bool bold = false, QColor color = QColor::fromRgba(Colors::kText))
{
    QFont font;
    font.setFamilies(Theme::fontFamilies());
    font.setPixelSize(size);
    font.setBold(bold);
    QTextCharFormat format;
    format.setFont(font);
    format.setForeground(color);
    return format;
}

QTextBlockFormat blockFormat(qreal above, qreal below, Qt::Alignment alignment = Qt::AlignLeft)
{
    QTextBlockFormat format;
    format.setTopMargin(above);
    format.setBottomMargin(below);
    format.setAlignment(alignment);
    return format;
}

// Appends to the document, with the cursor kept at its end. Begin with paragraph(), rule() or
// newBlock(): keyValue() inserts its table directly and does not touch first_, so a table put in
// first would leave the flag set for the block after it.
class Builder {
public:
    explicit Builder(QTextDocument& document) : cursor_(&document) {}

    void paragraph(const QString& text, const QTextCharFormat& format, const QTextBlockFormat& block)
    {
        newBlock(block);
        // Each line feed in the text starts a further block with the same block format, so the
        // margins above and below apply to every line of a multi-line text.
        cursor_.insertText(text, format);
    }

    // A 100-point title cell and the value.
    void keyValue(const QString& title, const QString& value)
    {
        QTextTableFormat format = plainTable();
        format.setTopMargin(4);
        format.setBottomMargin(4);
        // Of the 468 points of text width the title takes 100, which leaves 368 for the value.
        // Long values wrap inside their own cell.
        format.setColumnWidthConstraints(
            {QTextLength(QTextLength::FixedLength, 100), QTextLength(QTextLength::VariableLength, 0)});
        QTextTable* table = cursor_.insertTable(1, 2, format);
        table->cellAt(0, 0).firstCursorPosition().insertText(title, textFormat(12, true));
        table->cellAt(0, 1).firstCursorPosition().insertText(value, textFormat(12));
        // insertTable() leaves the cursor in the first cell. Without this move the next row or
        // paragraph would land inside the table.
        cursor_.movePosition(QTextCursor::End);
    }

    // A grey line 0.8 points thick across the text width: an image of one
    // grey pixel stretched, which every paint device draws alike.
    void rule()
    {
        QTextDocument* document = cursor_.document();
        const QUrl name(QStringLiteral("corvane://rule"));
        // The pixel is registered once per document, and later rules refer to it by the same name.
        if (document->resource(QTextDocument::ImageResource, name).isNull()) {
            QImage pixel(1, 1, QImage::Format_RGB32);
            pixel.fill(kGreyText);
            document->addResource(QTextDocument::ImageResource, name, pixel);
        }
        newBlock(blockFormat(6, 6));
        QTextImageFormat image;
        image.setName(name.toString());
        image.setWidth(kPageWidth - 2 * kMargin);
        image.setHeight(0.8);
        QTextCharFormat tiny = textFormat(1);
        cursor_.setBlockCharFormat(tiny);
        cursor_.insertImage(image);
    }

    QTextCursor& cursor() { return cursor_; }
    // A new QTextDocument already holds one empty block. The first call formats that block instead
    // of inserting another, which would leave an empty line at the top of the page.
    void newBlock(const QTextBlockFormat& block)
    {
        if (first_) {
            cursor_.setBlockFormat(block);
            first_ = false;
        } else {
            cursor_.insertBlock(block);
        }
    }

private:
    static QTextTableFormat plainTable()
    {
        QTextTableFormat format;
        format.setBorder(0);
        format.setCellPadding(0);
        format.setCellSpacing(0);
        format.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        return format;
    }

    QTextCursor cursor_;
    bool first_ = true;
};

// Holds the directories of the PDFs that were written. The opened file has to outlast the dialog,
// because the viewer may read it later. QTemporaryDir removes its directory when destroyed, here
// at normal process exit. The list grows by one with each successful write.
std::vector<std::unique_ptr<QTemporaryDir>>& privateDirs()
{
    static std::vector<std::unique_ptr<QTemporaryDir>> dirs;
    return dirs;
}

} // namespace

QPageLayout letterPageLayout()
{
    // ExactMatch takes the size as given, where the default policy may settle on a standard size
    // that is merely close. Device margins are zero, since margins here would come on top of the
    // 72 points in the document.
    return QPageLayout(QPageSize(QSizeF(kPageWidth, kPageHeight), QPageSize::Point, QString(), QPageSize::ExactMatch),
                       QPageLayout::Portrait, QMarginsF(0, 0, 0, 0), QPageLayout::Point);
}

std::unique_ptr<QTextDocument> buildLetterDocument(const Letter& letter)
{
    auto document = std::make_unique<QTextDocument>();
    QFont base;
    base.setFamilies(Theme::fontFamilies());
    base.setPixelSize(12);
    document->setDefaultFont(base);
    // With a page height set, QTextDocument::print() keeps this division into pages. Without one
    // it would print a reflowed copy with margins and page numbers of its own.
    document->setPageSize(QSizeF(kPageWidth, kPageHeight));
    document->setDocumentMargin(kMargin);
    const corvane_api::Letter& proto = letter.proto();
    Builder b(*document);

    const QString subject = tabsToBlanks(letter.subject());
    if (subject.trimmed().isEmpty()) {
        b.paragraph(QStringLiteral("(без темы)"), textFormat(15), blockFormat(0, 0));
    } else {
        b.paragraph(subject, textFormat(17, true), blockFormat(0, 0));
    }
    if (proto.receiving_date_time() != 0) {
        b.paragraph(QStringLiteral("Доставлено ") + dateText(proto.receiving_date_time()),
                    textFormat(12, false, kGreyText), blockFormat(4, 0));
    }
    // The name is looked up while the document is built, so a document that already exists does
    // not follow a later change in the address book.
    b.paragraph(ContactsApi::instance().getContact(letter.senderId()).name(), textFormat(15, true),
                blockFormat(16, 12));
    b.keyValue(QStringLiteral("Номер"), letter.regNumber());
    if (proto.creation_date_time() != 0) b.keyValue(QStringLiteral("Создано"), dateText(proto.creation_date_time()));
    if (proto.sending_date_time() != 0) b.keyValue(QStringLiteral("Отправлено"), dateText(proto.sending_date_time()));

    struct Kind {
        corvane_api::ReceiverType type;
        const char* title;
        int blanks;
    };
    // The titles are padded with blanks of size 8 to even out where the names begin: the short
    // "СК" gets 43, the longer "Копия" only 33. The counts belong to these titles and font sizes,
    // so changing either calls for new counts.
    for (const Kind& kind : {Kind{corvane_api::RECEIVER_TO, "Кому", 36}, Kind{corvane_api::RECEIVER_COPY, "Копия", 33},
                             Kind{corvane_api::RECEIVER_HIDDEN, "СК", 43}}) {
        if (letter.getReceiverIds(kind.type).isEmpty()) continue;
        // Title, blanks and names differ in format but share one line, so they go through the
        // cursor into a single block; paragraph() would start a new block for each.
        b.newBlock(blockFormat(4, 4));
        b.cursor().insertText(QString::fromUtf8(kind.title), textFormat(12, true));
        b.cursor().insertText(QString(kind.blanks, QLatin1Char(' ')), textFormat(8));
        b.cursor().insertText(letter.getReceiverNames(kind.type), textFormat(12));
    }

    b.rule();
    // Written without a check: an empty message leaves an empty paragraph between the two rules.
    b.paragraph(tabsToBlanks(letter.message()), textFormat(12), blockFormat(0, 0, Qt::AlignJustify));
    b.rule();

    for (const Attachment& attachment : letter.attachments()) {
        b.paragraph(attachment.name() + QStringLiteral(" (") + dateText(attachment.proto().creation_date_time()) +
                        QStringLiteral(", ") + QString::number(attachment.size()) + QStringLiteral(" байт)"),
                    textFormat(12), blockFormat(2, 2));
    }
    return document;
}

void printLetterDocument(QTextDocument& document, QPagedPaintDevice& device)
{
    // Set before printing starts, because print() reads the page size from the device to scale the
    // document onto it.
    device.setPageLayout(letterPageLayout());
    document.print(&device);
}

// Replaces a file that already exists at the path. The result is false when the file cannot be
// opened, when it reports an error or when it is still empty after printing.
bool writeLetterPdf(const Letter& letter, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    {
        QPdfWriter writer(&file);
        writer.setCreator(QStringLiteral("Telvor Corvane"));
        // At 300 dots per inch the sheet is 2550 by 3300 device pixels: 612 / 72 * 300 and 792 /
        // 72 * 300.
        writer.setResolution(300);
        const auto document = buildLetterDocument(letter);
        printLetterDocument(*document, writer);
    }
    // The inner block has ended by now, so the writer is destroyed and adds nothing after this
    // check.
    return file.error() == QFileDevice::NoError && file.size() > 0;
}

// Each call makes a new directory, so opening the same letter twice does not overwrite a file that
// a viewer still shows.
QString writeLetterPdfToPrivateDir(const Letter& letter)
{
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvane-pdf-XXXXXX"));
    if (!dir->isValid()) return {};
    QFile::setPermissions(dir->path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const std::optional<QString> path =
        pathInsideFolder(dir->path(), letterPdfFileName(letter.regNumber(), letter.id()));
    // On failure dir goes out of scope here and takes the directory with any partly written file
    // along. Only a complete PDF gets its directory moved to the lasting list.
    if (!path || !writeLetterPdf(letter, *path)) return {};
    privateDirs().push_back(std::move(dir));
    return *path;
}

bool openWithDesktop(const QString& path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

LetterPdfPrintDialog::LetterPdfPrintDialog(QWidget* mainWindow, Letter letter, PdfOpener opener)
    : DialogWindow(mainWindow), letter_(std::move(letter)), opener_(std::move(opener))
{
    setObjectName(QStringLiteral("letterPdfPrintDialog"));
}

// Members are destroyed before the QWidget base deletes its children. Left to that order, the
// print dialog would outlive printer_ for a moment. When no dialog is open the pointer is null and
// the delete does nothing.
LetterPdfPrintDialog::~LetterPdfPrintDialog()
{
    // The print dialog points at our printer.
    delete printDialog_.data();
}

QWidget* LetterPdfPrintDialog::onBuild()
{
    // Built before the preview, whose paint handler dereferences document_.
    document_ = buildLetterDocument(letter_);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 4, 8, 8);
    column->setSpacing(4);

    const QString buttonStyle = QStringLiteral("QPushButton { color: %1; border: none; background: transparent; "
                                               "padding: 2px 6px; } QPushButton:hover { text-decoration: underline; }")
                                    .arg(Theme::cssColor(Colors::kAccent));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    print_ = new QPushButton(Glyphs::icon(Glyph::kPrint), QStringLiteral("Печать"));
    print_->setObjectName(QStringLiteral("printLetter"));
    print_->setAccessibleName(QStringLiteral("Печать"));
    print_->setStyleSheet(buttonStyle);
    print_->setFont(Theme::font(TextStyle::Button));
    connect(print_, &QPushButton::clicked, this, [this] { print(); });
    open_ = new QPushButton(QStringLiteral("Открыть PDF"));
    open_->setObjectName(QStringLiteral("openLetterPdf"));
    open_->setAccessibleName(QStringLiteral("Открыть PDF"));
    open_->setStyleSheet(buttonStyle);
    open_->setFont(Theme::font(TextStyle::Button));
    connect(open_, &QPushButton::clicked, this, [this] { openPdf(); });
    row->addWidget(print_);
    row->addWidget(open_);
    column->addLayout(row);

    // The preview keeps a bare pointer to its printer, so it gets one of its own. print() replaces
    // printer_ on each run, which would leave a shared pointer dangling.
    previewPrinter_ = std::make_unique<QPrinter>(QPrinter::ScreenResolution);
    previewPrinter_->setPageLayout(letterPageLayout());
    preview_ = new QPrintPreviewWidget(previewPrinter_.get());
    preview_->setObjectName(QStringLiteral("letterPreview"));
    preview_->setAccessibleName(QStringLiteral("Предварительный просмотр письма"));
    preview_->setZoomMode(QPrintPreviewWidget::FitToWidth);
    // The preview widget draws nothing itself: it asks for the pages through this signal and shows
    // what was painted on the printer it passes.
    connect(preview_, &QPrintPreviewWidget::paintRequested, this,
            [this](QPrinter* printer) { printLetterDocument(*document_, *printer); });
    column->addWidget(preview_, 1);
    return content;
}

void LetterPdfPrintDialog::print()
{
    // A second click while the dialog is open is ignored; going on would destroy the printer that
    // dialog is using. The QPointer turns null once the dialog is deleted, and printing is
    // possible again.
    if (printDialog_) return;
    const QString id = QString::number(letter_.id());
    // A new printer for each run, so choices made in an earlier print dialog do not carry over.
    printer_ = std::make_unique<QPrinter>(QPrinter::HighResolution);
    printer_->setDocName(QStringLiteral("Document"));
    printer_->setPageLayout(letterPageLayout());
    auto* dialog = new QPrintDialog(printer_.get(), this);
    dialog->setObjectName(QStringLiteral("systemPrintDialog"));
    printDialog_ = dialog;
    // finished comes for both accepting and cancelling. A cancelled dialog skips the printing and
    // is logged as false.
    connect(dialog, &QDialog::finished, this, [this, dialog, id](int result) {
        bool printed = false;
        if (result == QDialog::Accepted) {
            try {
                printLetterDocument(*document_, *printer_);
                printed = printer_->printerState() != QPrinter::Error;
            } catch (const std::exception& e) {
                log().error(QStringLiteral("Failed to print letter(id=%1): %2").arg(id, QString::fromUtf8(e.what())));
            }
        }
        log().debug(QStringLiteral("Letter(id=%1) print result: %2")
                        .arg(id, printed ? QStringLiteral("true") : QStringLiteral("false")));
        // Deletion waits for the event loop, because the dialog is still emitting the signal that
        // runs this code.
        dialog->deleteLater();
    });
    // open() returns at once, so the work after the user's choice has to be in the handler
    // connected above.
    dialog->open();
}

// An opener given to the constructor replaces the desktop's handler. When no file could be written
// neither is called, and the logged result is false.
void LetterPdfPrintDialog::openPdf()
{
    const QString path = writeLetterPdfToPrivateDir(letter_);
    bool opened = false;
    if (!path.isEmpty()) opened = opener_ ? opener_(path) : openWithDesktop(path);
    log().debug(QStringLiteral("Letter(id=%1) open as pdf result: %2")
                    .arg(QString::number(letter_.id()), opened ? QStringLiteral("true") : QStringLiteral("false")));
}

} // namespace cvgui
