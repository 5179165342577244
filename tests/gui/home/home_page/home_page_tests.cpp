// The home page, its status bar and its page area, against FakeService.
#include "home/home_page/home_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <vector>

#include "api/native_events.h"
#include "fake_service.h"
#include "home/model/app_close_handler.h"
#include "stdout_capture.h"
#include "widgets/split_view.h"

namespace cvgui {
namespace {

using corvane_api::CorvaneStatus;
using cvtest::FakeService;

// Sets what the fake returns for GetStatus. Call it before building a page whose starting state
// matters.
void answerStatus(FakeService& fake, CorvaneStatus status)
{
    corvane_api::CorvaneStatusResponse response;
    response.set_status(status);
    fake.answer("GetStatus", response);
}

TEST(StatusMessageTest, EveryStatusHasItsEntry)
{
    struct Case {
        CorvaneStatus status;
        StatusMessage::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {corvane_api::TYPE_GOOD_, StatusMessage::GOOD, ""},
        {corvane_api::VPN_STOPPED, StatusMessage::VPN_STOPPED, "Telvor Client не запущен"},
        {corvane_api::VPN_KEYS_ABSENT, StatusMessage::VPN_KEYS_ABSENT,
         "Ключи Telvor не установлены. Обратитесь к администратору сети Telvor."},
        {corvane_api::TYPE_UNKNOWN_, StatusMessage::CV_API_ERROR, "Ошибка загрузки библиотеки Telvor Corvane API"},
        {corvane_api::TYPE_WARNING_, StatusMessage::GOOD, ""},
        {corvane_api::TYPE_ERROR_, StatusMessage::GOOD, ""},
    };
    for (const Case& c : cases) {
        // Warnings and errors map to GOOD with an empty text, so they show nothing to the user.
        // Only an unknown status counts as a library error.
        const StatusMessage message = StatusMessage::valueOf(c.status);
        EXPECT_EQ(message.kind(), c.kind) << c.status;
        EXPECT_EQ(message.text(), QString::fromUtf8(c.text)) << c.status;
        EXPECT_FALSE(message.hasAction()) << c.status;
    }
    EXPECT_EQ(StatusMessage(StatusMessage::NEW_VERSION).text(), QStringLiteral("Доступна новая версия приложения"));
    EXPECT_TRUE(StatusMessage(StatusMessage::NEW_VERSION).hasAction());
}

// Keeps the process-wide parts registry and close handler from leaking between tests: both are
// reset around each one, and exits are recorded instead of ending the test program.
class HomePageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HomePageParts::clear();
        answerStatus(fake, corvane_api::TYPE_GOOD_);
        fake.succeed("StopCore");
        // Each recorded entry is the restart flag of one exit, so the vector's size also tells how
        // often the application would have ended.
        AppCloseHandler::instance().setExitAction([this](bool restart) { exits.push_back(restart); });
    }
    void TearDown() override
    {
        // The exit action captures this fixture, while the handler is a singleton that outlives
        // it, so the action must be removed here.
        AppCloseHandler::instance().setExitAction({});
        HomePageParts::clear();
    }
    // Emits one event and waits until it was delivered.
    void emitEvent(int type, int value)
    {
        ASSERT_TRUE(fake.emitEvent(type, value));
        // The fake counts deliveries in total, so the expected number grows with each event: the
        // third call waits for three.
        ASSERT_TRUE(fake.waitForDeliveries(++emitted));
    }

    FakeService fake;
    std::size_t emitted = 0;
    std::vector<bool> exits;
};

