// A contact of the address book: a VPN node's identifier and name.
#pragma once

#include <QList>
#include <QString>

#include <memory>

#include "contact.pb.h"

namespace cvgui {

// Copies share one message.
class Contact {
public:
    Contact(); // an empty contact: id 0, no name, not removed
    explicit Contact(corvane_api::Contact message);
    explicit Contact(std::shared_ptr<corvane_api::Contact> message);

    quint32 id() const { return message_->id(); }
    QString name() const { return QString::fromStdString(message_->name()); }
    bool isRemoved() const { return message_->is_removed(); }

    const corvane_api::Contact& proto() const { return *message_; }

    // The names joined with "; " in list order.
    static QString getContactNames(const QList<Contact>& contacts);

private:
    std::shared_ptr<corvane_api::Contact> message_;
};

} // namespace cvgui
