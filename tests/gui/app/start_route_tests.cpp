// The first route from recorded service answers, and the shell's pages.
#include "app/start_route.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/corvane_api_native.h"
#include "api/native_events.h"
#include "app/main_window.h"
#include "app/shell_pages.h"
#include "fake_service.h"
#include "home/home_page/home_page.h"
#include "home/model/app_close_handler.h"
#include "home/restrictions_for_run_page/restrictions_for_run_page.h"
#include "stdout_capture.h"

namespace cvgui {
namespace {

using cvtest::FakeService;

// Checks which page the program starts with and how the shell shows the pages it is asked for.
// install() loads a fake service with one set of Answers, decideStartRoute() queries it, and
// describe() flattens the resulting options into one line of text that the cases can compare. The
// shell tests share a fixture that registers the pages, and they drive MainWindow and MyApp by
// route options and clicks. Registrations, home page parts and the exit action belong to the whole
// process, so they are cleared between uses.
const QString kKeysText = QStringLiteral("Ключи Telvor не установлены. Обратитесь к администратору сети Telvor.");

// What the service answers to the decision's queries.
struct Answers {
    // The defaults describe a healthy service with a fresh store: nothing running, parameters at
    // 0, no letters or folders. A case names just what differs from that; with no change at all
    // the route is migrationHome.
    corvane_api::CorvaneStatus status = corvane_api::TYPE_GOOD_;
    corvane_api::MigrationProcessState migration = corvane_api::IDLE;
    // One entry for each successive query, the last one repeated from then on. The list must hold
    // at least one entry, since install() reads index 0 on the first query whatever the size.
    std::vector<corvane_api::MassEncryptionProcessState> mass = {corvane_api::MASS_ENCRYPTION_PROCESS_IDLE};
    // A key missing here is answered with 0, so an absent parameter and a stored zero look the
    // same to the decision.
    std::map<std::string, int> parameters;
    quint32 letters = 0;
    quint32 userFolders = 0;
};

// The handlers keep their own copies of the answers, so the caller's Answers may go before the
// queries come. The fake is cleared first; answers a test adds itself, such as the one for
// StopCore, are therefore set after this call.
void install(FakeService& fake, const Answers& a)
{
    fake.clearHandlers();
    fake.on("GetStatus", [a] {
        corvane_api::CorvaneStatusResponse r;
        r.set_status(a.status);
        return r;
    });
    fake.on("GetMigrationProcessState", [a] {
        corvane_api::MigrationProcessStateResponse r;
        r.set_operation_status(1);
        r.set_data(a.migration);
        return r;
    });
    // A lambda that is not mutable cannot change a captured number, and a copy of it would count
    // on its own. The shared counter avoids both, and a new one for each install() starts every
    // case at the first mass state.
    auto calls = std::make_shared<std::size_t>(0);
    fake.on("GetMassEncryptionProcessState", [a, calls] {
        corvane_api::MassEncryptionProcessStateResponse r;
        r.set_operation_status(1);
        // With two entries the first query reads index 0, the second index 1, and the third min(2,
        // 1) = 1 again.
        r.set_data(a.mass[std::min(*calls, a.mass.size() - 1)]);
        ++*calls;
        return r;
    });
    fake.on("GetParameterValue", [a](const corvane_api::ParameterValueRequest& request) {
        corvane_api::ParameterValueResponse r;
        r.set_operation_status(1);
        const auto it = a.parameters.find(request.key_name());
        r.set_data(it == a.parameters.end() ? 0 : it->second);
        return r;
    });
    fake.on("GetAllLettersCount", [a] {
        corvane_api::LettersCountResponse r;
        r.set_is_operation_successful(true);
        r.set_count(a.letters);
        return r;
    });
    fake.on("GetUserDefinedMailFoldersCount", [a] {
        corvane_api::MailFolderCountResponse r;
        r.set_operation_status(1);
        r.set_count(a.userFolders);
        return r;
    });
}

// Gives the route name followed by the other keys as key=value, for example "encryptionProcess
// initialEncryptionRunState=Service". The keys are sorted so that the text does not depend on the
// container's order, and "?" stands for options from which routeOf() gets no route.
QString describe(const RouteOptions& options)
{
    const auto route = routeOf(options);
    QString text = route ? QString::fromLatin1(routeName(*route)) : QStringLiteral("?");
    QStringList keys = options.keys();
    // The name already opens the line; left in the list, its key would be written a second time.
    keys.removeAll(route_keys::routeName);
    keys.sort();
    for (const QString& key : keys) {
        const QVariant value = options.value(key);
        text += QLatin1Char(' ') + key + QLatin1Char('=');
        // The stored type is compared exactly, with no conversion tried, so a value of another
        // type shows up as its type name in angle brackets and fails the comparison.
        if (value.metaType() == QMetaType::fromType<QString>()) {
            text += value.toString();
        } else if (value.metaType() == QMetaType::fromType<InitialEncryptionRunState>()) {
            text += value.value<InitialEncryptionRunState>() == InitialEncryptionRunState::Migration
                        ? QStringLiteral("Migration")
                        : QStringLiteral("Service");
        } else if (value.metaType() == QMetaType::fromType<RouteAction>()) {
            // An action has no text to compare, so the line records just that one is present. What
            // it does is checked by running it in the tests further down.
            text += QStringLiteral("action");
        } else {
            text += QStringLiteral("<") + QString::fromLatin1(value.typeName()) + QStringLiteral(">");
        }
    }
    return text;
}

// Several cases make more than one condition true, so the expected route also fixes which one
// wins: absent keys come before a running migration, that before a running mass encryption, and
// the stored parameters and the contents of the store count when nothing is running.
TEST(StartRouteTest, FirstHoldingTestDecides)
{
    const QString emergency = start_texts::migrationEmergency;
    const QString resume = start_texts::encryptionResume;
    using namespace corvane_api;
    struct Case {
        const char* what;
        std::function<void(Answers&)> set;
        QString route;
    };
    const Case cases[] = {
        {"keys absent beat a running migration",
         [](Answers& a) {
             a.status = VPN_KEYS_ABSENT;
             a.migration = IN_PROGRESS;
             a.mass = {MASS_ENCRYPTION_PROCESS_IN_PROGRESS};
         },
         QStringLiteral("restriction callbackForCloseApp=action restrictionMessage=") + kKeysText},
        {"a running migration beats a mass encryption",
         [](Answers& a) {
             a.migration = IN_PROGRESS;
             a.mass = {MASS_ENCRYPTION_PROCESS_IN_PROGRESS};
         },
         QStringLiteral("migrationProcess")},
        {"VPN stopped does not restrict",
         [](Answers& a) {
             a.status = VPN_STOPPED;
             a.migration = IN_PROGRESS;
         },
         QStringLiteral("migrationProcess")},
        {"a mass encryption from the service page", [](Answers& a) { a.mass = {MASS_ENCRYPTION_PROCESS_IN_PROGRESS}; },
         QStringLiteral("encryptionProcess initialEncryptionRunState=Service")},
        {"a mandatory mass encryption from the migration",
         [](Answers& a) {
             // The same running encryption as in the case above; the parameter at 1 is what turns
             // the run state from Service into Migration.
             a.mass = {MASS_ENCRYPTION_PROCESS_IN_PROGRESS};
             a.parameters = {{"encryption.mandatory_state", 1}};
         },
         QStringLiteral("encryptionProcess initialEncryptionRunState=Migration")},
        {"a mass decryption, asked for a second time",
         [](Answers& a) {
             // The first query is answered with idle, so this route comes out only if the decision
             // asks for the mass state again.
             a.mass = {MASS_ENCRYPTION_PROCESS_IDLE, MASS_DECRYPTION_PROCESS_IN_PROGRESS};
         },
         QStringLiteral("decryptionProcess")},
        {"a fresh store", [](Answers&) {}, QStringLiteral("migrationHome")},
        {"migration declined",
         [](Answers& a) {
             a.parameters = {{"migration.skipped", 1}};
         },
         QStringLiteral("home")},
        {"migration failed critically",
         [](Answers& a) {
             a.parameters = {{"migration.state", 2}};
         },
         QStringLiteral("restriction callbackForCloseApp=action restrictionMessage=") + emergency},
        {"migrated, mandatory encryption unfinished",
         [](Answers& a) {
             // With migration.state at 4 the second parameter decides: 1 leads to the resume page
             // here, 2 leads home in the next case.
             a.parameters = {{"migration.state", 4}, {"encryption.mandatory_state", 1}};
         },
         QStringLiteral("encryptionProcessErrorHandler encryptionLetterResumeMessage=") + resume},
        {"migrated, encryption complete",
         [](Answers& a) {
             a.parameters = {{"migration.state", 4}, {"encryption.mandatory_state", 2}};
         },
         QStringLiteral("home")},
        {"a store with letters cannot take a migration", [](Answers& a) { a.letters = 3; }, QStringLiteral("home")},
        {"a store with user folders cannot take a migration", [](Answers& a) { a.userFolders = 1; },
         QStringLiteral("home")},
        {"a store with letters, mandatory encryption unfinished",
         [](Answers& a) {
             // No migration.state is set: the letters alone rule out the migration page, and the
             // unfinished encryption still comes before the home page.
             a.parameters = {{"encryption.mandatory_state", 1}};
             a.letters = 3;
         },
         QStringLiteral("encryptionProcessErrorHandler encryptionLetterResumeMessage=") + resume},
    };
    // One fake serves all cases because install() replaces its handlers at each turn. A failed
    // EXPECT prints the case's text and lets the remaining cases run.
    FakeService fake;
    for (const Case& c : cases) {
        Answers answers;
        c.set(answers);
        install(fake, answers);
        EXPECT_EQ(describe(decideStartRoute()), c.route) << c.what;
    }
}

// The bridge is loaded from a path that holds no library. The decision then takes the same route
// as for a fresh store, and the failure shows in the status message instead.
TEST(StartRouteTest, WithoutTheLibraryEveryAnswerIsItsDefaultAndTheMigrationPageComesFirst)
{
    auto missing = CorvaneApiNative::load(QStringLiteral("/nonexistent/lib/libcorvane.so"));
    // Declared after `missing`, so the override ends before the object it was given is destroyed.
    ScopedNativeOverride override(*missing);
    EXPECT_EQ(describe(decideStartRoute()), QStringLiteral("migrationHome"));
    EXPECT_EQ(HomePageStatusModel().statusMessage().kind(), StatusMessage::CV_API_ERROR);
}

// Both the service call and the exit action append to one list, so the comparison proves their
// order. The entry would read "restart" if the handler asked for one, so a plain exit is proved as
// well.
TEST(StartRouteTest, TheRestrictionsCloseActionStopsTheServiceThenCloses)
{
    FakeService fake;
    fake.succeed("StopCore");
    std::vector<std::string> order;
    fake.onRaw("StopCore", [&](const FakeService::Call&) {
        order.push_back("StopCore");
        return FakeService::Answer{};
    });
    // The replacement only records the call, so the test process goes on after run().
    AppCloseHandler::instance().setExitAction([&](bool restart) { order.push_back(restart ? "restart" : "exit"); });
    closeAppAction().run();
    // The handler outlives this test while the lambda refers to `order` on its stack, so the
    // lambda must be taken out before the test returns.
    AppCloseHandler::instance().setExitAction({});
    EXPECT_EQ(order, (std::vector<std::string>{"StopCore", "exit"}));
}

// Gives each test freshly registered pages and a fake with the default Answers. Clearing both
// before and after keeps registrations from passing between tests. The contact answers are added
// after install(), which would otherwise clear them.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ManagerRoute::clearRegistrations();
        HomePageParts::clear();
        registerShellPages();
        install(fake, {});
        fake.answer("GetContacts", corvane_api::ContactList());
        fake.answer("GetSelfContact", corvane_api::Contact());
    }
    void TearDown() override
    {
        ManagerRoute::clearRegistrations();
        HomePageParts::clear();
    }
    FakeService fake;
};

