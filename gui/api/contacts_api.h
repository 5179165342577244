// The process-wide cache of contacts that turns node ids into names, and
// the notifying view of it for screens that redraw when contacts change.
// It lives beside the records because Letter reads it for senders and
// receivers, and the records sit below every page.
#pragma once

#include <QHash>
#include <QList>
#include <QObject>

#include "api/contact.h"
#include "api/event_types.h"

namespace cvgui {

class ContactsApi {
public:
    // Made, loaded and subscribed to service events at first use; never disposed.
    static ContactsApi& instance();

    // The contacts not removed, in the service's order.
    const QList<Contact>& contacts() const { return contacts_; }
    const Contact& selfContact() const { return self_; }
    // Removed or not; an empty contact for an id never reported.
    Contact getContact(quint32 id) const;
    // Asks the service again for every contact and the self contact.
    void load();

private:
    ContactsApi();
    void onEvent(int eventType, int value);

    QList<Contact> contacts_;
    QHash<quint32, Contact> byId_;
    Contact self_;
};

// Notifies (changed) when the contacts were reloaded or the VPN keys went
// away; the cache has reloaded by then. Subscribes when made, unsubscribes
// when destroyed.
class ContactsApiProvider : public QObject {
    Q_OBJECT
public:
    explicit ContactsApiProvider(QObject* parent = nullptr);
    ~ContactsApiProvider() override;

    ContactsApi& contacts() const { return ContactsApi::instance(); }

signals:
    void changed();

private:
    void onEvent(int eventType, int value);
};

} // namespace cvgui
