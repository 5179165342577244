// The program's run from the window to the end of its loop, and the one new
// start after a restart.
#include "app/application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "app/main_window.h"
#include "app/shell_pages.h"
#include "fake_service.h"
#include "home/model/app_close_handler.h"
#include "home/model/home_parts.h"
#include "tools/log.h"
#include "tools/prefs.h"

namespace cvgui {
namespace {

// Runs runApplication inside the test process to see how its loop ends and whether it then
// launches a new program. run() passes the page registration and a launcher that only records what
// it was asked to start. Because run() blocks until the loop ends, a test queues its action with a
// timer beforehand and checks the results afterwards. The fake service has answers ready for
// start-up and the home page, and the shared log, preferences and registrations are reset around
// the tests.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work.isValid());
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
        fake.on("GetWorkDir", [this] {
            corvane_api::WorkDirResponse response;
            response.set_work_dir(work.path().toStdString());
            return response;
        });
        fake.succeed("SetLogLevel");
        fake.succeed("StopCore");
        corvane_api::CorvaneStatusResponse status;
        status.set_status(corvane_api::TYPE_GOOD_);
        fake.answer("GetStatus", status);
        // A store whose migration was declined: the home page.
        fake.on("GetParameterValue", [](const corvane_api::ParameterValueRequest& request) {
            corvane_api::ParameterValueResponse response;
            // Parameters other than migration.skipped read as 0, including migration.state.
            response.set_data(request.key_name() == "migration.skipped" ? 1 : 0);
            return response;
        });
        fake.answer("GetContacts", corvane_api::ContactList());
        fake.answer("GetSelfContact", corvane_api::Contact());
    }
    void TearDown() override
    {
        ManagerRoute::clearRegistrations();
        HomePageParts::clear();
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
    }
    // runApplication creates the window itself, so the test has no pointer to it and searches the
    // top-level widgets instead.
    static bool mainWindowAlive()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<MainWindow*>(widget) != nullptr) return true;
        }
        return false;
    }
    // Gives null when no main window exists. The timers below use the result unchecked, so they
    // must fire while the window is open.
    static MainWindow* mainWindow()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<MainWindow*>(widget)) return window;
        }
        return nullptr;
    }
    int run()
    {
        return runApplication(
            *qApp, [] { registerShellPages(); },
            [this](const QString& program, const QStringList&) {
                ++launches;
                // Looked up at the moment of launch, because after run() returns the window is
                // gone in any case and the order could no longer be seen.
                windowGoneAtLaunch = !mainWindowAlive();
                launchedProgram = program;
                // Reports a successful start, although no process is started.
                return true;
            });
    }

    cvtest::FakeService fake;
    QTemporaryDir work;
    int launches = 0;
    bool windowGoneAtLaunch = false;
    QString launchedProgram;
};

TEST_F(ApplicationTest, RestartEndsTheLoopAndStartsExactlyOneNewProgramAfterTheWindowIsGone)
{
    QString title;
    // A zero timer fires once the event loop runs, and by then runApplication has created its
    // window.
    QTimer::singleShot(0, [&] {
        title = mainWindow()->windowTitle();
        // Asked twice, as two quick presses of "Перезапустить" would.
        AppCloseHandler::instance().restart();
        AppCloseHandler::instance().restart();
    });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(title, QStringLiteral("Telvor Corvane"));
    // Two restart requests must still give one launch; a second would leave two programs running.
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(windowGoneAtLaunch);
    EXPECT_EQ(launchedProgram, QCoreApplication::applicationFilePath());
    // Start-up wrote its files into the service's work directory.
    EXPECT_TRUE(QFile::exists(work.filePath(QStringLiteral("shared_preferences.json"))));
}

TEST_F(ApplicationTest, ClosingTheWindowEndsWithoutANewStart)
{
    QSize minimum;
    QTimer::singleShot(0, [&] {
        // Read before close(), as the window no longer exists when run() returns.
        minimum = mainWindow()->minimumSize();
        mainWindow()->close();
    });
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(minimum, QSize(800, 600));
    // An ordinary close ends the loop with the same exit code 0 as a restart, so the launch count
    // is what tells them apart.
    EXPECT_EQ(launches, 0);
    EXPECT_FALSE(mainWindowAlive());
}

} // namespace
} // namespace cvgui
