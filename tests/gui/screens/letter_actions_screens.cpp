// Screens of the letter dialog, the print preview and the receivers report,
// each over a FakeService holding the letter; the print preview also writes
// the letter's PDF beside the PNGs.
#include <QDir>
#include <QPainter>
#include <QPrintPreviewWidget>
#include <QTest>

#include "home/letter/letter_registration.h"
#include "home/letter_actions/letter_dialog.h"
#include "home/letter_actions/letter_pdf.h"
#include "home/letter_actions/receivers_report.h"
#include "home/model/home_parts.h"
#include "mail_fake.h"
#include "screens/screen_registry.h"

using namespace cvgui;
using namespace cvgui::screens;

namespace {

// Renders three dialogs over a plain main window, with a Mail object standing in for the server.
// Each screen creates Mail first, has sampleLetter store letter 42 and its attachments in the
// shared state, then opens its dialog and hands both windows to withDialog. That helper merges
// them into one picture and deletes the main window while Mail is still alive. The times in the
// letter and its receipts are offsets in seconds from this constant.
constexpr quint32 kT0 = 1709283900; // 01.03.2024 09:05 UTC

struct Mail {
    Mail()
    {
        // Id 0x0D is left out although sampleLetter lists it as a receiver, so the screens also
        // cover a receiver with no contact entry.
        state.contacts = {{0x0A, "Бухгалтерия"}, {0x0B, "Канцелярия"}, {0x0C, "Отдел кадров"}, {0x0E, "Юристы"}};
        cvtest::installMail(fake, state);
    }
    cvtest::FakeService fake;
    cvtest::MailState state;
};

// Besides returning the message, this writes the letter and both attachments into mail.state under
// the ids the message carries, so a dialog asking the service for them gets matching data. A
// second call with the same mail overwrites the same entries.
corvane_api::Letter sampleLetter(Mail& mail, int paragraphs = 3)
{
    corvane_api::Letter proto;
    proto.set_id(42);
    proto.set_type(corvane_api::LETTER_OUTGOING);
    proto.set_subject("Смета на ремонт помещений второго этажа");
    proto.set_reg_number("Исх-2024/117");
    proto.set_sender_id(0x0A);
    proto.set_creation_date_time(kT0);
    // Sent at 09:10 and received at 09:12 UTC, counted from 09:05.
    proto.set_sending_date_time(kT0 + 300);
    proto.set_receiving_date_time(kT0 + 420);
    std::string message = "Добрый день!\n\n";
    for (int i = 0; i < paragraphs; ++i) {
        message += "Направляем на согласование смету на ремонт помещений второго этажа. Просим рассмотреть "
                   "документ до конца недели и сообщить замечания, если они будут. Сроки работ указаны в "
                   "приложении, стоимость материалов приведена по ценам поставщика на начало месяца.\n\n";
    }
    message += "С уважением,\nБухгалтерия";
    proto.set_message(message);
    for (auto [id, kind] : {std::pair{0x0Bu, corvane_api::RECEIVER_TO},
                            {0x0Cu, corvane_api::RECEIVER_TO},
                            {0x0Du, corvane_api::RECEIVER_TO},
                            {0x0Eu, corvane_api::RECEIVER_COPY}}) {
        auto* r = proto.add_receivers();
        r->set_id(id);
        r->set_type(kind);
    }
    mail.state.attachments[5] = cvtest::attachment(5, "смета.xlsx", 1536, kT0);
    mail.state.attachments[6] = cvtest::attachment(6, "план_помещений.pdf", 2'480'133, kT0);
    proto.add_attachment_ids(5);
    proto.add_attachment_ids(6);
    mail.state.letters[42] = proto;
    return proto;
}

QWidget* shownMain()
{
    QWidget* main = makeMainWindow(QSize(1000, 720));
    main->show();
    (void)QTest::qWaitForWindowExposed(main);
    return main;
}

// Takes over main and deletes it, so neither main nor anything it owns may be used afterwards. The
// dialog is drawn at its offset from main in global coordinates: with main at (100, 50) and the
// dialog at (250, 130), it lands at (150, 80).
QPixmap withDialog(QWidget* main, QWidget* dialog)
{
    (void)QTest::qWaitForWindowExposed(dialog);
    QCoreApplication::processEvents();
    QPixmap pm = main->grab();
    QPainter p(&pm);
    p.drawPixmap(dialog->mapToGlobal(QPoint(0, 0)) - main->mapToGlobal(QPoint(0, 0)), dialog->grab());
    // The painter must let go of the pixmap before it is handed to the caller.
    p.end();
    delete main;
    cvtest::settle();
    return pm;
}

} // namespace

