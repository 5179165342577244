/*
 * Maps a service status to the entry of the status bar, gives its text and runs its action.
 * NEW_VERSION has no service status behind it: the status model sets it directly on its own event.
 */
#include "home/home_page/status_message.h"

#include "api/corvane_api.h"
#include "home/model/app_close_handler.h"
#include "tools/log.h"

namespace cvgui {

StatusMessage StatusMessage::valueOf(corvane_api::CorvaneStatus status)
{
    switch (status) {
        case corvane_api::VPN_STOPPED: return VPN_STOPPED;
        case corvane_api::VPN_KEYS_ABSENT: return VPN_KEYS_ABSENT;
        case corvane_api::TYPE_UNKNOWN_: return CV_API_ERROR;
        // Statuses not listed count as GOOD, which hides the bar.
        default: return GOOD;
    }
}

QString StatusMessage::text(Kind kind)
{
    switch (kind) {
        case GOOD: return QString();
        case CV_API_ERROR: return QStringLiteral("Ошибка загрузки библиотеки Telvor Corvane API");
        case VPN_STOPPED: return QStringLiteral("Telvor Client не запущен");
        case VPN_KEYS_ABSENT:
            return QStringLiteral("Ключи Telvor не установлены. Обратитесь к администратору сети Telvor.");
        case NEW_VERSION: return QStringLiteral("Доступна новая версия приложения");
    }
    return QString();
}

QString StatusMessage::text() const
{
    return text(kind_);
}

void StatusMessage::runAction() const
{
    if (!hasAction()) return;
    Log::getByClassName(QStringLiteral("StatusMessage")).debug(QStringLiteral("[USER] Restart app to new version"));
    // The core is told to stop before the restart is requested; entries without an action have
    // returned above.
    corvaneApi().stopCore();
    AppCloseHandler::instance().restart();
}

} // namespace cvgui
