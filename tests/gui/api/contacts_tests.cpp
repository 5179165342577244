// The contacts cache and its notifying view, driven by service events.
#include <gtest/gtest.h>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "fake_service.h"
#include "show.h"
#include "stdout_capture.h"

namespace {

using namespace corvane_api;
using cvgui::ContactsApi;
using cvtest::FakeService;
using cvtest::Show;

// Builds the service's answer in the order given; the tests compare lists as text, so that order
// matters.
ContactList Contacts(std::initializer_list<std::tuple<quint32, const char*, bool>> items)
{
    ContactList list;
    for (const auto& [id, name, removed] : items) {
        auto* c = list.add_items();
        c->set_id(id);
        c->set_name(name);
        c->set_is_removed(removed);
    }
    return list;
}

// The contact handler reads contacts_ at the time of each call. A test can therefore assign a new
// list and have the next reload pick it up, while the cache goes on showing the old one until
// then.
class GuiContactsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        contacts_ = Contacts({{10, "Alpha", false}, {11, "Beta", true}, {12, "Gamma", false}});
        fake_.on("GetContacts", [this] { return contacts_; });
        fake_.on("GetSelfContact", [] { return cvtest::contact(10, "Alpha"); });
        // Must follow the two handlers above, since loading calls both methods. It also replaces
        // whatever an earlier test left in the cache.
        ContactsApi::instance().load(); // the cache lives for the process
    }

    ContactList contacts_;
    FakeService fake_;
};

TEST_F(GuiContactsTest, RemovedContactsKeepTheirNamesButLeaveTheList)
{
    const ContactsApi& cache = ContactsApi::instance();
    // Contact 11 is filtered out of the list but still found by id, so old letters can show its
    // name. An unknown id such as 99 gives a blank contact with id 0.
    EXPECT_EQ(Show(cache.contacts()), QStringLiteral("[10 'Alpha', 12 'Gamma']"));
    EXPECT_EQ(Show(cache.getContact(11)), QStringLiteral("11 'Beta' removed"));
    EXPECT_EQ(Show(cache.getContact(99)), QStringLiteral("0 ''"));
    EXPECT_EQ(Show(cache.selfContact()), QStringLiteral("10 'Alpha'"));

    corvane_api::Letter message;
    message.set_sender_id(11);
    cvgui::Letter letter(message);
    // The unknown 99 keeps its place as an empty name, hence the two separators in a row in
    // "Alpha; ; Beta".
    letter.setReceiverIds(RECEIVER_TO, {10, 99, 11});
    EXPECT_EQ(letter.getReceiverNames(RECEIVER_TO), QStringLiteral("Alpha; ; Beta"));
    EXPECT_EQ(letter.sender().name(), QStringLiteral("Beta"));
}

TEST_F(GuiContactsTest, EventsReloadOrForgetTheSelfContactBeforeProvidersNotify)
{
    cvgui::ContactsApiProvider provider;
    QStringList seenAtNotify;
    // Reads the cache from inside the notification, so a provider that notified before the cache
    // was updated would record the old contents.
    QObject::connect(&provider, &cvgui::ContactsApiProvider::changed, [&] {
        seenAtNotify.append(Show(provider.contacts().contacts()) + QStringLiteral(" self ") +
                            Show(provider.contacts().selfContact()));
    });
    struct Step {
        int type;
        int value;
        const char* expectedNotify; // null: no notification
    };
    contacts_ = Contacts({{12, "Gamma", false}, {13, "Delta", false}});
    // Event 5 reloads the list but keeps the self contact, even though 10 is no longer listed.
    // Event 8 with value 32 forgets the self contact and leaves the list; with value 2 it does
    // nothing here.
    const Step steps[] = {
        {0, 0, nullptr},
        {8, 2, nullptr},
        {5, 0, "[12 'Gamma', 13 'Delta'] self 10 'Alpha'"},
        {8, 32, "[12 'Gamma', 13 'Delta'] self 0 ''"},
    };
    std::size_t delivered = 0;
    for (const Step& step : steps) {
        // Puts both numbers into one trace value: type 8 with value 32 reads as 832.
        SCOPED_TRACE(step.type * 100 + step.value);
        seenAtNotify.clear();
        cvtest::StdoutCapture out;
        ASSERT_TRUE(fake_.emitEvent(step.type, step.value));
        // The count runs over the life of the fake, so it grows from 1 to 4 across the steps and
        // is not reset.
        ASSERT_TRUE(fake_.waitForDeliveries(++delivered));
        EXPECT_EQ(seenAtNotify,
                  step.expectedNotify ? QStringList(QString::fromUtf8(step.expectedNotify)) : QStringList());
        const std::string printed = out.text();
        EXPECT_EQ(printed.find("[API EVENT] Contacts updated") != std::string::npos, step.type == 5);
        // The provider's lines carry its class name without the namespace.
        EXPECT_EQ(printed.find(" ContactsApiProvider: [API EVENT]") != std::string::npos,
                  step.expectedNotify != nullptr);
        EXPECT_EQ(printed.find("[API EVENT] VPN keys deleted") != std::string::npos, step.value == 32);
    }
    EXPECT_EQ(Show(ContactsApi::instance().getContact(11)), QStringLiteral("0 ''")) << "gone after the reload";
}

TEST_F(GuiContactsTest, ProviderStopsListeningWhenDestroyed)
{
    int notified = 0;
    {
        cvgui::ContactsApiProvider provider;
        QObject::connect(&provider, &cvgui::ContactsApiProvider::changed, [&] { ++notified; });
        fake_.emitEvent(5, 0);
        ASSERT_TRUE(fake_.waitForDeliveries(1));
    }
    // The event is still delivered, as the wait for a second delivery shows, so an unchanged
    // counter means the destroyed provider was really unsubscribed.
    fake_.emitEvent(5, 0);
    ASSERT_TRUE(fake_.waitForDeliveries(2));
    EXPECT_EQ(notified, 1);
}

TEST_F(GuiContactsTest, UnreachableServiceLeavesAnEmptyCache)
{
    // Replaces the working handlers from SetUp. The cache was filled there, so finding it empty
    // shows that a failed load drops the old contents.
    fake_.fail("GetContacts");
    fake_.fail("GetSelfContact");
    cvtest::StdoutCapture out;
    ContactsApi::instance().load();
    EXPECT_TRUE(ContactsApi::instance().contacts().isEmpty());
    EXPECT_EQ(Show(ContactsApi::instance().getContact(10)), QStringLiteral("0 ''"));
    EXPECT_EQ(Show(ContactsApi::instance().selfContact()), QStringLiteral("0 ''"));
}

} // namespace
