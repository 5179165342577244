/*
 * Fills a titled, one-column list with the contact names once, in the constructor. The page
 * connects to no change signal, so contacts added or renamed later show up only in a newly built
 * page.
 */
#include "home/addressbook/address_book_page.h"

#include <QVBoxLayout>

#include "api/contacts_api.h"
#include "widgets/selectable_list.h"

namespace cvgui {

QStringList AddressBookPage::contactNames()
{
    QStringList names;
    // Names are not made unique: two contacts with equal names give two entries.
    for (const Contact& contact : ContactsApi::instance().contacts()) names.append(contact.name());
    return names;
}

AddressBookPage::AddressBookPage(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("addressBookPage"));
    SelectableList::Options options;
    options.title = QStringLiteral("Адресная книга");
    options.items = contactNames();
    options.columnHeader = QStringLiteral("Имя контакта");
    list_ = new SelectableList(std::move(options), this);
    list_->setObjectName(QStringLiteral("addressBookList"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(list_);
}

} // namespace cvgui
