/*
 * Turns service events into the current StatusMessage and signals after each one it accepts. The
 * latest accepted event wins, whatever its kind; other event types and unknown status values
 * change nothing.
 */
#include "home/home_page/home_page_status_model.h"

#include "api/api_enums.h"
#include "api/corvane_api.h"
#include "api/event_types.h"
#include "tools/log.h"

namespace cvgui {

HomePageStatusModel::HomePageStatusModel(QObject* parent)
    : QObject(parent), message_(StatusMessage::valueOf(corvaneApi().getStatus()))
{
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onEvent(type, value); });
}

HomePageStatusModel::~HomePageStatusModel()
{
    // The callback holds this, so it must be withdrawn before the object goes.
    corvaneApi().unsubscribeFromEvents(this);
}

void HomePageStatusModel::setStatusMessage(StatusMessage message)
{
    // Stored before the signal, because listeners read statusMessage() back.
    message_ = message;
    emit changed();
}

void HomePageStatusModel::onEvent(int eventType, int value)
{
    if (eventType == event::CV_STATUS_CHANGED) {
        const auto status = enumValueOf<corvane_api::CorvaneStatus>(value);
        if (!status) return;
        Log::getByObj(this).debug(QStringLiteral("[API EVENT] CV status changed: ") + enumName(*status));
        setStatusMessage(StatusMessage::valueOf(*status));
    } else if (eventType == event::NEW_VERSION_AVAILABLE) {
        Log::getByObj(this).debug(QStringLiteral("[API EVENT] New version available"));
        setStatusMessage(StatusMessage::NEW_VERSION);
    }
}

} // namespace cvgui
