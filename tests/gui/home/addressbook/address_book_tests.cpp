// The address-book page over the contacts cache, against FakeService.
#include "home/addressbook/address_book_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListView>

#include "api/contacts_api.h"
#include "fake_service.h"
#include "widgets/selectable_list.h"

namespace cvgui {
namespace {

// Builds the service's answer from rows of id, name and removed flag, keeping their order, since
// the order is part of what the test checks.
corvane_api::ContactList contacts(const std::vector<std::tuple<quint32, const char*, bool>>& rows)
{
    corvane_api::ContactList list;
    for (const auto& [id, name, removed] : rows) {
        auto* contact = list.add_items();
        contact->set_id(id);
        contact->set_name(name);
        contact->set_is_removed(removed);
    }
    return list;
}

// Reads the names through the view's model, so it sees just the rows that the page offers and not
// the cache behind it.
QStringList shownNames(const AddressBookPage& page)
{
    QStringList names;
    const auto* model = page.list()->view()->model();
    for (int row = 0; row < model->rowCount(); ++row) names.append(model->index(row, 0).data().toString());
    return names;
}

TEST(AddressBookPageTest, ListsContactsNotRemovedInTheServicesOrderAndKeepsThemWhileShown)
{
    cvtest::FakeService fake;
    fake.answer("GetSelfContact", corvane_api::Contact());
    // The ids are deliberately not ascending: 0x0B comes before 0x0A, so a page that sorted by id
    // would fail.
    fake.answer("GetContacts", contacts({{0x0B, "Бухгалтерия", false}, {0x0C, "Архив", true}, {0x0A, "Склад", false}}));
    ContactsApi::instance().load();

    AddressBookPage page;
    EXPECT_EQ(shownNames(page), (QStringList{QStringLiteral("Бухгалтерия"), QStringLiteral("Склад")}));
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("selectableListTitle"))->text(), QStringLiteral("Адресная книга"));
    EXPECT_EQ(page.list()->actionButton(), nullptr);
    // The removed contact still names its node.
    EXPECT_EQ(ContactsApi::instance().getContact(0x0C).name(), QStringLiteral("Архив"));

    // Contacts change while the page is shown: it keeps its names until built again.
    fake.answer("GetContacts", contacts({{0x0D, "Охрана", false}}));
    // The event makes the cache fetch the new list. Waiting for its delivery matters, because
    // otherwise the unchanged names would prove nothing. The page built afterwards shows the new
    // contact, which confirms that the cache did change.
    ASSERT_TRUE(fake.emitEvent(5, 0));
    ASSERT_TRUE(fake.waitForDeliveries(1));
    EXPECT_EQ(shownNames(page), (QStringList{QStringLiteral("Бухгалтерия"), QStringLiteral("Склад")}));
    EXPECT_EQ(shownNames(AddressBookPage()), QStringList{QStringLiteral("Охрана")});

    // No service: an empty book.
    fake.fail("GetContacts");
    // A failed load must also drop the contact cached before, or the new page would still list it.
    ContactsApi::instance().load();
    EXPECT_TRUE(shownNames(AddressBookPage()).isEmpty());
}

} // namespace
} // namespace cvgui
