// A letter of the store, shared between the models that show it: changes
// made through one copy (setters, markAsRead, receivers) are seen by all,
// and saveLetter/sendLetter send that same message.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

#include "api/attachment.h"
#include "api/contact.h"
#include "letter.pb.h"

namespace cvgui {

class Letter {
public:
    // A new letter: id 0, created now (whole seconds), incoming, no receivers.
    Letter();
    explicit Letter(corvane_api::Letter message);
    explicit Letter(std::shared_ptr<corvane_api::Letter> message);

    // Flag bits of `flags`.
    static constexpr quint32 kMessageInAttachment = 1;
    static constexpr quint32 kEncrypted = 2;
    static constexpr quint32 kPackedMessage = 4;
    static constexpr quint32 kPackedAttachments = 8;

    quint32 id() const { return message_->id(); }
    corvane_api::LetterType type() const { return message_->type(); }
    quint32 mailFolderId() const { return message_->mail_folder_id(); }
    quint32 mailFolderType() const { return message_->mail_folder_type(); }
    quint32 senderId() const { return message_->sender_id(); }
    quint32 flags() const { return message_->flags(); }
    QString subject() const { return QString::fromStdString(message_->subject()); }
    QString message() const { return QString::fromStdString(message_->message()); }
    QList<quint32> attachmentIds() const;
    void setSubject(const QString& subject) { message_->set_subject(subject.toStdString()); }
    void setMessage(const QString& message) { message_->set_message(message.toStdString()); }

    // The registration number with each tab shown as a blank.
    QString regNumber() const;
    QDateTime creationDateTime() const;
    QDateTime sendingDateTime() const;
    QDateTime receivingDateTime() const;

    bool isDraft() const { return type() == corvane_api::LETTER_OUTGOING_DRAFT; }
    bool hasReceivers() const { return message_->receivers_size() > 0; }
    bool isSendable() const { return isDraft() && hasReceivers(); }
    bool hasAttachments() const { return message_->attachment_ids_size() > 0; }
    bool isIncoming() const;
    bool isIncomingUnread() const;
    bool isInAudit() const;
    bool hasLetterMessageInAttachment() const { return (flags() & kMessageInAttachment) != 0; }
    bool hasEncrypted() const { return (flags() & kEncrypted) != 0; }
    bool hasPackedMessage() const { return (flags() & kPackedMessage) != 0; }
    bool hasPackedAttachment() const { return (flags() & kPackedAttachments) != 0; }
    void setEncryptedMode() { message_->set_flags(flags() | kEncrypted); }
    void setDecryptedMode() { message_->set_flags(flags() & ~kEncrypted); }
    // Local change only: an unread incoming letter becomes read; false for
    // any other letter, which stays as it is.
    bool markAsRead();

    // Ids of the receivers of that kind in list order; RECEIVER_ANY: all.
    QList<quint32> getReceiverIds(corvane_api::ReceiverType kind) const;
    // Their contacts from the contacts cache (an unknown id: an empty contact).
    QList<Contact> getReceivers(corvane_api::ReceiverType kind) const;
    QString getReceiverNames(corvane_api::ReceiverType kind) const;
    // Replaces the receivers of that kind, appended after the others.
    // Throws std::invalid_argument for RECEIVER_ANY.
    void setReceiverIds(corvane_api::ReceiverType kind, const QList<quint32>& ids);

    // Fetched from the service on every access, one call per attachment.
    QList<Attachment> attachments() const;
    Contact sender() const;

    const corvane_api::Letter& proto() const { return *message_; }
    const std::shared_ptr<corvane_api::Letter>& shared() const { return message_; }

private:
    std::shared_ptr<corvane_api::Letter> message_;
};

} // namespace cvgui
