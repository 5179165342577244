// A receipt of a letter: sent, delivered, read and so on, per receiver.
#pragma once

#include <QDateTime>

#include <memory>

#include "receipt.pb.h"

namespace cvgui {

// Copies share one message.
class Receipt {
public:
    Receipt();
    explicit Receipt(corvane_api::Receipt message);
    explicit Receipt(std::shared_ptr<corvane_api::Receipt> message);

    quint32 id() const { return message_->id(); }
    corvane_api::ReceiptType type() const { return message_->type(); }
    QDateTime creationDateTime() const;
    quint32 senderId() const { return message_->sender_id(); }
    quint32 receiverId() const { return message_->receiver_id(); }

    const corvane_api::Receipt& proto() const { return *message_; }

private:
    std::shared_ptr<corvane_api::Receipt> message_;
};

} // namespace cvgui
