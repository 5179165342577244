// Screens of the reading pane and the new-letter editor.
#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "api/contacts_api.h"
#include "fake_service.h"
#include "home/letter/letter_new_dialog.h"
#include "home/letter/letter_page.h"
#include "home/letter/letter_prepare.h"
#include "screens/screen_registry.h"
#include "tools/prefs.h"

using namespace cvgui;
using namespace cvgui::screens;

namespace {

// Contacts, attachments and parameters the screens read.
class ScreenService {
public:
    // Handlers are installed before the contacts are loaded, because the load needs their answers.
    // An instance has to exist before any page or dialog that queries the service, and has to
    // outlive it.
    ScreenService()
    {
        fake.on("GetContacts", [] {
            return cvtest::contactList(
                {{10, "Алексеев Пётр"}, {11, "Борисова Анна"}, {12, "Гусев Илья"}, {13, "Дьячкова Мария"}});
        });
        fake.on("GetSelfContact", [] { return cvtest::contact(10, "Алексеев Пётр"); });
        // Id 31 gives the PDF and any other id the spreadsheet, so a new attachment id works
        // without a change here but looks like the second file.
        fake.on("GetAttachment", [](const corvane_api::GetByIdRequest& r) {
            corvane_api::Attachment a;
            a.set_id(r.id());
            a.set_name(r.id() == 31 ? "Отчёт за ноябрь.pdf" : "План работ 2027.xlsx");
            a.set_size(r.id() == 31 ? 1843200 : 73400);
            return a;
        });
        // Every parameter answers 1, whichever one is asked for.
        fake.on("GetParameterValue", [](const corvane_api::ParameterValueRequest&) {
            corvane_api::ParameterValueResponse response;
            response.set_data(1);
            return response;
        });
        fake.on("GetMaxLenLetterMessage", [] {
            corvane_api::LetterMessageLenResponse response;
            // The editor screens rely on this limit: the reply passes the same number, and the
            // counter screen fills its text to 5 short of it.
            response.set_max_message_len(100000);
            return response;
        });
        ContactsApi::instance().load();
    }
    cvtest::FakeService fake;
};

// Builds an incoming letter from contact 11 to 10 and 12, with a copy to 13. All of these ids are
// in ScreenService's contact list, and 10 is the user's own. The letter holds attachment ids only;
// names and sizes come from GetAttachment.
Letter sampleLetter(quint32 flags, std::initializer_list<quint32> attachments)
{
    corvane_api::Letter m;
    m.set_id(5);
    m.set_type(corvane_api::LETTER_INCOMING);
    m.set_sender_id(11);
    m.set_flags(flags);
    m.set_subject("Отчёт о выполнении плана работ за ноябрь");
    m.set_reg_number("ВХ-2026/1187");
    m.set_creation_date_time(1797500000);
    m.set_sending_date_time(1797500100);
    m.set_receiving_date_time(1797500160);
    m.set_message("Добрый день!\n\nНаправляю отчёт о выполнении плана работ за ноябрь. Подробности на "
                  "https://portal.example.org/reports/11 или пишите на reports@example.org.\n\nС уважением,\nАнна");
    for (quint32 id : attachments) m.add_attachment_ids(id);
    Letter letter(m);
    letter.setReceiverIds(corvane_api::RECEIVER_TO, {10, 12});
    letter.setReceiverIds(corvane_api::RECEIVER_COPY, {13});
    return letter;
}

// The service is a local declared first, so it still answers while the page loads and is destroyed
// only after grabWidget has deleted the page.
QPixmap pane(const Letter& letter, const QStringList& terms, bool expanded)
{
    ScreenService service;
    // Written on every call, before the page is built, so a value left by an earlier screen cannot
    // leak into this one.
    Prefs::instance().setInt(Prefs::kLetterRegNumExpandedKey, expanded ? 1 : 0);
    auto* page = new LetterPage;
    page->resize(900, 620);
    page->show();
    page->showLetter(letter, nullptr, terms);
    (void)QTest::qWaitForWindowExposed(page);
    // Waits for the first HideableButton to be wholly visible. With no such button the wait runs
    // into its timeout, and the picture is taken anyway.
    waitFor([page] {
        const auto buttons = page->findChildren<HideableButton*>();
        return !buttons.isEmpty() && buttons.first()->isWhollyVisible();
    });
    return grabWidget(page, QSize(900, 620));
}

// Opens the editor over a main window, empty when no letter is given. The optional prepare step
// runs once the dialog is exposed, so it can work on live input fields.
QPixmap editor(std::optional<Letter> letter, const std::function<void(LetterNewDialog*)>& prepare = {})
{
    ScreenService service;
    QWidget* main = makeMainWindow(QSize(1000, 760));
    main->show();
    (void)QTest::qWaitForWindowExposed(main);
    auto* dialog = new LetterNewDialog(main, std::move(letter));
    dialog->showDialog();
    (void)QTest::qWaitForWindowExposed(dialog);
    if (prepare) prepare(dialog);
    // Handling one event can post others, so several rounds are run to let the changes settle
    // before the grab.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    const QPixmap pm = composite(main, {dialog});
    // The picture is already taken; the dialog is dismissed through its own close action before
    // its main window is deleted.
    dialog->contactsModel()->clearChanged();
    dialog->model()->onDismiss(dialog->model()->closeAction);
    QApplication::processEvents();
    delete main;
    return pm;
}

} // namespace

