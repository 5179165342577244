/*
 * Holds a folder message that copies share, replacing a null pointer with an empty message so that
 * accessors need no check.
 */
#include "api/mail_folder.h"

namespace cvgui {

MailFolder::MailFolder() : message_(std::make_shared<corvane_api::MailFolder>()) {}

MailFolder::MailFolder(corvane_api::MailFolder message)
    : message_(std::make_shared<corvane_api::MailFolder>(std::move(message)))
{
}

MailFolder::MailFolder(std::shared_ptr<corvane_api::MailFolder> message)
    : message_(message ? std::move(message) : std::make_shared<corvane_api::MailFolder>())
{
}

QList<MailFolder> MailFolder::children() const
{
    QList<MailFolder> children;
    // Copies the child's whole subtree into a message of its own, so it outlives this folder.
    for (const auto& child : message_->children()) children.append(MailFolder(child));
    return children;
}

} // namespace cvgui
