// The encryption, decryption and error-handler pages: one start when shown,
// one box at a time, and where success, failure and cancel lead per mode.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "home/model/app_close_handler.h"
#include "home/service/encryption_pages.h"
#include "service_page_fixture.h"

using namespace cvgui;
using namespace cvtest;

namespace {

// Drives the encryption, decryption and error-handler pages against a fake service. A test sets
// the answers in the fixture's shared state, builds and shows a page, then pushes total, progress
// and finish events through an EventFeed. What the page did is read from three places: the calls
// the fake counted, the boxes on screen and the routes the recorder collected. Answers have to be
// set before the page is built, and a feed is created once the page is up, so that its delivery
// count starts from there.
constexpr int kTotal = 22, kProgress = 23, kFinished = 24;

class EncryptionPageTest : public ServicePageFixture {
protected:
    void TearDown() override
    {
        ServicePageFixture::TearDown();
        // The exit action sits in a singleton that outlasts the test, and OutcomesLeadPerMode
        // stores a lambda there that refers to a local vector. Clearing it keeps later tests from
        // calling into a dead frame.
        AppCloseHandler::instance().setExitAction({});
    }
};

TEST_F(EncryptionPageTest, StartsOnceWhenFirstShownWithTheMandatoryFlagOfItsMode)
{
    for (auto mode : {InitialEncryptionRunState::Service, InitialEncryptionRunState::Migration}) {
        // The fake is shared by both passes, so without this the second mode would begin with the
        // first one's start already counted.
        fake.clearCalls();
        EncryptionLettersPage page(recorder.callback(), ProgressWindowBuilder(), mode);
        EXPECT_EQ(fake.count("StartEncryption"), 0u);
        show(&page);
        // A repaint and a hide/show cycle repeat the events a page could start from; the count
        // below must still be one.
        page.repaint();
        page.hide();
        page.show();
        settle();
        ASSERT_EQ(fake.count("StartEncryption"), 1u);
        // The right-hand side is true for Migration and false for Service, so one line checks the
        // flag for both modes.
        EXPECT_EQ(fake.lastRequest<corvane_api::StartEncryptionRequest>("StartEncryption").is_mandatory(),
                  mode == InitialEncryptionRunState::Migration);
    }
}

TEST_F(EncryptionPageTest, PageOpenedOnARunningEncryptionStartsNothingAndShowsItsTotal)
{
    // The run is already going before the page exists, so the page has to join it instead of
    // sending a start of its own.
    state.massState = corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS;
    state.massTotal = 240;
    EncryptionLettersPage page(recorder.callback(), ProgressWindowBuilder(), InitialEncryptionRunState::Service);
    show(&page);
    settle();
    EXPECT_EQ(fake.count("StartEncryption"), 0u);
    // The fake reports 0 completed steps of 240, yet the label reads 1/240: the counter does not
    // show 0.
    EXPECT_EQ(page.progressView()->text()->text(), QStringLiteral("Зашифрование писем\n1/240"));
}

TEST_F(EncryptionPageTest, CounterFollowsTheRun)
{
    EncryptionLettersPage page(recorder.callback(), ProgressWindowBuilder(), InitialEncryptionRunState::Service);
    show(&page);
    // No event has arrived and massTotal is 0 here, so this is the page's starting picture: 1/1
    // with a full ring.
    EXPECT_EQ(page.progressView()->text()->text(), QStringLiteral("Зашифрование писем\n1/1"));
    EXPECT_DOUBLE_EQ(page.progressView()->ring()->fraction(), 1.0);
    EventFeed feed(fake);
    ASSERT_TRUE(feed(kTotal, 120));
    // The total goes first so that 50 is measured against 120, giving a fraction of about 0.417.
    ASSERT_TRUE(feed(kProgress, 50));
    EXPECT_EQ(page.progressView()->text()->text(), QStringLiteral("Зашифрование писем\n50/120"));
    EXPECT_NEAR(page.progressView()->ring()->fraction(), 50.0 / 120.0, 1e-9);
    // A total of 0 leaves nothing to divide by, so the ring is hidden.
    ASSERT_TRUE(feed(kTotal, 0));
    EXPECT_FALSE(page.progressView()->ring()->isVisible());
}

TEST_F(EncryptionPageTest, RefusedStartShowsItsBoxOnce)
{
    // Only the result code refuses. The response still carries operation status 1, so a page that
    // looked at the status alone would take the run as started.
    state.startAnswer = corvane_api::MASS_ENCRYPTION_IS_RUNNING_NOW;
    EncryptionLettersPage page(recorder.callback(), ProgressWindowBuilder(), InitialEncryptionRunState::Service);
    show(&page);
    ASSERT_TRUE(waitForBoxes(1));
    // Another paint and a few event loop turns give a repeated box the chance to appear before the
    // boxes are counted.
    page.repaint();
    settle();
    const auto boxes = visibleBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->messageLabel()->text(),
              QStringLiteral("Не удалось выполнить шифрование. Обратитесь к администратору"));
    EXPECT_EQ(boxes[0]->positiveButton()->text(), QStringLiteral("Закрыть"));
    // The message box has one button only. Its missing negative button is also what tells it apart
    // from the cancel box in a later test.
    EXPECT_EQ(boxes[0]->negativeButton(), nullptr);
    boxes[0]->positiveButton()->click();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::home);
}

