// Start-up's log, preferences and service log level, against FakeService.
#include "api/start_up.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "fake_service.h"
#include "stdout_capture.h"
#include "tools/log.h"
#include "tools/prefs.h"

namespace {

using cvgui::Log;
using cvgui::Prefs;
using cvtest::FakeService;

// Runs openLogAndPreferences against a fake service and a temporary directory, then checks the
// directory it returns, the files it leaves there and the level it sends to the service. Log and
// Prefs are shared by the whole process, so the fixture resets both before and after a test. A
// test first decides whether GetWorkDir answers or fails, and start-up then picks its directory
// from that.
class GuiStartUpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
        ASSERT_TRUE(dir_.isValid());
        fake_.succeed("SetLogLevel");
    }
    void TearDown() override
    {
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
    }
    void ServiceGivesTheDirectory()
    {
        fake_.on("GetWorkDir", [this] {
            corvane_api::WorkDirResponse r;
            r.set_work_dir(dir_.path().toStdString());
            return r;
        });
    }
    // Flushes first so that buffered log lines are on disk. A file that cannot be opened reads as
    // empty, the same as an empty one.
    QByteArray Read(const QString& name) const
    {
        Log::flush();
        QFile file(QDir(dir_.path()).filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir_;
    FakeService fake_;
};

TEST_F(GuiStartUpTest, StoredLevelIsSentAsTheServiceLevel)
{
    struct Case {
        const char* stored; // null: no preferences file yet
        std::uint32_t sent;
        // Null means that start-up must leave the stored text exactly as it was.
        const char* file;
    };
    // Without a file, start-up writes the default level 1 and sends 3. The stored 9 is out of
    // range and is also sent as 3, yet the file keeps its 9.
    const Case cases[] = {
        {nullptr, 3, R"({"corvane.PrefsKey.logLevel":1})"}, {R"({"corvane.PrefsKey.logLevel":4})", 0, nullptr},
        {R"({"corvane.PrefsKey.logLevel":6})", 6, nullptr}, {R"({"corvane.PrefsKey.logLevel":5})", 5, nullptr},
        {R"({"corvane.PrefsKey.logLevel":0})", 4, nullptr}, {R"({"corvane.PrefsKey.logLevel":9})", 3, nullptr},
    };
    ServiceGivesTheDirectory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "no file");
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
        // Without this, lastRequest could return the level sent for an earlier row.
        fake_.clearCalls();
        QFile::remove(QDir(dir_.path()).filePath(QStringLiteral("shared_preferences.json")));
        if (c.stored) {
            QFile file(QDir(dir_.path()).filePath(QStringLiteral("shared_preferences.json")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // The file is closed at the end of this block, so its text is on disk before start-up
            // reads it.
            file.write(c.stored);
        }
        EXPECT_EQ(cvgui::openLogAndPreferences(), dir_.path());
        EXPECT_TRUE(Log::isInited());
        EXPECT_EQ(fake_.lastRequest<corvane_api::SetLogLevelRequest>("SetLogLevel").log_level(), c.sent);
        EXPECT_EQ(Read(QStringLiteral("shared_preferences.json")), QByteArray(c.file ? c.file : c.stored));
    }
}

TEST_F(GuiStartUpTest, WithoutAServiceTheLogGoesToAPrivateDirectory)
{
    fake_.fail("GetWorkDir");
    cvtest::StdoutCapture out;
    // The argument is the fallback parent: with no work directory from the service, a corvane
    // folder below it is used.
    const QString used = cvgui::openLogAndPreferences(dir_.path());
    EXPECT_EQ(used, dir_.path() + QStringLiteral("/corvane"));
    // Written before the log was open: on standard output only.
    EXPECT_NE(out.text().find("CorvaneApi: Failed to get work dir via API"), std::string::npos);
    EXPECT_TRUE(QFile::exists(used + QStringLiteral("/corvane_ui.log")));
    EXPECT_TRUE(QFile::exists(used + QStringLiteral("/shared_preferences.json")));
    // Lines after start-up reach the file.
    fake_.fail("GetStatus");
    // The returned status does not matter; the failing call is there to make the facade log a
    // line.
    cvgui::corvaneApi().getStatus();
    Log::flush();
    QFile log(used + QStringLiteral("/corvane_ui.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    EXPECT_TRUE(lines.contains("CorvaneApi: Failed to get CV status via API")) << lines.constData();
    // The failure to get the work directory was logged before the file was open, and such early
    // lines are not added to it later.
    EXPECT_FALSE(lines.contains("work dir")) << lines.constData();
}

} // namespace
