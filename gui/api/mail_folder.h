// A mail folder with its subtree.
#pragma once

#include <QList>
#include <QString>

#include <memory>

#include "mail_folder.pb.h"

namespace cvgui {

// Copies share one message. Two folders are equal when their ids are.
class MailFolder {
public:
    MailFolder();
    explicit MailFolder(corvane_api::MailFolder message);
    explicit MailFolder(std::shared_ptr<corvane_api::MailFolder> message);

    quint32 id() const { return message_->id(); }
    corvane_api::MailFolderType type() const { return message_->type(); }
    QString name() const { return QString::fromStdString(message_->name()); }
    // Each child wrapped anew, in order.
    QList<MailFolder> children() const;

    const corvane_api::MailFolder& proto() const { return *message_; }

    bool operator==(const MailFolder& other) const { return id() == other.id(); }

private:
    std::shared_ptr<corvane_api::MailFolder> message_;
};

} // namespace cvgui
