/*
 * Keeps a copy of the service's contacts and refreshes it from events. ContactsApi fills its list
 * and its id table through corvaneApi() and reloads them on CONTACTS_UPDATED; ContactsApiProvider
 * holds no contacts and emits changed(). The provider must subscribe after the cache, so that a
 * slot reading names finds the new ones.
 */
#include "api/contacts_api.h"

#include "api/corvane_api.h"
#include "tools/log.h"

namespace cvgui {

ContactsApi& ContactsApi::instance()
{
    // Not deleted, so references to the cache stay valid during process exit.
    static ContactsApi* const cache = new ContactsApi();
    return *cache;
}

ContactsApi::ContactsApi()
{
    load();
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onEvent(type, value); });
}

Contact ContactsApi::getContact(quint32 id) const
{
    return byId_.value(id, Contact());
}

// A failed contacts call yields an empty list, so the cache is emptied rather than left stale.
void ContactsApi::load()
{
    const QList<Contact> all = corvaneApi().getContacts(false);
    contacts_.clear();
    byId_.clear();
    for (const Contact& contact : all) {
        if (!contact.isRemoved()) contacts_.append(contact);
        // Removed contacts are kept here so that their ids still resolve to names.
        byId_.insert(contact.id(), contact);
    }
    self_ = corvaneApi().getSelfContact();
}

void ContactsApi::onEvent(int eventType, int value)
{
    if (eventType == event::CONTACTS_UPDATED) {
        Log::getByClassName(QStringLiteral("ContactsApi")).debug(QStringLiteral("[API EVENT] Contacts updated"));
        load();
    } else if (eventType == event::CV_STATUS_CHANGED && value == corvane_api::VPN_KEYS_ABSENT) {
        Log::getByClassName(QStringLiteral("ContactsApi")).debug(QStringLiteral("[API EVENT] VPN keys deleted"));
        // The self contact alone is dropped; the others stay until the next reload.
        self_ = Contact();
    }
}

ContactsApiProvider::ContactsApiProvider(QObject* parent) : QObject(parent)
{
    ContactsApi::instance(); // the cache subscribes first, so it reloads before we notify
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onEvent(type, value); });
}

ContactsApiProvider::~ContactsApiProvider()
{
    corvaneApi().unsubscribeFromEvents(this);
}

void ContactsApiProvider::onEvent(int eventType, int value)
{
    if (eventType == event::CONTACTS_UPDATED) {
        Log::getByObj(this).debug(QStringLiteral("[API EVENT] Contacts updated"));
        emit changed();
    } else if (eventType == event::CV_STATUS_CHANGED && value == corvane_api::VPN_KEYS_ABSENT) {
        Log::getByObj(this).debug(QStringLiteral("[API EVENT] VPN keys deleted"));
        emit changed();
    }
}

} // namespace cvgui
