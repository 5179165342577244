// Screens of the letters page: tiles and table with unread, encrypted and
// highlighted rows and the error banner, over generated letters.
#include <QTest>

#include "api/contacts_api.h"
#include "home/letters_list/fake_letters.h"
#include "home/letters_list/letters_page.h"
#include "screens/screen_registry.h"
#include "widgets/input_controls.h"

using namespace cvgui;
using namespace cvgui::screens;

namespace {

// Renders the letters page as tiles or as a table, for an inbox or an outbox, through one shared
// function. renderLetters loads contacts from a fake service, decorates generated letters by their
// position, and sets preferences and an error message before it builds the page. Filter, sort
// order and search phrase are then applied, two rows are clicked and the page is grabbed. These
// subjects repeat every seven rows and include one with a tab and one of spaces only.
const char* const kSubjects[] = {"Отчёт о поставке оборудования",   "Служебная записка по ремонту помещений",
                                 "Протокол совещания\tот 12 марта", "  ",
                                 "Смета на закупку материалов",     "Отчёт по итогам квартала",
                                 "Уведомление о графике отпусков"};

QPixmap renderLetters(int orientation, corvane_api::MailFolderType type)
{
    // Declared first so that it is destroyed last, after the fakes and the page model.
    testing::ScopedPrefs prefs;
    cvtest::FakeService fake;
    fake.on("GetContacts", [] {
        corvane_api::ContactList list;
        const char* names[] = {"Иванов И.И. (бухгалтерия)", "Петрова А.С. (канцелярия)", "Сидоров П.П. (склад)"};
        for (uint32_t i = 0; i < 3; ++i) {
            auto* c = list.add_items();
            // Ids run from 0x0A000001 to 0x0A000003, the same range the senders below cycle
            // through.
            c->set_id(0x0A000001u + i);
            c->set_name(names[i]);
        }
        return list;
    });
    ContactsApi::instance().load();
    testing::FakeLetters letters(fake, 5000);
    // Each property depends only on the position, with different divisors so that the combinations
    // vary. Position 5, for example, takes subject 5, is unread (5 % 4 is 1), comes from
    // 0x0A000003 and has an attachment (5 % 3 is 2), but gets no flags.
    letters.decorate = [type](int position, corvane_api::Letter& l) {
        l.set_subject(kSubjects[position % 7]);
        l.set_type(position % 4 == 1 ? corvane_api::LETTER_INCOMING_UNREAD : corvane_api::LETTER_INCOMING);
        // Must follow the line above, since it replaces the read or unread incoming type for every
        // outbox letter.
        if (type == corvane_api::OUTBOX_FOLDER) l.set_type(corvane_api::LETTER_OUTGOING);
        l.set_sender_id(0x0A000001u + static_cast<uint32_t>(position % 3));
        l.add_receivers()->set_id(0x0A000002u);
        if (position % 3 == 0) l.add_receivers()->set_id(0x0A000003u);
        if (position % 3 == 2) l.add_attachment_ids(1);
        if (position % 5 == 1 || position == 0) l.set_flags(2);
        // Each position is one hour later than the one before, so row 24 is a day after row 0.
        l.set_receiving_date_time(1700000000u + static_cast<uint32_t>(position) * 3600u);
        l.set_sending_date_time(1700000000u + static_cast<uint32_t>(position) * 3600u);
    };
    // The holder is shared by the whole process; clearing it first leaves exactly one message, and
    // clearing it again at the end keeps that out of later screens.
    EncryptionErrorsHolder::instance().clearForTesting();
    EncryptionErrorsHolder::instance().addErrorMessage(kDecryptionErrorText);
    // Set before the page is constructed; the screens below use 1 for tiles and 0 for the table.
    Prefs::instance().setInt(QString::fromLatin1(Prefs::kLettersPageOrientationKey), orientation);
    HomePageModel pages;
    corvane_api::MailFolder message;
    message.set_id(1);
    message.set_type(type);
    message.set_name(type == corvane_api::OUTBOX_FOLDER ? "Исходящие" : "Входящие");
    pages.setActiveHomePage(std::make_shared<LettersPageType>(MailFolder(message), std::make_shared<ItemHandlers>()));
    // The page gets a pointer to the local model, which stays valid because grabWidget deletes the
    // page before this function returns.
    auto* page = new LettersPage(HomeContext{&pages, {}, nullptr});
    page->filterModel()->addFilter(2);
    if (orientation == 0) page->filterModel()->setOrder(corvane_api::ORDER_BY_SUBJECT, corvane_api::ORDER_ASCENDING);
    page->filterModel()->setSearchPhrase(QStringLiteral("отчёт"));
    // The phrase was given to the filter model directly, so the visible field is filled in
    // separately.
    if (auto* search = page->findChild<SearchField*>(QStringLiteral("lettersSearch")))
        search->setText(QStringLiteral("отчёт"));
    page->resize(1100, 680);
    page->show();
    (void)QTest::qWaitForWindowExposed(page);
    page->clickRow(2, false);
    page->clickRow(4, true);
    QPixmap shot = grabWidget(page, QSize(1100, 680));
    EncryptionErrorsHolder::instance().clearForTesting();
    return shot;
}

} // namespace

CORVANE_GUI_SCREEN("letters_tiles")
{
    return renderLetters(1, corvane_api::INBOX_FOLDER);
}
CORVANE_GUI_SCREEN("letters_table")
{
    return renderLetters(0, corvane_api::INBOX_FOLDER);
}
CORVANE_GUI_SCREEN("letters_table_outbox")
{
    return renderLetters(0, corvane_api::OUTBOX_FOLDER);
}