TEST_F(HomePageTest, StatusBarFollowsTheServiceStatusAndRebuildsOnlyOnChange)
{
    HomePage page({});
    page.resize(1000, 700);
    page.show();
    // With a good status the bar starts hidden, but it has been built once already. That is why
    // the first step below expects a count of 2.
    StatusBar* bar = page.statusBar();
    EXPECT_TRUE(bar->isHidden());

    struct Step {
        int type;
        int value;
        bool shown;
        const char* text;
        bool button;
        // Running total of builds after the step, not the builds of that step alone.
        int builds;
    };
    const Step steps[] = {
        {8, 2, true, "Telvor Client не запущен", false, 2},
        {8, 2, true, "Telvor Client не запущен", false, 2}, // same entry: not rebuilt
        {8, 1, false, "", false, 3},
        {9, 0, true, "Доступна новая версия приложения", true, 4},
        {8, 77, true, "Доступна новая версия приложения", true, 4}, // not a status: ignored
        {5, 0, true, "Доступна новая версия приложения", true, 4},  // other events: ignored
        {8, 32, true, "Ключи Telvor не установлены. Обратитесь к администратору сети Telvor.", false, 5},
        {8, 0, true, "Ошибка загрузки библиотеки Telvor Corvane API", false, 6},
    };
    // The steps share one page and depend on their order. After the new-version entry, 8/77 and
    // 5/0 must leave text, button and count 4 as they are; the next real status then replaces the
    // entry and raises the count to 5.
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.type << "/" << s.value);
        emitEvent(s.type, s.value);
        EXPECT_EQ(bar->isVisible(), s.shown);
        EXPECT_EQ(bar->messageLabel()->text(), QString::fromUtf8(s.text));
        EXPECT_EQ(bar->restartButton()->isVisible(), s.button);
        EXPECT_EQ(bar->builds(), s.builds);
    }
}

