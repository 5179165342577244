// The receivers of the letter being edited, by kind, with their check against
// the address book.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <array>
#include <functional>

#include "api/contact.h"
#include "letter.pb.h"

namespace cvgui {

struct ReceiverTitleHint {
    corvane_api::ReceiverType type;
    QString title;
    QString hint;
};

// "Кому", "Копия", "СК" in this order.
const std::array<ReceiverTitleHint, 3>& receiverTitleHints();

class LetterNewDialogContactsModel : public QObject {
    Q_OBJECT
public:
    using InitialReceivers = std::function<QList<Contact>(corvane_api::ReceiverType)>;

    LetterNewDialogContactsModel(QList<Contact> contacts, const InitialReceivers& initial, QObject* parent = nullptr);

    // A receiver the address book does not hold keeps its node id; its name is
    // that id as eight upper-case hex digits.
    static Contact unknownReceiver(quint32 nodeId);
    static QString displayName(const Contact& contact);

    QList<Contact> getReceivers(corvane_api::ReceiverType type) const;
    bool isReceiversFieldExpanded(corvane_api::ReceiverType type) const;
    void setReceiversFieldExpanded(corvane_api::ReceiverType type);
    void onReceiverAdded(corvane_api::ReceiverType type, const Contact& contact);
    void onReceiverDeleted(corvane_api::ReceiverType type, const Contact& contact);
    void onReceiversSelectedViaAddrbook(corvane_api::ReceiverType type, const QList<Contact>& contacts);
    bool checkReceivers(bool strict);
    void updateContacts(QList<Contact> contacts);

    QList<Contact> getAllReceivers() const;
    QList<Contact> getAllContactsExceptReceivers() const;
    const QList<Contact>& contacts() const { return contacts_; }

    bool isChanged() const { return changed_; }
    void clearChanged() { changed_ = false; }
    const QString& errorText() const { return errorText_; }
    // The model's own notification (the dialog rebuilds the receivers rows).
    void notify() { emit changed(); }

signals:
    void changed();

private:
    struct Field {
        QList<Contact> chosen;
        bool expanded = false;
    };
    static int indexOf(corvane_api::ReceiverType type);

    QList<Contact> contacts_;
    std::array<Field, 3> fields_;
    bool changed_ = false;
    QString errorText_;
};

} // namespace cvgui