// Where each outcome leads in each mode.
TEST_F(EncryptionPageTest, OutcomesLeadPerMode)
{
    enum class Outcome { Success, Failure, Cancel };
    struct Case {
        InitialEncryptionRunState mode;
        Outcome outcome;
        std::optional<RouteInfo> route; // nothing: the application closes
    };
    using M = InitialEncryptionRunState;
    // Success leads to a different statistics page per mode and cancel leads home in both. Failure
    // is where they part most: Service goes home, Migration closes the application.
    const Case cases[] = {
        {M::Service, Outcome::Success, RouteInfo::encryptionStatistics},
        {M::Migration, Outcome::Success, RouteInfo::hybridStatistics},
        {M::Service, Outcome::Failure, RouteInfo::home},
        {M::Migration, Outcome::Failure, std::nullopt},
        {M::Service, Outcome::Cancel, RouteInfo::home},
        {M::Migration, Outcome::Cancel, RouteInfo::home},
    };
    for (const Case& c : cases) {
        // Tens stand for the mode and units for the outcome, so a trace ending in 2 is a Cancel
        // case.
        SCOPED_TRACE(static_cast<int>(c.mode) * 10 + static_cast<int>(c.outcome));
        // Back to 0 on each pass, so that the 1 expected after a failed mandatory run must have
        // been written during that pass.
        state.parameters["encryption.mandatory_state"] = 0;
        fake.clearCalls();
        std::vector<bool> exits;
        // Set anew on each pass because the lambda refers to this pass's own vector. It notes the
        // restart argument of each call, so both the number of exits and their kind can be
        // checked.
        AppCloseHandler::instance().setExitAction([&](bool restart) { exits.push_back(restart); });
        RouteRecorder routes;
        auto* page = show(new EncryptionLettersPage(routes.callback(), ProgressWindowBuilder(), c.mode));
        EventFeed feed(fake);
        switch (c.outcome) {
            // The finish event carries the outcome in its value: 0 is success, and the failure
            // case below sends 1.
            case Outcome::Success: ASSERT_TRUE(feed(kFinished, 0)); break;
            case Outcome::Failure:
                ASSERT_TRUE(feed(kFinished, 1));
                ASSERT_TRUE(waitForBoxes(1));
                visibleBoxes()[0]->positiveButton()->click();
                break;
            case Outcome::Cancel:
                page->progressView()->cancelButton()->click();
                ASSERT_TRUE(waitForBoxes(1));
                EXPECT_EQ(visibleBoxes()[0]->messageLabel()->text(), QStringLiteral("Отменить шифрование писем?"));
                visibleBoxes()[0]->positiveButton()->click();
                // Checked straight after the click with no waiting, so the stop request has to go
                // out within the click handler itself.
                EXPECT_EQ(fake.count("StopEncryption"), 1u);
                break;
        }
        if (c.route) {
            ASSERT_TRUE(routes.waitFor(1));
            EXPECT_EQ(routes.last(), *c.route);
            EXPECT_TRUE(exits.empty());
            EXPECT_EQ(fake.count("StopCore"), 0u);
        } else {
            // With no route to wait for, the queued work is run instead. Then exactly one exit
            // without restart, one StopCore call and the stored flag must be there.
            settle();
            EXPECT_TRUE(routes.routes.empty());
            EXPECT_EQ(exits, std::vector<bool>{false});
            EXPECT_EQ(fake.count("StopCore"), 1u);
            EXPECT_EQ(state.parameters["encryption.mandatory_state"], 1);
        }
        // waitFor is content with one route or more, so a late second one would slip through. This
        // extra round lets it arrive before the exact count is checked.
        settle();
        EXPECT_EQ(routes.routes.size(), c.route ? 1u : 0u);
        delete page;
    }
}

