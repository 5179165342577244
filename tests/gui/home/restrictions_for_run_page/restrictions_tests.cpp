// The restriction page: its message box, its close action and its route options.
#include "home/restrictions_for_run_page/restrictions_for_run_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "widgets/confirmation_dialog.h"

namespace cvgui {
namespace {

const QString kMessage = QStringLiteral("Ключи Telvor не установлены. Обратитесь к администратору сети Telvor.");

// The page builds its box from the event loop and not in its constructor, so the test waits for
// it. The close action belongs to the button alone.
TEST(RestrictionsForRunPageTest, ShowsTheMessageOnTheNextTurnAndClosesOnlyThroughItsButton)
{
    QWidget window;
    window.resize(900, 600);
    window.show();
    int closes = 0;
    // The window owns the page through the parent argument, so the test does not delete it.
    auto* page = new RestrictionsForRunPage(
        {}, kMessage, [&] { ++closes; }, &window);
    EXPECT_EQ(page->dialog(), nullptr); // not inside the building
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->dialog() != nullptr; }));
    ConfirmationBox* box = page->dialog();
    EXPECT_EQ(box->messageLabel()->text(), kMessage);
    EXPECT_EQ(box->positiveButton()->text(), QStringLiteral("Закрыть"));
    // There is nothing to decline here, so the second button must not exist at all, rather than
    // being hidden.
    EXPECT_EQ(box->negativeButton(), nullptr);
    EXPECT_EQ(box->messageLabel()->width(), 440 + 20); // the box of 440 with its margins
    QTest::mouseClick(box->positiveButton(), Qt::LeftButton);
    EXPECT_EQ(closes, 1);

    // Dismissed without the button: the window stays, empty.
    auto* second = new RestrictionsForRunPage(
        {}, kMessage, [&] { ++closes; }, &window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->dialog() != nullptr; }));
    QTest::keyClick(second->dialog(), Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(window.isVisible());
}

// Both options are required and both must have the exact type; anything else gives a null page,
// which lets the route fall back.
TEST(RestrictionsForRunPageTest, RouteOptionsOfTheWrongKindGiveNoPage)
{
    // The callable is wrapped as a RouteAction, the type the page looks for in the options.
    const QVariant close = QVariant::fromValue(RouteAction{[] {}});
    struct Case {
        const char* what;
        QVariant message;
        QVariant close;
        bool page;
    };
    // The last case has the right type but holds no callable, and a button without an action could
    // not close anything, so it is refused too.
    const Case cases[] = {
        {"both", kMessage, close, true},
        {"no message", {}, close, false},
        {"message as number", 7, close, false},
        {"no action", kMessage, {}, false},
        {"action as text", kMessage, QStringLiteral("close"), false},
        {"empty action", kMessage, QVariant::fromValue(RouteAction{}), false},
    };
    for (const Case& c : cases) {
        RouteOptions options = routeOptions(RouteInfo::restriction);
        // An invalid variant stands for a key that is left out, so these cases test missing keys
        // and not keys with empty values.
        if (c.message.isValid()) options.insert(route_keys::restrictionMessage, c.message);
        if (c.close.isValid()) options.insert(route_keys::callbackForCloseApp, c.close);
        // Created without a parent, hence owned here.
        std::unique_ptr<QWidget> page(RestrictionsForRunPage::fromRoute(options, {}, nullptr));
        EXPECT_EQ(page != nullptr, c.page) << c.what;
    }
}

} // namespace
} // namespace cvgui
