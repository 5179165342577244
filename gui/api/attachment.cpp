/*
 * Wraps a protobuf message in a shared pointer that each constructor leaves non-null, because the
 * accessors dereference it unchecked.
 */
#include "api/attachment.h"

#include "api/date_time.h"

namespace cvgui {

Attachment::Attachment() : message_(std::make_shared<corvane_api::Attachment>()) {}

Attachment::Attachment(corvane_api::Attachment message)
    : message_(std::make_shared<corvane_api::Attachment>(std::move(message)))
{
}

// A null pointer is replaced by an empty message.
Attachment::Attachment(std::shared_ptr<corvane_api::Attachment> message)
    : message_(message ? std::move(message) : std::make_shared<corvane_api::Attachment>())
{
}

QDateTime Attachment::creationDateTime() const
{
    return localDateTime(message_->creation_date_time());
}

} // namespace cvgui
