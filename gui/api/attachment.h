// An attachment record of the service.
#pragma once

#include <QDateTime>
#include <QString>

#include <memory>

#include "attachment.pb.h"

namespace cvgui {

// Copies share one message.
class Attachment {
public:
    Attachment(); // around an empty message
    explicit Attachment(corvane_api::Attachment message);
    explicit Attachment(std::shared_ptr<corvane_api::Attachment> message);

    quint32 id() const { return message_->id(); }
    QString name() const { return QString::fromStdString(message_->name()); }
    quint32 size() const { return message_->size(); }
    QDateTime creationDateTime() const;

    const corvane_api::Attachment& proto() const { return *message_; }

private:
    std::shared_ptr<corvane_api::Attachment> message_;
};

} // namespace cvgui
