/*
 * Builds receipts around a message that is never null after construction, and converts the
 * creation time on each call.
 */
#include "api/receipt.h"

#include "api/date_time.h"

namespace cvgui {

Receipt::Receipt() : message_(std::make_shared<corvane_api::Receipt>()) {}

Receipt::Receipt(corvane_api::Receipt message) : message_(std::make_shared<corvane_api::Receipt>(std::move(message))) {}

// A non-null message is shared with the caller, not copied; null becomes an empty message, so the
// getters need no check.
Receipt::Receipt(std::shared_ptr<corvane_api::Receipt> message)
    : message_(message ? std::move(message) : std::make_shared<corvane_api::Receipt>())
{
}

QDateTime Receipt::creationDateTime() const
{
    return localDateTime(message_->creation_date_time());
}

} // namespace cvgui
