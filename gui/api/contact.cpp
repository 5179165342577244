/*
 * Holds a contact's protobuf message behind a pointer that each constructor makes non-null, and
 * joins contact names into one string.
 */
#include "api/contact.h"

#include <QStringList>

namespace cvgui {

Contact::Contact() : message_(std::make_shared<corvane_api::Contact>()) {}

Contact::Contact(corvane_api::Contact message) : message_(std::make_shared<corvane_api::Contact>(std::move(message))) {}

Contact::Contact(std::shared_ptr<corvane_api::Contact> message)
    : message_(message ? std::move(message) : std::make_shared<corvane_api::Contact>())
{
}

// Names Ann and Bob give "Ann; Bob"; an empty list gives an empty string.
QString Contact::getContactNames(const QList<Contact>& contacts)
{
    QStringList names;
    for (const Contact& contact : contacts) names.append(contact.name());
    return names.join(QStringLiteral("; "));
}

} // namespace cvgui
