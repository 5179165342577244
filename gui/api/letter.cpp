/*
 * Implements the letter as a view of one shared protobuf message. Getters convert its fields to Qt
 * types, the state tests derive from the letter type, and the modifying methods write straight
 * into the message, so every holder sees the change but nothing is sent to the service. Receivers
 * and sender are resolved through the contacts cache, attachments through service calls.
 */
#include "api/letter.h"

#include <stdexcept>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "api/date_time.h"

namespace cvgui {

Letter::Letter() : message_(std::make_shared<corvane_api::Letter>())
{
    message_->set_creation_date_time(static_cast<quint32>(QDateTime::currentSecsSinceEpoch()));
}

Letter::Letter(corvane_api::Letter message) : message_(std::make_shared<corvane_api::Letter>(std::move(message))) {}

// A null pointer becomes an empty message, so accessors can dereference message_ unchecked. Unlike
// in a letter made by Letter(), the creation time is then 0.
Letter::Letter(std::shared_ptr<corvane_api::Letter> message)
    : message_(message ? std::move(message) : std::make_shared<corvane_api::Letter>())
{
}

QList<quint32> Letter::attachmentIds() const
{
    return QList<quint32>(message_->attachment_ids().begin(), message_->attachment_ids().end());
}

QString Letter::regNumber() const
{
    return QString::fromStdString(message_->reg_number()).replace(QLatin1Char('\t'), QLatin1Char(' '));
}

QDateTime Letter::creationDateTime() const
{
    return localDateTime(message_->creation_date_time());
}
// An unset time reads as 0 and gives the valid date of the epoch, so isNull() cannot tell that a
// letter was not sent.
QDateTime Letter::sendingDateTime() const
{
    return localDateTime(message_->sending_date_time());
}
QDateTime Letter::receivingDateTime() const
{
    return localDateTime(message_->receiving_date_time());
}

bool Letter::isIncoming() const
{
    switch (type()) {
        case corvane_api::LETTER_INCOMING:
        case corvane_api::LETTER_INCOMING_UNREAD:
        case corvane_api::LETTER_INCOMING_AUDIT:
        case corvane_api::LETTER_INCOMING_AUDIT_UNREAD: return true;
        default: return false;
    }
}

bool Letter::isIncomingUnread() const
{
    return type() == corvane_api::LETTER_INCOMING_UNREAD || type() == corvane_api::LETTER_INCOMING_AUDIT_UNREAD;
}

bool Letter::isInAudit() const
{
    return type() == corvane_api::LETTER_INCOMING_AUDIT || type() == corvane_api::LETTER_INCOMING_AUDIT_UNREAD ||
           type() == corvane_api::LETTER_OUTGOING_AUDIT;
}

// Only the unread part of the type changes: LETTER_INCOMING_AUDIT_UNREAD becomes
// LETTER_INCOMING_AUDIT, so the letter stays in audit. A second call returns false.
bool Letter::markAsRead()
{
    if (!isIncomingUnread()) return false;
    message_->set_type(isInAudit() ? corvane_api::LETTER_INCOMING_AUDIT : corvane_api::LETTER_INCOMING);
    return true;
}

QList<quint32> Letter::getReceiverIds(corvane_api::ReceiverType kind) const
{
    QList<quint32> ids;
    for (const auto& receiver : message_->receivers()) {
        if (kind == corvane_api::RECEIVER_ANY || receiver.type() == kind) ids.append(receiver.id());
    }
    return ids;
}

QList<Contact> Letter::getReceivers(corvane_api::ReceiverType kind) const
{
    QList<Contact> contacts;
    // One lookup per id, so order and duplicates are kept and the result is as long as the id
    // list.
    for (quint32 id : getReceiverIds(kind)) contacts.append(ContactsApi::instance().getContact(id));
    return contacts;
}

QString Letter::getReceiverNames(corvane_api::ReceiverType kind) const
{
    return Contact::getContactNames(getReceivers(kind));
}

void Letter::setReceiverIds(corvane_api::ReceiverType kind, const QList<quint32>& ids)
{
    // Checked before anything is removed, so the exception leaves the receivers unchanged.
    if (kind == corvane_api::RECEIVER_ANY) throw std::invalid_argument("It is impossible to set receiver type to ANY");
    auto* receivers = message_->mutable_receivers();
    // Runs backwards because a deletion shifts the later elements down; those still to be visited
    // keep their index. With receivers 1 (kind X), 2 (kind Y), 3 (kind X), setting X to 4 leaves
    // 2, 4.
    for (int i = receivers->size() - 1; i >= 0; --i) {
        if (receivers->Get(i).type() == kind) receivers->DeleteSubrange(i, 1);
    }
    for (quint32 id : ids) {
        auto* receiver = receivers->Add();
        receiver->set_id(id);
        receiver->set_type(kind);
    }
}

QList<Attachment> Letter::attachments() const
{
    QList<Attachment> attachments;
    for (quint32 id : message_->attachment_ids()) attachments.append(corvaneApi().getAttachment(id));
    return attachments;
}

Contact Letter::sender() const
{
    return ContactsApi::instance().getContact(senderId());
}

} // namespace cvgui