// Follows one window from a placeholder to home, to a second home and on to two sidebar pages. A
// replacement counts as complete when the new page is there and the old one, or its listener, is
// gone.
TEST_F(ShellTest, PagesReplaceEachOtherThroughChangeWindow)
{
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    MyApp* shell = window.startShell(routeOptions(RouteInfo::migrationHome));
    // Not built yet: a placeholder naming the route.
    ASSERT_NE(shell->page(), nullptr);
    EXPECT_EQ(shell->page()->objectName(), QStringLiteral("routePlaceholder"));
    EXPECT_EQ(qobject_cast<QLabel*>(shell->page())->text(), QStringLiteral("migrationHome"));

    // A QPointer turns null when its widget is destroyed, so the test can wait for the deletion
    // without touching freed memory.
    QPointer<QWidget> placeholder = shell->page();
    shell->changeWindowCallback()(routeOptions(RouteInfo::home));
    auto* home = qobject_cast<HomePage*>(shell->page());
    ASSERT_NE(home, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return placeholder.isNull(); }));

    // A page asking for home again gets a new home page with new models.
    const HomePageStatusModel* oldModel = home->statusModel();
    home->context().changeWindow(routeOptions(RouteInfo::home));
    auto* second = qobject_cast<HomePage*>(shell->page());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, home);
    // The old model may be destroyed by now, so its address serves just as a key for the lookup
    // and is not dereferenced.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !EventListeners::contains(oldModel); }));

    // The about and address-book entries lead to their pages.
    QTest::mouseClick(second->findChild<QPushButton*>(QStringLiteral("sidebarAbout")), Qt::LeftButton);
    EXPECT_EQ(second->activePage()->objectName(), QStringLiteral("aboutPage"));
    QTest::mouseClick(second->findChild<QPushButton*>(QStringLiteral("sidebarAddressBook")), Qt::LeftButton);
    EXPECT_EQ(second->activePage()->objectName(), QStringLiteral("addressBookPage"));
}

