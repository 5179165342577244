/*
 * Connects page kinds and routes to the functions that build their pages. Nothing is built at
 * registration; each factory makes a new page under the parent it is given when it is called. Two
 * routes need an option, which is read by a checking helper first, and a missing or unfit option
 * yields a null page instead of one with a guessed default.
 */
#include "home/service/register_service_pages.h"

#include "home/model/home_parts.h"
#include "home/service/encryption_pages.h"
#include "home/service/service_page.h"
#include "home/service/statistics_pages.h"

namespace cvgui {

std::optional<QString> textOption(const RouteOptions& options, const QString& key)
{
    const auto it = options.constFind(key);
    // The stored type must match exactly and nothing is converted: a number under this key counts
    // as absent, while an empty string is a value and is returned.
    if (it == options.constEnd() || it->metaType() != QMetaType::fromType<QString>()) return std::nullopt;
    return it->toString();
}

std::optional<InitialEncryptionRunState> runStateOption(const RouteOptions& options)
{
    const auto it = options.constFind(route_keys::initialEncryptionRunState);
    if (it == options.constEnd() || it->metaType() != QMetaType::fromType<InitialEncryptionRunState>()) {
        return std::nullopt;
    }
    const auto state = it->value<InitialEncryptionRunState>();
    // An enum variable can hold a value outside the two accepted here, so the right type alone is
    // not enough; a further run state would have to be added to this test to reach the page.
    if (state != InitialEncryptionRunState::Service && state != InitialEncryptionRunState::Migration) {
        return std::nullopt;
    }
    return state;
}

void registerServicePages()
{
    HomePageParts::setPageFactory(HomePageKind::Service, [](const HomeContext& context, QWidget* parent) -> QWidget* {
        return new ServicePage(context.changeWindow, parent);
    });
    ManagerRoute::registerPage(
        RouteInfo::encryptionProcess,
        [](const RouteOptions& options, const ChangeWindow& change, QWidget* parent) -> QWidget* {
            const auto mode = runStateOption(options);
            // The mode decides which kind of run the page starts, so without one no page is made.
            if (!mode) return nullptr;
            return new EncryptionLettersPage(change, ProgressWindowBuilder(ButtonBuilder()), *mode, parent);
        });
    ManagerRoute::registerPage(
        RouteInfo::decryptionProcess, [](const RouteOptions&, const ChangeWindow& change, QWidget* parent) -> QWidget* {
            return new DecryptionLettersPage(change, ProgressWindowBuilder(ButtonBuilder()), parent);
        });
    ManagerRoute::registerPage(
        RouteInfo::encryptionProcessErrorHandler,
        [](const RouteOptions& options, const ChangeWindow& change, QWidget* parent) -> QWidget* {
            const auto message = textOption(options, route_keys::encryptionLetterResumeMessage);
            // Only an absent or wrongly typed message stops the page; an empty one passes.
            if (!message) return nullptr;
            return new EncryptionLettersErrorHandlerPage(change, *message, parent);
        });
    ManagerRoute::registerPage(RouteInfo::encryptionStatistics,
                               [](const RouteOptions&, const ChangeWindow& change, QWidget* parent) -> QWidget* {
                                   return new EncryptionStatisticsPage(change, parent);
                               });
    ManagerRoute::registerPage(RouteInfo::decryptionStatistics,
                               [](const RouteOptions&, const ChangeWindow& change, QWidget* parent) -> QWidget* {
                                   return new DecryptionStatisticsPage(change, parent);
                               });
}

} // namespace cvgui