CORVANE_GUI_SCREEN("letter_pane_plain")
{
    return pane(sampleLetter(0, {31, 32}), {}, false);
}

CORVANE_GUI_SCREEN("letter_pane_encrypted")
{
    return pane(sampleLetter(Letter::kEncrypted, {31}), {}, true);
}

CORVANE_GUI_SCREEN("letter_pane_banners")
{
    return pane(sampleLetter(Letter::kMessageInAttachment | Letter::kPackedAttachments, {31}), {}, false);
}

CORVANE_GUI_SCREEN("letter_pane_search")
{
    return pane(sampleLetter(0, {31, 32}), {QStringLiteral("отчёт"), QStringLiteral("ноябрь")}, true);
}

CORVANE_GUI_SCREEN("letter_pane_empty")
{
    // No letter is ever passed to the page and no service is set up, so this shows its initial
    // state.
    auto* page = new LetterPage;
    return grabWidget(page, QSize(500, 300));
}

CORVANE_GUI_SCREEN("letter_editor_new")
{
    return editor(std::nullopt);
}

CORVANE_GUI_SCREEN("letter_editor_reply")
{
    const Letter original = sampleLetter(0, {});
    // prepareReplyAll looks names up through ContactsApi, so the contacts must be loaded before it
    // runs; editor creates its own service only later.
    ScreenService names;
    const Letter reply = letter_prep::prepareReplyAll(
        original, 10, [](quint32 id) { return ContactsApi::instance().getContact(id).name(); }, 100000);
    return editor(reply);
}

CORVANE_GUI_SCREEN("letter_editor_counter_error")
{
    corvane_api::Letter m;
    m.set_type(corvane_api::LETTER_OUTGOING_DRAFT);
    m.set_subject("Длинное письмо");
    m.set_reg_number("ИСХ-2026/52");
    m.add_attachment_ids(31);
    Letter draft(m);
    // 0x7F3A is not among the service's contacts, so one receiver is known and the other is not.
    draft.setReceiverIds(corvane_api::RECEIVER_TO, {11, 0x7F3A});
    return editor(draft, [](LetterNewDialog* dialog) {
        QString text;
        while (text.size() < 99995) text += QStringLiteral("Строка длинного сообщения для проверки счётчика. ");
        dialog->messageInput()->setPlainText(text.left(99995));
        // Moves the cursor back to the start, so the picture shows the beginning of the text
        // rather than its end.
        dialog->messageInput()->moveCursor(QTextCursor::Start);
    });
}
