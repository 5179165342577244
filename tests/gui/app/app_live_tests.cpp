// The first page, the status bar and the log level against the real
// bridge, service and vpnsim.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include "api/corvane_api.h"
#include "api/start_up.h"
#include "app/main_window.h"
#include "app/shell_pages.h"
#include "app/start_route.h"
#include "home/home_page/home_page.h"
#include "home/restrictions_for_run_page/restrictions_for_run_page.h"
#include "live_service.h"
#include "tools/log.h"
#include "tools/prefs.h"
#include "widgets/confirmation_dialog.h"

namespace cvgui {
namespace {

using corvane_api::CorvaneStatus;

// Sets the own node's VPN or keys through the network's control tool.
bool vpnsim(const cvtest::LiveService& live, const QString& option)
{
    // execute waits for the tool to end and gives a negative number if it cannot start, so true
    // means that it ran and exited with 0.
    return QProcess::execute(QString::fromStdString((cvtest::LiveService::libDir() / "vpnsim").string()),
                             {QStringLiteral("state"), QString::fromStdString(live.vpnNetwork().string()),
                              QStringLiteral("0000000A"), option}) == 0;
}

bool waitForStatus(CorvaneStatus status)
{
    // Asks the service again until the status matches or 20 seconds pass, since a change in the
    // network does not show at once.
    return QTest::qWaitFor([&] { return corvaneApi().getStatus() == status; }, 20000);
}

// Options without a known route give an empty string, so a comparison fails with a readable text
// instead of dereferencing an empty optional.
QString routeOfStart()
{
    const auto route = routeOf(decideStartRoute());
    return route ? QString::fromLatin1(routeName(*route)) : QString();
}

TEST(AppLiveTest, FirstPageFollowsTheStoresMigrationState)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    // A fresh store: the migration's start page.
    EXPECT_EQ(routeOfStart(), QStringLiteral("migrationHome"));

    // With the migration marked as skipped, the same store leads to the home page.
    ASSERT_TRUE(corvaneApi().updateParameterValue(QStringLiteral("migration.skipped"), 1));
    EXPECT_EQ(routeOfStart(), QStringLiteral("home"));

    // migration.skipped is still 1 here, so this also shows that the emergency state 2 takes
    // precedence over a skipped migration.
    ASSERT_TRUE(corvaneApi().updateParameterValue(QStringLiteral("migration.state"), 2));
    const RouteOptions options = decideStartRoute();
    EXPECT_EQ(routeOf(options), RouteInfo::restriction);
    EXPECT_EQ(options.value(route_keys::restrictionMessage).toString(), start_texts::migrationEmergency);

    // The page shows that text in its box.
    ManagerRoute::clearRegistrations();
    // startShell can only build pages that are registered. Registrations outlive a test, so they
    // are cleared before this call and again at the end.
    registerShellPages();
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    auto* page = qobject_cast<RestrictionsForRunPage*>(window.startShell(options)->page());
    ASSERT_NE(page, nullptr);
    // The dialog may appear only after the event loop has run, so the test waits for it instead of
    // reading it straight away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->dialog() != nullptr; }));
    EXPECT_EQ(page->dialog()->messageLabel()->text(), start_texts::migrationEmergency);
    // Closes the dialog while its page and window still exist; both go at the end of the test.
    page->dialog()->reject();
    ManagerRoute::clearRegistrations();
    HomePageParts::clear();
}

TEST(AppLiveTest, KeysRemovedGiveTheRestrictionWithTheKeysText)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    // Starts from a good status, so that the restriction below can only come from the keys being
    // switched off.
    ASSERT_TRUE(waitForStatus(corvane_api::TYPE_GOOD_));
    ASSERT_TRUE(vpnsim(live, QStringLiteral("keys=off")));
    // decideStartRoute must run after the service has noticed the missing keys; called sooner, it
    // could still see the good status.
    ASSERT_TRUE(waitForStatus(corvane_api::VPN_KEYS_ABSENT));
    const RouteOptions options = decideStartRoute();
    EXPECT_EQ(routeOf(options), RouteInfo::restriction);
    EXPECT_EQ(options.value(route_keys::restrictionMessage).toString(),
              QStringLiteral("Ключи Telvor не установлены. Обратитесь к администратору сети Telvor."));
}

