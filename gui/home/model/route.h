// Full-window pages ("routes") and how one replaces another.
#pragma once

#include <QMetaType>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

namespace cvgui {

// Numbered as the pages of the window, in this order.
enum class RouteInfo : int {
    home = 0,
    migrationHome = 1,
    migrationSelectDirectoryDb = 2,
    migrationProcess = 3,
    hybridStatistics = 4,
    encryptionProcess = 5,
    encryptionProcessErrorHandler = 6,
    encryptionStatistics = 7,
    decryptionProcess = 8,
    decryptionStatistics = 9,
    restriction = 10,
};

// Where a mass encryption was started from; decides where its pages lead.
enum class InitialEncryptionRunState : int { Service = 0, Migration = 1 };

// An action without arguments carried in route options.
struct RouteAction {
    std::function<void()> run;
};

// Route options: "routeName" holds a RouteInfo; some routes read further keys.
using RouteOptions = QVariantMap;
using ChangeWindow = std::function<void(const RouteOptions&)>;

namespace route_keys {
inline const QString routeName = QStringLiteral("routeName");
inline const QString inputStorageDir = QStringLiteral("inputStorageDir");
inline const QString initialEncryptionRunState = QStringLiteral("initialEncryptionRunState");
inline const QString encryptionLetterResumeMessage = QStringLiteral("encryptionLetterResumeMessage");
inline const QString restrictionMessage = QStringLiteral("restrictionMessage");
inline const QString callbackForCloseApp = QStringLiteral("callbackForCloseApp");
} // namespace route_keys

RouteOptions routeOptions(RouteInfo route);
// The route of the options, or nothing when "routeName" is absent or not a RouteInfo.
std::optional<RouteInfo> routeOf(const RouteOptions& options);
const char* routeName(RouteInfo route);

// Builds the page of a route. Returns nullptr when a required option is
// missing or of the wrong kind; the caller then shows the home page.
using RoutePageFactory = std::function<QWidget*(const RouteOptions&, const ChangeWindow&, QWidget* parent)>;

class ManagerRoute {
public:
    // Pages register once at start-up, before the first window is made.
    static void registerPage(RouteInfo route, RoutePageFactory factory);
    static void clearRegistrations();

    // The page for the options: its registered factory; the home page for
    // options without a valid route or whose factory refuses them; a plain
    // placeholder naming the route when nothing is registered for it.
    static QWidget* makeWindow(const RouteOptions& options, const ChangeWindow& changeWindow, QWidget* parent);
};

} // namespace cvgui

Q_DECLARE_METATYPE(cvgui::RouteInfo)
Q_DECLARE_METATYPE(cvgui::InitialEncryptionRunState)
Q_DECLARE_METATYPE(cvgui::RouteAction)