CORVANE_GUI_SCREEN("letter_dialog")
{
    Mail mail;
    // As in the application: the dialog shows the reading pane.
    registerLetterScreens();
    QWidget* main = shownMain();
    auto* dialog = new LetterDialog(main, Letter(sampleLetter(mail)));
    dialog->showDialog();
    (void)waitFor([dialog] {
        // The button is looked up again on each poll because it may not exist yet; a missing or
        // disabled button keeps the wait going.
        auto* reply = dialog->findChild<QWidget*>(QStringLiteral("letterReplyButton"));
        return reply && reply->isEnabled();
    });
    QPixmap shown = withDialog(main, dialog);
    // These settings are static and would carry over into later screens. They are reset only after
    // withDialog has deleted the main window.
    HomePageParts::clear();
    LetterActions::setDefaultMoveDialog({});
    return shown;
}

CORVANE_GUI_SCREEN("letter_print_preview")
{
    Mail mail;
    // Fourteen paragraphs instead of the default three give the preview and the PDF a longer text.
    const Letter letter(sampleLetter(mail, 14));
    // The PDF goes to the built-in directory, which an output directory given on the command line
    // does not change.
    writeLetterPdf(letter, QDir(QStringLiteral(CORVANE_GUI_SCREENS_DIR)).filePath(QStringLiteral("letter_sample.pdf")));
    QWidget* main = shownMain();
    auto* dialog = new LetterPdfPrintDialog(main, letter);
    dialog->showDialog();
    (void)waitFor([dialog] { return dialog->preview() && dialog->preview()->pageCount() > 0; });
    return withDialog(main, dialog);
}

CORVANE_GUI_SCREEN("letter_receivers_report")
{
    Mail mail;
    // Receipts are filed under 42, the id sampleLetter gives its letter; the two must stay equal
    // for the report to match them.
    auto receipt = [&mail](corvane_api::ReceiptType type, quint32 sender, quint32 receiver, quint32 time) {
        auto* r = mail.state.receipts[42].add_items();
        r->set_type(type);
        r->set_sender_id(sender);
        r->set_receiver_id(receiver);
        r->set_creation_date_time(time);
    };
    // Sent receipts run from the sender 0x0A to each receiver, while the delivered and read ones
    // below run back from the receiver. So 0x0B ends up read, 0x0E delivered only, and 0x0C and
    // 0x0D merely sent.
    for (quint32 node : {0x0Bu, 0x0Cu, 0x0Du, 0x0Eu}) receipt(corvane_api::LETTER_SENT, 0x0A, node, kT0 + 300);
    receipt(corvane_api::LETTER_DELIVERED, 0x0B, 0x0A, kT0 + 420);
    receipt(corvane_api::LETTER_READ, 0x0B, 0x0A, kT0 + 3600);
    receipt(corvane_api::LETTER_DELIVERED, 0x0E, 0x0A, kT0 + 900);
    QWidget* main = shownMain();
    auto* dialog = new LetterReceiversStatsDialog(main, Letter(sampleLetter(mail)));
    dialog->showDialog();
    return withDialog(main, dialog);
}
