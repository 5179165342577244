/*
 * Checks how the application's closing is negotiated: listeners are asked one after another, each
 * answers through a reply it may keep for later, and the exit action runs once all have agreed.
 * The handler is a single shared instance, so the fixture installs a recording exit action and
 * afterwards removes it together with the listeners.
 */
#include "home/model/app_close_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace cvgui {
namespace {

class AppCloseHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        handler().setExitAction([this](bool restart) { exits.push_back(restart); });
    }
    // The exit action captures the fixture and the listeners capture test locals, so none may
    // remain registered once the test ends.
    void TearDown() override
    {
        for (const int* owner : {&a, &b}) handler().removeListener(owner);
        handler().setExitAction({});
    }
    static AppCloseHandler& handler() { return AppCloseHandler::instance(); }

    // Only the addresses of a and b matter, as owner keys; their values are not read.
    int a = 0;
    int b = 0;
    std::vector<bool> exits;
};

TEST_F(AppCloseHandlerTest, NoListenersEndsAtOnceWithOrWithoutRestart)
{
    handler().close();
    handler().restart();
    EXPECT_EQ(exits, (std::vector<bool>{false, true}));
    EXPECT_FALSE(handler().isClosing());
}

TEST_F(AppCloseHandlerTest, ListenersAreAskedInOrderAndOneRefusalKeepsTheApplication)
{
    std::vector<int> asked;
    std::optional<AppCloseHandler::Reply> pendingB;
    handler().addListener(&a, [&](AppCloseHandler::Reply reply) {
        asked.push_back(1);
        reply(true);
    });
    handler().addListener(&a, [&](AppCloseHandler::Reply) { asked.push_back(99); }); // same owner: ignored
    handler().addListener(&b, [&](AppCloseHandler::Reply reply) {
        asked.push_back(2);
        pendingB = std::move(reply);
    });

    // The first listener replies at once, so the second is asked before close() returns.
    handler().close();
    EXPECT_EQ(asked, (std::vector<int>{1, 2}));
    EXPECT_TRUE(handler().isClosing());
    handler().close(); // skipped while b has not answered
    EXPECT_EQ(asked.size(), 2u);

    (*pendingB)(false);
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(handler().isClosing());
    (*pendingB)(true); // a late second answer changes nothing
    EXPECT_TRUE(exits.empty());

    // A later close asks again; both agree now.
    handler().removeListener(&b);
    handler().addListener(&b, [](AppCloseHandler::Reply reply) { reply(true); });
    handler().restart();
    // The single entry comes from restart(); the refused close left none.
    EXPECT_EQ(exits, (std::vector<bool>{true}));
}

// The listeners still to be asked must be looked up after each answer, not fixed when closing
// starts.
TEST_F(AppCloseHandlerTest, AListenerRemovedWhileWaitingIsNotAsked)
{
    std::optional<AppCloseHandler::Reply> pendingA;
    bool bAsked = false;
    handler().addListener(&a, [&](AppCloseHandler::Reply reply) { pendingA = std::move(reply); });
    handler().addListener(&b, [&](AppCloseHandler::Reply) { bAsked = true; });
    handler().close();
    handler().removeListener(&b);
    (*pendingA)(true);
    EXPECT_FALSE(bAsked);
    EXPECT_EQ(exits, (std::vector<bool>{false}));
}

} // namespace
} // namespace cvgui