TEST_F(HomePageTest, StatusEventsAreLogged)
{
    HomePage page({});
    // Capturing starts after the page is built, so the matches come from the events and not from
    // the first status query.
    cvtest::StdoutCapture out;
    emitEvent(8, 2);
    emitEvent(9, 0);
    EXPECT_NE(out.text().find("[API EVENT] CV status changed: VPN_STOPPED"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("[API EVENT] New version available"), std::string::npos) << out.text();
}

TEST_F(HomePageTest, UnreachableServiceShowsTheLibraryError)
{
    // Set before the page is built, because the page asks for the status while it is being set up.
    // A failed call ends in the same text as an unknown status.
    fake.fail("GetStatus");
    HomePage page({});
    page.show();
    EXPECT_TRUE(page.statusBar()->isVisible());
    EXPECT_EQ(page.statusBar()->messageLabel()->text(),
              QStringLiteral("Ошибка загрузки библиотеки Telvor Corvane API"));
}

TEST_F(HomePageTest, RestartStopsTheServiceAndRestartsThroughTheCloseSequence)
{
    HomePage page({});
    page.show();
    emitEvent(9, 0);
    cvtest::StdoutCapture out;
    QTest::mouseClick(page.statusBar()->restartButton(), Qt::LeftButton);
    EXPECT_EQ(fake.count("StopCore"), 1u);
    // The single true says that the exit was asked for once and as a restart.
    EXPECT_EQ(exits, (std::vector<bool>{true}));
    EXPECT_NE(out.text().find("[USER] Restart app to new version"), std::string::npos);

    // An open editor may refuse: then nothing ends.
    int owner = 0;
    // The address of a local variable serves as the listener's key. The listener must be removed
    // before that variable goes out of scope, and before later tests close anything.
    AppCloseHandler::instance().addListener(&owner, [](AppCloseHandler::Reply reply) { reply(false); });
    QTest::mouseClick(page.statusBar()->restartButton(), Qt::LeftButton);
    AppCloseHandler::instance().removeListener(&owner);
    // Still the one exit from the first click: the refusal stopped the second.
    EXPECT_EQ(exits.size(), 1u);
}

TEST_F(HomePageTest, StatusModelEndsItsSubscriptionWithThePage)
{
    auto* page = new HomePage({});
    const HomePageStatusModel* model = page->statusModel();
    EXPECT_TRUE(EventListeners::contains(model));
    delete page;
    // The model is gone by now. Its address is only compared as a key here and must not be
    // dereferenced.
    EXPECT_FALSE(EventListeners::contains(model));
}

// A sidebar whose width limits follow a switch, as the real one's do.
class SwitchableSidebar : public HomeSidebar {
public:
    using HomeSidebar::HomeSidebar;
    bool expanded() const override { return expanded_; }
    // The flag changes before the signal goes out, so a slot that asks expanded() already gets the
    // new value.
    void setExpanded(bool expanded)
    {
        expanded_ = expanded;
        emit expandedChanged(expanded);
    }

private:
    bool expanded_ = true;
};

TEST_F(HomePageTest, SidebarWidthFollowsItsExpandedFlag)
{
    SwitchableSidebar* sidebar = nullptr;
    HomePageParts::setSidebarFactory([&](const HomeContext&, QWidget* parent) {
        sidebar = new SwitchableSidebar(parent);
        // The factory creates the sidebar under the parent it is given, and the test keeps a plain
        // pointer that is valid only as long as the page lives.
        return sidebar;
    });
    HomePage page({});
    page.resize(1000, 700);
    page.show();
    // Widths are final only after the window was laid out, so they are not read before it is
    // exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ASSERT_EQ(page.sidebar(), sidebar);
    EXPECT_GE(sidebar->width(), 256);

    sidebar->setExpanded(false);
    // The new width limits reach the layout through the event loop, so the posted events have to
    // run before the width is read.
    QCoreApplication::processEvents();
    EXPECT_LE(sidebar->width(), 52);
    // The freed space must go to the page: of 1000 pixels the collapsed sidebar takes at most 52,
    // which leaves about 948 before any splitter handle.
    EXPECT_GT(page.activePage()->width(), 900);

    sidebar->setExpanded(true);
    QCoreApplication::processEvents();
    EXPECT_GE(sidebar->width(), 256);
}

TEST_F(HomePageTest, PageIsBuiltAgainOnlyWhenItsKindChanges)
{
    int lettersBuilds = 0;
    // Counts how often the page is created, which tells a rebuilt page from one that was merely
    // updated.
    HomePageParts::setPageFactory(HomePageKind::Letters, [&](const HomeContext&, QWidget* parent) {
        ++lettersBuilds;
        auto* page = new QLabel(QStringLiteral("letters"), parent);
        page->setObjectName(QStringLiteral("letters"));
        return page;
    });
    HomePage page({});
    page.show();
    EXPECT_EQ(page.activeKind(), HomePageKind::None);
    EXPECT_EQ(page.activePage()->objectName(), QStringLiteral("homeEmptyPage"));

    MailFolder inbox;
    MailFolder outbox;
    page.pageModel()->setActiveHomePage(std::make_shared<LettersPageType>(inbox, nullptr));
    // A guarded pointer turns null when the widget is destroyed, which lets the test watch the old
    // page's deletion further down.
    QPointer<QWidget> first = page.activePage();
    // Another folder but the same kind, so the existing widget stays and the factory is not called
    // again.
    page.pageModel()->setActiveHomePage(std::make_shared<LettersPageType>(outbox, nullptr));
    EXPECT_EQ(lettersBuilds, 1);
    EXPECT_EQ(page.activePage(), first);

    // Through the stand-in sidebar to the about page and back to a folder.
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("sidebarAbout")), Qt::LeftButton);
    EXPECT_EQ(page.activeKind(), HomePageKind::About);
    EXPECT_EQ(page.activePage()->objectName(), QStringLiteral("homePageStandIn")); // nothing registered
    page.pageModel()->setActiveHomePage(std::make_shared<LettersPageType>(inbox, nullptr));
    // Passing through the about page changed the kind twice, so the letters page is created a
    // second time although the folder is the earlier one.
    EXPECT_EQ(lettersBuilds, 2);
    EXPECT_NE(page.activePage(), first);
    // The replaced page goes on the next turn of the loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }));

    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("sidebarAddressBook")), Qt::LeftButton);
    EXPECT_EQ(page.activeKind(), HomePageKind::AddressBook);
    // A null page type is accepted and leads back to the empty page.
    page.pageModel()->setActiveHomePage(nullptr);
    EXPECT_EQ(page.activePage()->objectName(), QStringLiteral("homeEmptyPage"));
}

TEST_F(HomePageTest, StandInSidebarEntriesAreNamedForAssistiveTechnology)
{
    HomePage page({});
    const auto* about = page.findChild<QPushButton*>(QStringLiteral("sidebarAbout"));
    const auto* book = page.findChild<QPushButton*>(QStringLiteral("sidebarAddressBook"));
    ASSERT_NE(about, nullptr);
    ASSERT_NE(book, nullptr);
    EXPECT_EQ(about->accessibleName(), QStringLiteral("О программе"));
    EXPECT_EQ(book->accessibleName(), QStringLiteral("Адресная книга"));
    EXPECT_EQ(page.statusBar()->restartButton()->accessibleName(), QStringLiteral("Перезапустить"));
}

} // namespace
} // namespace cvgui
