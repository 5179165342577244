// The platform channel, the close sequence through the main window, and the
// restart through the host.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include "app/app_close_channel.h"
#include "app/main_window.h"
#include "app/platform_channel.h"
#include "app/start_up_steps.h"
#include "home/model/app_close_handler.h"
#include "stdout_capture.h"

namespace cvgui {
namespace {

// Follows a call through the platform channel to its subscribers, a window close through the
// channel and the close handler to the quit callback, and a restart through the host. Recorder
// notes what reaches a subscriber. In CloseTest the window refuses a close event until the quit
// callback has called allowClose, and that callback runs only if no listener objects. The channel
// and the close handler are shared by the process, so what a test adds to them has to be removed
// again. Many checks read the log from standard output.
class Recorder : public PlatformChannelSubscriber {
public:
    explicit Recorder(QString domain) : domain_(std::move(domain)) {}
    QString domain() const override { return domain_; }
    void handleMethod(const QString& method, const QVariantList& arguments) override
    {
        calls.append(method + QLatin1Char('/') + QString::number(arguments.size()));
    }
    QStringList calls;

private:
    QString domain_;
};

TEST(PlatformChannelTest, CallsReachTheirDomainAndMalformedNamesFail)
{
    PlatformChannel& channel = PlatformChannel::instance();
    Recorder first(QStringLiteral("window"));
    Recorder second(QStringLiteral("window"));
    Recorder other(QStringLiteral("print"));
    channel.registerSubscriber(&first);
    channel.registerSubscriber(&first); // once only
    channel.registerSubscriber(&second);
    channel.registerSubscriber(&other);

    // A call without an error has the empty string here, and the reply must match it exactly.
    struct Case {
        const char* call;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {"window.close", true, ""},
        {"window.other", true, ""},
        {"share.pdf", true, ""}, // a domain without subscribers is ignored
        {"windowclose", false, "Method \"windowclose\" parsing error. Should be: \"domain.method\""},
        {"window.close.now", false, "Method \"window.close.now\" parsing error. Should be: \"domain.method\""},
        {"", false, "Method \"\" parsing error. Should be: \"domain.method\""},
    };
    for (const Case& c : cases) {
        cvtest::StdoutCapture out;
        // The single argument is what puts "/1" behind the recorded methods.
        const ChannelReply reply = channel.handleIncoming(QString::fromUtf8(c.call), {1});
        EXPECT_EQ(reply.ok, c.ok) << c.call;
        EXPECT_EQ(reply.error, QString::fromUtf8(c.error)) << c.call;
        // A failing call must also print its error. For a good call both sides are false, so its
        // output is not judged.
        EXPECT_EQ(out.text().find(c.error) != std::string::npos && !c.ok, !c.ok) << c.call;
    }
    // A double registration of first would show close/1 twice. The calls for share and the
    // malformed names must leave no trace.
    EXPECT_EQ(first.calls, (QStringList{QStringLiteral("close/1"), QStringLiteral("other/1")}));
    EXPECT_EQ(second.calls, first.calls);
    EXPECT_TRUE(other.calls.isEmpty());

    channel.unRegister(&first);
    // Removing a subscriber that is already gone must do no harm.
    channel.unRegister(&first);
    channel.unRegister(&second);
    channel.unRegister(&other);
    EXPECT_FALSE(channel.isRegistered(&second));
    // No subscriber is left, so this call must reach nobody: second stays at the two calls from
    // the table.
    channel.handleIncoming(QStringLiteral("window.close"));
    EXPECT_EQ(second.calls.size(), 2);
}

class CloseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.emplace();
        window->resize(900, 700);
        window->show();
        // The quit callback uses the window, so the window is created first and TearDown removes
        // it last. Calling allowClose here is what lets a later close event through.
        closeChannel.emplace([this] {
            ++quits;
            window->allowClose();
        });
    }
    void TearDown() override
    {
        closeChannel.reset();
        window.reset();
    }
    // sendEvent delivers the event before it returns, so the window's answer can be read from the
    // event straight away.
    void closeWindow()
    {
        QCloseEvent event;
        QCoreApplication::sendEvent(&*window, &event);
        lastCloseAccepted = event.isAccepted();
    }

    std::optional<MainWindow> window;
    std::optional<AppCloseChannel> closeChannel;
    int quits = 0;
    bool lastCloseAccepted = false;
};

TEST_F(CloseTest, ClosingTheWindowWithoutListenersEndsTheApplication)
{
    cvtest::StdoutCapture out;
    closeWindow();
    EXPECT_FALSE(lastCloseAccepted); // the window never closes by itself
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(window->restartRequested());
    const std::string log = out.text();
    EXPECT_NE(log.find("[PLATFORM CHANNEL EVENT] Application close"), std::string::npos) << log;
    EXPECT_NE(log.find("Make application close (restart=false)"), std::string::npos) << log;
    // An ordinary close asks nothing of the host; invokeMethod belongs to the restart.
    EXPECT_EQ(log.find("invokeMethod"), std::string::npos) << log;
    // Ending lets the close through.
    closeWindow();
    EXPECT_TRUE(lastCloseAccepted);
}