// Three broken option sets are tried: a restriction without its close action, one whose message is
// a list, and a route name stored as text. None may leave the shell without a page, and each must
// print a line that mentions ManagerRoute.
TEST_F(ShellTest, RouteOptionsMissingOrOfTheWrongTypeGiveTheHomePageAndAnErrorLine)
{
    MainWindow window;
    RouteOptions withoutAction = routeOptions(RouteInfo::restriction);
    withoutAction.insert(route_keys::restrictionMessage, kKeysText);
    RouteOptions wrongMessage = routeOptions(RouteInfo::restriction);
    // Qt can convert a list of one string to a string, so this value tells an exact type check
    // from a mere conversion.
    wrongMessage.insert(route_keys::restrictionMessage, QStringList{kKeysText});
    wrongMessage.insert(route_keys::callbackForCloseApp, QVariant::fromValue(closeAppAction()));
    RouteOptions nameAsText;
    // The text spells an existing route, yet it is expected to be turned down because of its type.
    nameAsText.insert(route_keys::routeName, QStringLiteral("restriction"));
    for (const RouteOptions& options : {withoutAction, wrongMessage, nameAsText}) {
        // A new capture for each turn, so that one start's output cannot satisfy the check of the
        // next.
        cvtest::StdoutCapture out;
        MyApp* shell = window.startShell(options);
        EXPECT_NE(qobject_cast<HomePage*>(shell->page()), nullptr);
        EXPECT_NE(out.text().find("ManagerRoute"), std::string::npos) << out.text();
    }
}

