// A letter laid out as a printable document (US Letter, 72-point margins),
// its PDF file, and the dialog that previews, prints and opens it.
#pragma once

#include <QPageLayout>
#include <QPrintDialog>
#include <QPointer>
#include <QString>
#include <QTextDocument>

#include <memory>

#include "api/letter.h"
#include "home/letter_actions/letter_actions.h"
#include "widgets/dialog_window.h"

class QPrinter;

class QPrintPreviewWidget;
class QPushButton;

namespace cvgui {

// Document units are points: the page is 612 x 792 with 72-point margins.
std::unique_ptr<QTextDocument> buildLetterDocument(const Letter& letter);
// The device page the document is printed on: the whole US Letter sheet
// (the document carries its own margins).
QPageLayout letterPageLayout();
// Prints the document onto a printer or PDF writer set to letterPageLayout().
void printLetterDocument(QTextDocument& document, QPagedPaintDevice& device);
bool writeLetterPdf(const Letter& letter, const QString& path);
// Writes "letter_<registration number>.pdf" into a fresh private (0700)
// directory kept until the process ends; empty on failure.
QString writeLetterPdfToPrivateDir(const Letter& letter);
// Opens a file with the desktop's handler.
bool openWithDesktop(const QString& path);

class LetterPdfPrintDialog : public DialogWindow {
    Q_OBJECT
public:
    LetterPdfPrintDialog(QWidget* mainWindow, Letter letter, PdfOpener opener = {});
    ~LetterPdfPrintDialog() override;

    QPrintPreviewWidget* preview() const { return preview_; }
    QPushButton* printButton() const { return print_; }
    QPushButton* openPdfButton() const { return open_; }
    // The print dialog while it is open.
    QPrintDialog* printDialog() const { return printDialog_; }
    QPrinter* printer() const { return printer_.get(); }

    void print();
    void openPdf();

protected:
    QWidget* onBuild() override;

private:
    Letter letter_;
    PdfOpener opener_;
    std::unique_ptr<QTextDocument> document_;
    std::unique_ptr<QPrinter> printer_;
    std::unique_ptr<QPrinter> previewPrinter_;
    QPrintPreviewWidget* preview_ = nullptr;
    QPushButton* print_ = nullptr;
    QPushButton* open_ = nullptr;
    QPointer<QPrintDialog> printDialog_;
};

} // namespace cvgui