TEST_F(EncryptionPageTest, SecondCancelOpensNoSecondBoxAndNoLeavesTheRunGoing)
{
    EncryptionLettersPage page(recorder.callback(), ProgressWindowBuilder(), InitialEncryptionRunState::Service);
    show(&page);
    page.progressView()->cancelButton()->click();
    // Two clicks come before any waiting and a third when the box is already visible, which covers
    // both a box still on its way and one on screen.
    page.progressView()->cancelButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    page.progressView()->cancelButton()->click();
    settle();
    ASSERT_EQ(visibleBoxes().size(), 1u);
    // The negative button only dismisses the question: no stop request and no route may follow.
    visibleBoxes()[0]->negativeButton()->click();
    settle();
    EXPECT_TRUE(visibleBoxes().empty());
    EXPECT_EQ(fake.count("StopEncryption"), 0u);
    EXPECT_TRUE(recorder.routes.empty());
    // The box can be opened again afterwards.
    page.progressView()->cancelButton()->click();
    EXPECT_TRUE(waitForBoxes(1));
}

TEST_F(EncryptionPageTest, FinishWhileTheCancelBoxIsOpenClosesItAndMovesOn)
{
    EncryptionLettersPage page(recorder.callback(), ProgressWindowBuilder(), InitialEncryptionRunState::Service);
    show(&page);
    page.progressView()->cancelButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    EventFeed feed(fake);
    // The run ends by itself with the question still unanswered. The page must follow the result,
    // take the box down and send no stop for a run that is over.
    ASSERT_TRUE(feed(kFinished, 0));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::encryptionStatistics);
    EXPECT_TRUE(waitForBoxes(0));
    EXPECT_EQ(fake.count("StopEncryption"), 0u);
}

TEST_F(EncryptionPageTest, FailureWhileTheCancelBoxIsOpenReplacesItByTheMessage)
{
    EncryptionLettersPage page(recorder.callback(), ProgressWindowBuilder(), InitialEncryptionRunState::Service);
    show(&page);
    page.progressView()->cancelButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    EventFeed feed(fake);
    // Failure is not tied to the value 1: 255 must bring up the message too.
    ASSERT_TRUE(feed(kFinished, 255));
    // The number of boxes is 1 before and after the swap, so waiting for a count would succeed at
    // once. The missing negative button shows that the message has taken the place of the
    // question.
    ASSERT_TRUE(QTest::qWaitFor([] {
        const auto boxes = visibleBoxes();
        return boxes.size() == 1 && boxes[0]->negativeButton() == nullptr;
    }));
    EXPECT_TRUE(recorder.routes.empty());
}