// Joins the decision to the page: absent keys give options with a message and a close action, the
// shell builds the page from them, and a click on its button has to run that action exactly once.
TEST_F(ShellTest, KeysAbsentAtStartShowsTheRestrictionWhoseButtonStopsTheServiceAndEnds)
{
    Answers answers;
    answers.status = corvane_api::VPN_KEYS_ABSENT;
    install(fake, answers);
    fake.succeed("StopCore");
    int exits = 0;
    AppCloseHandler::instance().setExitAction([&](bool) { ++exits; });
    MainWindow window;
    window.resize(1000, 700);
    window.show();
    MyApp* shell = window.startShell(decideStartRoute());
    auto* page = qobject_cast<RestrictionsForRunPage*>(shell->page());
    ASSERT_NE(page, nullptr);
    // The dialog may come later than its page, so the test waits before reading its labels.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->dialog() != nullptr; }));
    EXPECT_EQ(page->dialog()->messageLabel()->text(), kKeysText);
    QTest::mouseClick(page->dialog()->positiveButton(), Qt::LeftButton);
    EXPECT_EQ(fake.count("StopCore"), 1u);
    EXPECT_EQ(exits, 1);
    // The lambda counts in a local variable, so it is removed from the shared handler before that
    // variable goes.
    AppCloseHandler::instance().setExitAction({});
}

// Every button, input and list of the shell's pages has a name for tests and
// one for assistive technology.
TEST_F(ShellTest, EveryActionableWidgetIsNamed)
{
    corvane_api::CorvaneStatusResponse status;
    status.set_status(corvane_api::TYPE_UNKNOWN_);
    fake.answer("GetStatus", status);
    MainWindow window;
    window.resize(1000, 700);
    auto* home = qobject_cast<HomePage*>(window.startShell(routeOptions(RouteInfo::home))->page());
    ASSERT_NE(home, nullptr);
    home->statusModel()->setStatusMessage(StatusMessage::NEW_VERSION);
    for (const char* entry : {"sidebarAbout", "sidebarAddressBook"}) {
        QTest::mouseClick(home->findChild<QPushButton*>(QString::fromLatin1(entry)), Qt::LeftButton);
        QList<QWidget*> actionable;
        // findChildren takes one type at a time, hence three passes. The list is built anew for
        // each entry because the click changes the active page and its widgets.
        for (QAbstractButton* b : home->findChildren<QAbstractButton*>()) actionable << b;
        for (QLineEdit* e : home->findChildren<QLineEdit*>()) actionable << e;
        for (QAbstractItemView* v : home->findChildren<QAbstractItemView*>()) actionable << v;
        for (QWidget* w : actionable) {
            // isVisibleTo(home) tells whether a widget would show if home did, so the check does
            // not depend on the window being on screen. Widgets hidden within the page are passed
            // over.
            if (!w->isVisibleTo(home)) continue;
            EXPECT_FALSE(w->objectName().isEmpty()) << entry << ": " << w->metaObject()->className();
            EXPECT_FALSE(w->accessibleName().isEmpty()) << entry << ": " << qPrintable(w->objectName());
        }
    }
}

} // namespace
} // namespace cvgui
