#include "home/model/home_parts.h"
#include "home/model/route.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <memory>

namespace cvgui {
namespace {

class RouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ManagerRoute::clearRegistrations();
        ManagerRoute::registerPage(RouteInfo::home, [](const RouteOptions&, const ChangeWindow&, QWidget* parent) {
            auto* page = new QLabel(QStringLiteral("home"), parent);
            page->setObjectName(QStringLiteral("home"));
            return page;
        });
        // Needs its message, as the restriction page does.
        ManagerRoute::registerPage(RouteInfo::restriction,
                                   [](const RouteOptions& options, const ChangeWindow&, QWidget* parent) -> QWidget* {
                                       // A missing key yields an invalid QVariant, whose type
                                       // differs from QString, so one comparison covers both a
                                       // missing and a wrongly typed message. The number 5 is
                                       // refused although QVariant could convert it to text.
                                       const auto message = options.value(route_keys::restrictionMessage);
                                       if (message.metaType() != QMetaType::fromType<QString>()) return nullptr;
                                       auto* page = new QLabel(message.toString(), parent);
                                       page->setObjectName(QStringLiteral("restriction"));
                                       return page;
                                   });
    }
    void TearDown() override { ManagerRoute::clearRegistrations(); }

    QString pageFor(const RouteOptions& options)
    {
        // The page is made without a parent, so nobody else would delete it. A null page gives an
        // empty name, which matches no expected case.
        std::unique_ptr<QWidget> page(ManagerRoute::makeWindow(options, {}, nullptr));
        return page ? page->objectName() : QString();
    }
};

TEST_F(RouteTest, OptionsChooseTheirPageAndAnythingInvalidGivesHome)
{
    RouteOptions restriction = routeOptions(RouteInfo::restriction);
    restriction.insert(route_keys::restrictionMessage, QStringLiteral("Ключи не установлены"));
    RouteOptions restrictionWithoutMessage = routeOptions(RouteInfo::restriction);
    RouteOptions restrictionWithNumber = routeOptions(RouteInfo::restriction);
    restrictionWithNumber.insert(route_keys::restrictionMessage, 5);
    RouteOptions nameAsText;
    // The route name must be stored as its own type; neither the matching text nor a number is
    // converted to a route.
    nameAsText.insert(route_keys::routeName, QStringLiteral("restriction"));
    RouteOptions nameAsNumber;
    nameAsNumber.insert(route_keys::routeName, 10);

    struct Case {
        const char* what;
        RouteOptions options;
        QString page;
    };
    // A route that is valid but has no registered page gives the placeholder, which sets it apart
    // from invalid options, where home appears.
    const Case cases[] = {
        {"no options", {}, QStringLiteral("home")},
        {"home", routeOptions(RouteInfo::home), QStringLiteral("home")},
        {"restriction with its message", restriction, QStringLiteral("restriction")},
        {"required key missing", restrictionWithoutMessage, QStringLiteral("home")},
        {"required key of the wrong type", restrictionWithNumber, QStringLiteral("home")},
        {"route name as text", nameAsText, QStringLiteral("home")},
        {"route name as number", nameAsNumber, QStringLiteral("home")},
        {"route without a page yet", routeOptions(RouteInfo::hybridStatistics), QStringLiteral("routePlaceholder")},
    };
    for (const auto& c : cases) EXPECT_EQ(pageFor(c.options), c.page) << c.what;
}

TEST(HomePageModelTest, SettingTheSamePageAgainNotifiesAgain)
{
    HomePageModel model;
    int notified = 0;
    QObject::connect(&model, &HomePageModel::changed, [&] { ++notified; });
    auto about = std::make_shared<AboutPageType>();
    model.setActiveHomePage(about);
    // The pointer is the same as before, and still a second notification is due: activating a page
    // again is how listeners learn that they should reload.
    model.setActiveHomePage(about);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(kindOf(model.activeHomePage()), HomePageKind::About);
    // Null is accepted and reads back as the kind None.
    model.setActiveHomePage(nullptr);
    EXPECT_EQ(kindOf(model.activeHomePage()), HomePageKind::None);
}

} // namespace
} // namespace cvgui