TEST(AppLiveTest, StatusBarFollowsTheVpn)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    ASSERT_TRUE(waitForStatus(corvane_api::TYPE_GOOD_));
    // The page is created while the status is good, so the bar must start hidden and any later
    // change comes from the VPN.
    HomePage page({});
    page.resize(1000, 700);
    page.show();
    StatusBar* bar = page.statusBar();
    EXPECT_FALSE(bar->isVisible());

    ASSERT_TRUE(vpnsim(live, QStringLiteral("vpn=off")));
    // Nothing in the test tells the page about the change. The page has to find it out while the
    // event loop runs, within 20 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 20000));
    EXPECT_EQ(bar->messageLabel()->text(), QStringLiteral("Telvor Client не запущен"));
    EXPECT_FALSE(bar->restartButton()->isVisible());

    ASSERT_TRUE(vpnsim(live, QStringLiteral("vpn=on")));
    // The bar must also go away by itself once the VPN is back, without the page being built
    // again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !bar->isVisible(); }, 20000));
}

TEST(AppLiveTest, StoredLevelDecidesWhatTheServiceLogs)
{
    // Here stored is the GUI's level, and debugLines says whether the service must log the
    // creation of a folder at that level.
    struct Case {
        int stored;
        bool debugLines;
    };
    // The GUI's scale runs against the service's: stored 1 and 0 are sent as 3 and 4, which
    // include the folder line, while 4 and 3 are sent as 0 and 1, which leave it out.
    const Case cases[] = {{4, false}, {1, true}, {0, true}, {3, false}};
    int folder = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // A new service per row, so its log holds no folder line written under another level.
        cvtest::LiveService live;
        ASSERT_TRUE(live.ok()) << live.error();
        // The service makes its work directory when it starts.
        ASSERT_FALSE(corvaneApi().getWorkDir().isEmpty());
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
        Prefs::instance().init(QString::fromStdString(live.workDir().string()));
        // Writes the level through Prefs itself and then resets it, so that openLogAndPreferences
        // has to read the value back from the file as a new process would.
        Prefs::instance().setInt(QString::fromLatin1(Prefs::kLogLevelKey), c.stored);
        Prefs::instance().resetForTesting();
        EXPECT_EQ(openLogAndPreferences(), QString::fromStdString(live.workDir().string()));
        const QString name = QStringLiteral("Папка %1").arg(++folder);
        ASSERT_EQ(corvaneApi().createMailFolder(0, name, corvane_api::USER_DEFINED_FOLDER),
                  corvane_api::NO_ERROR_CREATE_ITEM);
        // The line contains the folder's name, and the numbered name ties it to this row's
        // request.
        const bool logged = live.serviceLog().find("Created folder name: " + name.toStdString()) != std::string::npos;
        EXPECT_EQ(logged, c.debugLines) << live.serviceLog();
        // Both singletons are tied to this row's work directory until they are reset.
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
    }
}

// The program itself: it starts the service through the bridge and keeps its
// log and preferences in the service's work directory.
TEST(AppLiveTest, TheProgramStartsTheServiceAndKeepsItsFilesBesideIt)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    const QDir work(QString::fromStdString(live.workDir().string()));
    QProcess gui;
    // The program's own output goes to the test's output, where it helps to explain a failed
    // start.
    gui.setProcessChannelMode(QProcess::ForwardedChannels);
    gui.start(QStringLiteral(CORVANE_GUI_PROGRAM), {});
    ASSERT_TRUE(gui.waitForStarted());
    // Both files must appear, as they come from separate parts of start-up. The limit of 30
    // seconds covers starting the program and the service.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return QFile::exists(work.filePath(QStringLiteral("shared_preferences.json"))) &&
                   QFile::exists(work.filePath(QStringLiteral("corvane_ui.log")));
        },
        30000));
    EXPECT_TRUE(live.waitStarted(1)) << live.serviceLog();
    QFile prefs(work.filePath(QStringLiteral("shared_preferences.json")));
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    // A first start stores the default level 1 and nothing else.
    EXPECT_EQ(prefs.readAll(), QByteArray(R"({"corvane.PrefsKey.logLevel":1})"));
    // The files alone would also be there if the program had written them and then ended.
    EXPECT_EQ(gui.state(), QProcess::Running);
    // kill ends the program at once, without its close sequence, and the wait makes sure that it
    // does not outlive the test.
    gui.kill();
    gui.waitForFinished();
}

} // namespace
} // namespace cvgui