TEST_F(CloseTest, AListenerThatRefusesKeepsTheWindowAndASecondCloseWhilePendingIsSkipped)
{
    // Its address serves as the key under which the listener is added and later removed; the value
    // is not used.
    int owner = 0;
    int asked = 0;
    std::optional<AppCloseHandler::Reply> pending;
    AppCloseHandler::instance().addListener(&owner, [&](AppCloseHandler::Reply reply) {
        ++asked;
        // The reply is kept and not called, which holds the close open until the test answers it.
        pending = std::move(reply);
    });
    closeWindow();
    EXPECT_EQ(asked, 1);
    {
        cvtest::StdoutCapture out;
        closeWindow();
        EXPECT_NE(out.text().find("Skip application close event, because the previous one is still in progress"),
                  std::string::npos);
    }
    // The skipped close must not reach the listener: a second question would overwrite the reply
    // that is still pending.
    EXPECT_EQ(asked, 1);
    {
        cvtest::StdoutCapture out;
        (*pending)(false);
        EXPECT_NE(out.text().find("Application close rejected by listener"), std::string::npos);
    }
    // One refusal is enough to keep the application running.
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(window->isVisible());

    // A later close asks again.
    closeWindow();
    // The refusal ended the earlier close, so the new one is not skipped as still in progress.
    EXPECT_EQ(asked, 2);
    (*pending)(true);
    EXPECT_EQ(quits, 1);
    // The handler outlives this test, while the listener refers to local variables, so it must be
    // removed before they go.
    AppCloseHandler::instance().removeListener(&owner);
}

TEST_F(CloseTest, RestartAsksTheHostOnceAndEndsAfterItsReply)
{
    cvtest::StdoutCapture out;
    AppCloseHandler::instance().restart();
    EXPECT_TRUE(window->restartRequested());
    // The host's reply comes within the restart call, so the quit is counted without running an
    // event loop.
    EXPECT_EQ(quits, 1);
    const std::string log = out.text();
    EXPECT_NE(log.find("invokeMethod: window.restart"), std::string::npos) << log;
    EXPECT_NE(log.find("Restart result: true"), std::string::npos) << log;
    // The close has to be decided before the host is asked. If the first text were missing, find
    // would give npos, the largest value, and the check would fail.
    EXPECT_LT(log.find("Make application close (restart=true)"), log.find("invokeMethod: window.restart"));
    // The handler left the channel: later closes end nothing twice.
    EXPECT_FALSE(PlatformChannel::instance().isRegistered(&*closeChannel));
    PlatformChannel::instance().handleIncoming(QStringLiteral("window.close"));
    EXPECT_EQ(quits, 1);
}

TEST_F(CloseTest, WithoutAHostTheRestartFailsAndTheApplicationStaysOpen)
{
    // An empty host leaves window.restart with no one to carry it out.
    PlatformChannel::instance().setHost({});
    cvtest::StdoutCapture out;
    AppCloseHandler::instance().restart();
    EXPECT_EQ(quits, 0);
    EXPECT_NE(out.text().find("Restart failed: No host window for window.restart"), std::string::npos) << out.text();
    // A failed restart must clear the closing state, or the next close would be skipped as already
    // in progress.
    EXPECT_FALSE(AppCloseHandler::instance().isClosing());
    // The ordinary close still works.
    closeWindow();
    EXPECT_EQ(quits, 1);
}

TEST(RelaunchTest, StartsTheProgramDetached)
{
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("started"));
    // The shell writes its process id into the marker, so a file with content proves that the
    // program and its arguments arrived.
    ASSERT_TRUE(relaunch(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo $$ > ") + marker}));
    // A detached process gives nothing to wait on, so the file is polled. A missing file has size
    // 0, and a new QFileInfo each time avoids a remembered size.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(marker).size() > 0; }, 10000));
    // A program that cannot be started must be reported as false, not taken for a successful
    // relaunch.
    EXPECT_FALSE(relaunch(dir.filePath(QStringLiteral("missing")), {}));
}

TEST(TranslationsTest, QtsOwnTextsAreRussian)
{
    ASSERT_TRUE(installRussianTexts(*QCoreApplication::instance()));
    // QPlatformTheme is the context under which Qt looks up its standard button labels, so this
    // checks Qt's own translation and not the program's texts.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Отмена"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Save"), QStringLiteral("Сохранить"));
}

} // namespace
} // namespace cvgui
