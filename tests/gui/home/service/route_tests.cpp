// The pages these screens register: each route builds its page, and refuses
// options that are missing or of the wrong kind.
#include <gtest/gtest.h>

#include "home/model/home_parts.h"
#include "home/service/encryption_pages.h"
#include "home/service/register_service_pages.h"
#include "home/service/service_page.h"
#include "home/service/statistics_pages.h"
#include "service_fake.h"

using namespace cvgui;
using namespace cvtest;

namespace {

// Checks the link between routes and pages: registerServicePages fills the global registries,
// makeWindow turns route options into a widget, and the tests look at the type of what comes back.
// Options that are missing, of the wrong type or out of range must yield the home page instead.
// The last test follows a route recorded from one page into the next, up to the request the
// service receives. The registries are process-wide, so the fixture empties them both before and
// after each test.
class ServiceRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installService(fake, state);
        // Cleared before registering, so that the pages found later come from registerServicePages
        // and not from an earlier test in the same process.
        ManagerRoute::clearRegistrations();
        HomePageParts::clear();
        registerServicePages();
    }
    void TearDown() override
    {
        ManagerRoute::clearRegistrations();
        HomePageParts::clear();
    }
    std::unique_ptr<QWidget> make(const RouteOptions& options)
    {
        // The caller owns the widget, as no parent is given. The callback does nothing because the
        // tests using this helper only look at what was built.
        return std::unique_ptr<QWidget>(ManagerRoute::makeWindow(
            options, [](const RouteOptions&) {}, nullptr));
    }
    FakeService fake;
    ServiceState state;
};

// Adds one option to the plain options of a route. The value may be of any type, which lets the
// refusal test pass wrong ones.
RouteOptions with(RouteInfo route, const QString& key, const QVariant& value)
{
    RouteOptions options = routeOptions(route);
    options.insert(key, value);
    return options;
}

TEST_F(ServiceRoutesTest, EachRouteBuildsItsPage)
{
    const auto encryption = with(RouteInfo::encryptionProcess, route_keys::initialEncryptionRunState,
                                 QVariant::fromValue(InitialEncryptionRunState::Migration));
    auto page = make(encryption);
    ASSERT_NE(qobject_cast<EncryptionLettersPage*>(page.get()), nullptr);
    // The cast relies on the assertion above, which ends the test if the page is of another type.
    EXPECT_EQ(static_cast<EncryptionLettersPage*>(page.get())->mode(), InitialEncryptionRunState::Migration);
    // The temporary owner lives until the end of the full expression, so the pointer is compared
    // before the page is destroyed.
    EXPECT_NE(qobject_cast<DecryptionLettersPage*>(make(routeOptions(RouteInfo::decryptionProcess)).get()), nullptr);
    EXPECT_NE(qobject_cast<EncryptionStatisticsPage*>(make(routeOptions(RouteInfo::encryptionStatistics)).get()),
              nullptr);
    EXPECT_NE(qobject_cast<DecryptionStatisticsPage*>(make(routeOptions(RouteInfo::decryptionStatistics)).get()),
              nullptr);
    EXPECT_NE(qobject_cast<EncryptionLettersErrorHandlerPage*>(
                  make(with(RouteInfo::encryptionProcessErrorHandler, route_keys::encryptionLetterResumeMessage,
                            QStringLiteral("текст")))
                      .get()),
              nullptr);

    // The service page is reached through the home page parts and not through a route, so its
    // factory is fetched and called directly.
    const auto factory = HomePageParts::pageFactory(HomePageKind::Service);
    ASSERT_TRUE(factory);
    std::unique_ptr<QWidget> service(factory(HomeContext{}, nullptr));
    EXPECT_NE(qobject_cast<ServicePage*>(service.get()), nullptr);
}

TEST_F(ServiceRoutesTest, MissingOrWrongOptionsAreRefused)
{
    // QVariant could convert some of these, for instance the number 5 to the text "5", so the
    // exact type has to be checked. The value 7 has the right type but names no mode, so the type
    // alone is not enough either.
    const RouteOptions refused[] = {
        routeOptions(RouteInfo::encryptionProcess),
        with(RouteInfo::encryptionProcess, route_keys::initialEncryptionRunState, 1),
        with(RouteInfo::encryptionProcess, route_keys::initialEncryptionRunState, QStringLiteral("Service")),
        with(RouteInfo::encryptionProcess, route_keys::initialEncryptionRunState,
             QVariant::fromValue(static_cast<InitialEncryptionRunState>(7))),
        routeOptions(RouteInfo::encryptionProcessErrorHandler),
        with(RouteInfo::encryptionProcessErrorHandler, route_keys::encryptionLetterResumeMessage, 5),
    };
    for (const auto& options : refused) {
        // The home page stands in for a refused route.
        QWidget* home = new QWidget;
        // Registered again on each pass, because the lambda hands out this pass's widget and the
        // previous one is already deleted.
        ManagerRoute::registerPage(RouteInfo::home,
                                   [home](const RouteOptions&, const ChangeWindow&, QWidget*) { return home; });
        auto page = make(options);
        EXPECT_EQ(page.get(), home) << routeName(*routeOf(options));
        // When the route was refused, page owns the home widget. Otherwise nobody does and it has
        // to be deleted here.
        if (page.get() != home) delete home;
    }
}

} // namespace

namespace {

// After a failed mandatory encryption the next start shows the error-handler
// page; its "Закрыть" opens the encryption page, which starts a mandatory run.
TEST_F(ServiceRoutesTest, ErrorHandlerPageLeadsToAMandatoryRunAgain)
{
    RouteRecorder recorder;
    std::unique_ptr<QWidget> handler(ManagerRoute::makeWindow(with(RouteInfo::encryptionProcessErrorHandler,
                                                                   route_keys::encryptionLetterResumeMessage,
                                                                   QStringLiteral("Нужно завершить шифрование.")),
                                                              recorder.callback(), nullptr));
    handler->show();
    ASSERT_TRUE(waitForBoxes(1));
    visibleBoxes()[0]->positiveButton()->click();
    ASSERT_TRUE(recorder.waitFor(1));
    // The first page is gone before the next is built, as in a real window change. The recorder
    // keeps its own copy of the options.
    handler.reset();

    // Uses the options just as the error-handler page sent them, so a wrong key or type in the
    // handover would fail here.
    std::unique_ptr<QWidget> next(ManagerRoute::makeWindow(recorder.routes.back(), recorder.callback(), nullptr));
    ASSERT_NE(qobject_cast<EncryptionLettersPage*>(next.get()), nullptr);
    next->show();
    ASSERT_EQ(fake.count("StartEncryption"), 1u);
    EXPECT_TRUE(fake.lastRequest<corvane_api::StartEncryptionRequest>("StartEncryption").is_mandatory());
}

} // namespace
