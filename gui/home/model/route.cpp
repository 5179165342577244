/*
 * Turns a map of route options into the widget that fills the window. makeWindow() reads the route
 * with routeOf(), builds it through the factory registered for it, and falls back to the home page
 * when the route is absent, mistyped or refused. The factories sit in one shared map, so a page
 * has to be registered before its route is asked for.
 */
#include "home/model/route.h"

#include <QLabel>

#include <map>

#include "tools/log.h"

namespace cvgui {
namespace {

std::map<RouteInfo, RoutePageFactory>& factories()
{
    static std::map<RouteInfo, RoutePageFactory> registered;
    return registered;
}

QWidget* placeholder(RouteInfo route, QWidget* parent)
{
    auto* label = new QLabel(QString::fromLatin1(routeName(route)), parent);
    label->setObjectName(QStringLiteral("routePlaceholder"));
    label->setAccessibleName(QStringLiteral("Страница ") + QString::fromLatin1(routeName(route)));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QWidget* build(RouteInfo route, const RouteOptions& options, const ChangeWindow& changeWindow, QWidget* parent)
{
    const auto it = factories().find(route);
    // An entry holding an empty function counts as unregistered, since calling it would throw
    // std::bad_function_call.
    if (it == factories().end() || !it->second) return placeholder(route, parent);
    // A null result is passed on unchanged: it means the factory refused the options, which
    // makeWindow() treats differently from a missing registration.
    return it->second(options, changeWindow, parent);
}

} // namespace

RouteOptions routeOptions(RouteInfo route)
{
    RouteOptions options;
    options.insert(route_keys::routeName, QVariant::fromValue(route));
    return options;
}

std::optional<RouteInfo> routeOf(const RouteOptions& options)
{
    const auto it = options.constFind(route_keys::routeName);
    // The type must match exactly, so a plain 3 or the text "migrationProcess" is rejected.
    // Without this check, a value that can't be converted would come out as 0, which is home.
    if (it == options.constEnd() || it->metaType() != QMetaType::fromType<RouteInfo>()) return std::nullopt;
    return it->value<RouteInfo>();
}

const char* routeName(RouteInfo route)
{
    switch (route) {
        case RouteInfo::home: return "home";
        case RouteInfo::migrationHome: return "migrationHome";
        case RouteInfo::migrationSelectDirectoryDb: return "migrationSelectDirectoryDb";
        case RouteInfo::migrationProcess: return "migrationProcess";
        case RouteInfo::hybridStatistics: return "hybridStatistics";
        case RouteInfo::encryptionProcess: return "encryptionProcess";
        case RouteInfo::encryptionProcessErrorHandler: return "encryptionProcessErrorHandler";
        case RouteInfo::encryptionStatistics: return "encryptionStatistics";
        case RouteInfo::decryptionProcess: return "decryptionProcess";
        case RouteInfo::decryptionStatistics: return "decryptionStatistics";
        case RouteInfo::restriction: return "restriction";
    }
    // Reached only by a value outside the enum, such as 11 cast to RouteInfo. The switch has no
    // default, so compilers can warn when a new route lacks a case.
    return "unknown";
}

void ManagerRoute::registerPage(RouteInfo route, RoutePageFactory factory)
{
    factories()[route] = std::move(factory);
}

void ManagerRoute::clearRegistrations()
{
    factories().clear();
}

QWidget* ManagerRoute::makeWindow(const RouteOptions& options, const ChangeWindow& changeWindow, QWidget* parent)
{
    const auto route = routeOf(options);
    // Home is left to the last line, so its factory isn't tried twice.
    if (route && *route != RouteInfo::home) {
        if (QWidget* page = build(*route, options, changeWindow, parent)) return page;
        Log::getByClassName(QStringLiteral("ManagerRoute"))
            .error(QStringLiteral("Route options of %1 are missing or of the wrong type; showing the home page")
                       .arg(QString::fromLatin1(routeName(*route))));
    } else if (!route && options.contains(route_keys::routeName)) {
        Log::getByClassName(QStringLiteral("ManagerRoute"))
            .error(QStringLiteral("Route name is not a route; showing the home page"));
    }
    // Options without a route name arrive here with nothing logged. The home factory gets the
    // original options, including the name of a refused route.
    return build(RouteInfo::home, options, changeWindow, parent);
}

} // namespace cvgui