TEST_F(EncryptionPageTest, DecryptionPageLeadsToItsStatisticsOrHome)
{
    {
        // Each block has its own recorder and page, but the fake's call counts run on through all
        // three.
        RouteRecorder routes;
        DecryptionLettersPage page(routes.callback(), ProgressWindowBuilder());
        show(&page);
        EXPECT_EQ(fake.count("StartDecryption"), 1u);
        EXPECT_EQ(page.progressView()->text()->text(), QStringLiteral("Расшифрование писем\n1/1"));
        EventFeed feed(fake);
        ASSERT_TRUE(feed(kFinished, 0));
        ASSERT_TRUE(routes.waitFor(1));
        EXPECT_EQ(routes.last(), RouteInfo::decryptionStatistics);
    }
    {
        RouteRecorder routes;
        DecryptionLettersPage page(routes.callback(), ProgressWindowBuilder());
        show(&page);
        EventFeed feed(fake);
        ASSERT_TRUE(feed(kFinished, 1));
        ASSERT_TRUE(waitForBoxes(1));
        EXPECT_EQ(visibleBoxes()[0]->messageLabel()->text(),
                  QStringLiteral("Не удалось выполнить расшифрование. Обратитесь к администратору"));
        visibleBoxes()[0]->positiveButton()->click();
        ASSERT_TRUE(routes.waitFor(1));
        EXPECT_EQ(routes.last(), RouteInfo::home);
    }
    {
        RouteRecorder routes;
        DecryptionLettersPage page(routes.callback(), ProgressWindowBuilder());
        show(&page);
        page.progressView()->cancelButton()->click();
        ASSERT_TRUE(waitForBoxes(1));
        EXPECT_EQ(visibleBoxes()[0]->messageLabel()->text(), QStringLiteral("Отменить расшифрование писем?"));
        visibleBoxes()[0]->positiveButton()->click();
        ASSERT_TRUE(routes.waitFor(1));
        EXPECT_EQ(routes.last(), RouteInfo::home);
        // Decryption is stopped through StopEncryption as well. The count spans all three blocks,
        // so it also shows that the first two sent no stop.
        EXPECT_EQ(fake.count("StopEncryption"), 1u);
    }
}

TEST_F(EncryptionPageTest, ErrorHandlerPageSendsTheUserBackToTheMandatoryEncryption)
{
    const QString message = QStringLiteral("Нужно завершить шифрование.");
    EncryptionLettersErrorHandlerPage page(recorder.callback(), message);
    // Building the page opens nothing; the box belongs to showing it.
    EXPECT_TRUE(visibleBoxes().empty());
    show(&page);
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(visibleBoxes()[0]->messageLabel()->text(), message);
    visibleBoxes()[0]->positiveButton()->click();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::encryptionProcess);
    // The mode travels inside the route options. Migration is the value that makes the encryption
    // page start a mandatory run.
    const auto mode = recorder.routes.back().value(route_keys::initialEncryptionRunState);
    EXPECT_EQ(mode.value<InitialEncryptionRunState>(), InitialEncryptionRunState::Migration);
    settle();
    EXPECT_EQ(recorder.routes.size(), 1u);
}

TEST_F(EncryptionPageTest, PageReplacedWhileItsBoxIsOpenTakesTheBoxWithIt)
{
    // On the heap, so that the test can destroy the page while its box is still open.
    auto* page = show(
        new EncryptionLettersPage(recorder.callback(), ProgressWindowBuilder(), InitialEncryptionRunState::Service));
    page->progressView()->cancelButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    delete page;
    EXPECT_TRUE(waitForBoxes(0));
    // Lets any answer queued by the vanishing box run: losing the page must not count as a choice
    // and change the window.
    settle();
    EXPECT_TRUE(recorder.routes.empty());
}

} // namespace
