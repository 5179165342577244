/*
 * Keeps the chosen receivers of a letter in three fields and compares them by node id with the
 * current address book. The editor reports each added or deleted chip here and redraws its rows on
 * changed(). checkReceivers() leaves its verdict in the error text without emitting, so the caller
 * has to notify when the text should appear. Changes by the user also set a flag that the owner
 * clears after a successful store.
 */
#include "home/letter/letter_new_contacts_model.h"

#include <QSet>

namespace cvgui {

const std::array<ReceiverTitleHint, 3>& receiverTitleHints()
{
    static const std::array<ReceiverTitleHint, 3> hints{{
        {corvane_api::RECEIVER_TO, QStringLiteral("Кому"), QStringLiteral("Нажмите \"Кому\" и выберите получателей")},
        {corvane_api::RECEIVER_COPY, QStringLiteral("Копия"),
         QStringLiteral("Нажмите \"Копия\" и выберите получателей")},
        {corvane_api::RECEIVER_HIDDEN, QStringLiteral("СК"), QStringLiteral("Нажмите \"СК\" и выберите получателей")},
    }};
    return hints;
}

LetterNewDialogContactsModel::LetterNewDialogContactsModel(QList<Contact> contacts, const InitialReceivers& initial,
                                                           QObject* parent)
    : QObject(parent), contacts_(std::move(contacts))
{
    // Fields that already have receivers open expanded; the "Кому" field is then opened even when
    // empty. The non-strict check at the end reports unavailable receivers at once but does not
    // complain about an empty list.
    for (const auto& kind : receiverTitleHints()) {
        Field& field = fields_[indexOf(kind.type)];
        if (initial) field.chosen = initial(kind.type);
        field.expanded = !field.chosen.isEmpty();
    }
    fields_[indexOf(corvane_api::RECEIVER_TO)].expanded = true;
    checkReceivers(false);
}

// Node 6699 is 1A2B in hex, so its name becomes "00001A2B".
Contact LetterNewDialogContactsModel::unknownReceiver(quint32 nodeId)
{
    corvane_api::Contact message;
    message.set_id(nodeId);
    message.set_name(QStringLiteral("%1").arg(nodeId, 8, 16, QLatin1Char('0')).toUpper().toStdString());
    return Contact(std::move(message));
}

QString LetterNewDialogContactsModel::displayName(const Contact& contact)
{
    return contact.name();
}

// The numbers match the order of receiverTitleHints(). Types other than copy and hidden fall into
// the first field.
int LetterNewDialogContactsModel::indexOf(corvane_api::ReceiverType type)
{
    switch (type) {
        case corvane_api::RECEIVER_COPY: return 1;
        case corvane_api::RECEIVER_HIDDEN: return 2;
        default: return 0;
    }
}

QList<Contact> LetterNewDialogContactsModel::getReceivers(corvane_api::ReceiverType type) const
{
    return fields_[indexOf(type)].chosen;
}

bool LetterNewDialogContactsModel::isReceiversFieldExpanded(corvane_api::ReceiverType type) const
{
    return fields_[indexOf(type)].expanded;
}

void LetterNewDialogContactsModel::setReceiversFieldExpanded(corvane_api::ReceiverType type)
{
    fields_[indexOf(type)].expanded = true;
    emit changed();
}

void LetterNewDialogContactsModel::onReceiverAdded(corvane_api::ReceiverType type, const Contact& contact)
{
    fields_[indexOf(type)].chosen.append(contact);
    changed_ = true;
    // The chips input that reports the addition already shows the chip, so a redraw is requested
    // only to take away an error.
    if (!errorText_.isEmpty()) {
        errorText_.clear();
        emit changed();
    }
}

// A node may be held twice, since additions are not checked for duplicates. If no record has the
// same address, deleting 5 from 5, 7, 5 leaves 7, 5.
void LetterNewDialogContactsModel::onReceiverDeleted(corvane_api::ReceiverType type, const Contact& contact)
{
    QList<Contact>& chosen = fields_[indexOf(type)].chosen;
    // The same record first; else the first one of that node.
    for (int i = 0; i < chosen.size(); ++i) {
        if (&chosen[i].proto() == &contact.proto()) {
            chosen.removeAt(i);
            changed_ = true;
            return;
        }
    }
    for (int i = 0; i < chosen.size(); ++i) {
        if (chosen[i].id() == contact.id()) {
            chosen.removeAt(i);
            changed_ = true;
            return;
        }
    }
}

void LetterNewDialogContactsModel::onReceiversSelectedViaAddrbook(corvane_api::ReceiverType type,
                                                                  const QList<Contact>& contacts)
{
    // An empty selection is a cancelled one: the error text and the changed flag stay as they
    // were.
    if (contacts.isEmpty()) return;
    fields_[indexOf(type)].chosen.append(contacts);
    changed_ = true;
    errorText_.clear();
    emit changed();
}

// `strict` matters only when there are no receivers. With contacts 1 and 2 and receivers 2 and 9,
// the error names 9 and the result is false.
bool LetterNewDialogContactsModel::checkReceivers(bool strict)
{
    const QList<Contact> all = getAllReceivers();
    if (all.isEmpty() && strict) {
        errorText_ = QStringLiteral("Укажите хотя бы одного получателя письма");
        return false;
    }
    QSet<quint32> known;
    for (const Contact& contact : contacts_) known.insert(contact.id());
    QList<Contact> unavailable;
    for (const Contact& receiver : all) {
        if (!known.contains(receiver.id())) unavailable.append(receiver);
    }
    if (unavailable.isEmpty()) {
        errorText_.clear();
        return true;
    }
    errorText_ =
        QStringLiteral("Отправка письма следующим получателям невозможна: ") + Contact::getContactNames(unavailable);
    return false;
}

// Chosen receivers stay even if they have left the address book; the new check names them in the
// error.
void LetterNewDialogContactsModel::updateContacts(QList<Contact> contacts)
{
    contacts_ = std::move(contacts);
    checkReceivers(false);
    emit changed();
}

QList<Contact> LetterNewDialogContactsModel::getAllReceivers() const
{
    QList<Contact> all;
    for (const Field& field : fields_) all.append(field.chosen);
    return all;
}

// Works by id and keeps the address book's order: contacts 1, 2, 3 with receiver 2 give 1, 3.
QList<Contact> LetterNewDialogContactsModel::getAllContactsExceptReceivers() const
{
    QSet<quint32> receivers;
    for (const Contact& receiver : getAllReceivers()) receivers.insert(receiver.id());
    QList<Contact> rest;
    for (const Contact& contact : contacts_) {
        if (!receivers.contains(contact.id())) rest.append(contact);
    }
    return rest;
}

} // namespace cvgui
