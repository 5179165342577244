/*
 * Runs the preferences store against a real JSON file in a temporary directory, comparing what
 * getInt returns with the bytes on disk. Prefs is one shared instance for the whole process, so
 * the fixture resets it before and after a test, and a reset followed by init on the same
 * directory stands for a restart. Existing content is read in init, so a test that plants a file
 * has to write it first. Messages about failed reads and saves are checked by capturing stdout.
 */
#include "tools/prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>

#include "stdout_capture.h"
#include "tools/log.h"

namespace {

using cvgui::Prefs;

class GuiPrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Prefs::instance().resetForTesting();
        ASSERT_TRUE(dir_.isValid());
    }
    // Gives the owner full access again whatever mode a test left behind, because QTemporaryDir
    // cannot delete the contents of a read-only directory.
    void TearDown() override
    {
        Prefs::instance().resetForTesting();
        ::chmod(dir_.path().toLocal8Bit().constData(), 0700);
    }
    QString FilePath() const { return QDir(dir_.path()).filePath(QStringLiteral("shared_preferences.json")); }
    // A file that cannot be opened gives the same empty array as an empty one, so an emptiness
    // check also passes when there is no file.
    QByteArray FileBytes() const
    {
        QFile file(FilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Replaces the old content, as WriteOnly truncates. A failed assertion here returns only from
    // this helper; the calling test is marked as failed but runs on.
    void WriteFile(const QByteArray& bytes) const
    {
        QFile file(FilePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QTemporaryDir dir_;
};

TEST_F(GuiPrefsTest, ValuesSurviveARestartUnderThePrefixedNames)
{
    Prefs& prefs = Prefs::instance();
    prefs.init(dir_.path());
    // A key that was never set gives nullopt, not 0, so callers can tell the two apart.
    EXPECT_EQ(prefs.getInt(QStringLiteral("PrefsKey.logLevel")), std::nullopt);
    prefs.setInt(QStringLiteral("PrefsKey.logLevel"), 2);
    prefs.setInt(Prefs::mailFolderOrderByKey(12), 8);
    prefs.setInt(QStringLiteral("PrefsKey.logLevel"), 3);
    // The whole object is compared, so a stray member or a missing prefix fails too. The second
    // write to logLevel must replace 2 with 3.
    EXPECT_EQ(QJsonDocument::fromJson(FileBytes()).object(),
              (QJsonObject{{QStringLiteral("corvane.PrefsKey.logLevel"), 3},
                           {QStringLiteral("corvane.PrefsKey.mailFolderOrderBy_12"), 8}}));
    EXPECT_FALSE(FileBytes().contains('\n')) << "written compactly";

    prefs.resetForTesting();
    prefs.init(dir_.path());
    EXPECT_EQ(prefs.getInt(QStringLiteral("PrefsKey.logLevel")), 3);
    EXPECT_EQ(prefs.getInt(QStringLiteral("PrefsKey.mailFolderOrderBy_12")), 8);
    // This key lacks only the "By" of the one above and is still unset: names match in full.
    EXPECT_EQ(prefs.getInt(QStringLiteral("PrefsKey.mailFolderOrder_12")), std::nullopt);
}

TEST_F(GuiPrefsTest, UnreadableContentGivesAnEmptyMapAndIsReplacedByTheNextSave)
{
    struct Case {
        const char* name;
        QByteArray content;
        // Whether init must print an error. An empty file counts as having no preferences, not as
        // damage.
        bool errorLine;
    };
    const Case cases[] = {
        {"garbage", QByteArray("\x01{not json"), true},
        {"an array", QByteArray("[1,2]"), true},
        {"a number", QByteArray("7"), true},
        {"empty file", QByteArray(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Prefs::instance().resetForTesting();
        WriteFile(c.content);
        // The capture has to start before init, which is the call that prints.
        cvtest::StdoutCapture out;
        Prefs::instance().init(dir_.path());
        const std::string printed = out.text();
        EXPECT_EQ(printed.find("Error reading preferences from disk: ") != std::string::npos, c.errorLine) << printed;
        EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("PrefsKey.logLevel")), std::nullopt);
        Prefs::instance().setInt(QStringLiteral("PrefsKey.logLevel"), 1);
        // Comparing exact bytes shows that nothing of the bad content is left after the save.
        EXPECT_EQ(FileBytes(), QByteArray(R"({"corvane.PrefsKey.logLevel":1})"));
    }
}

TEST_F(GuiPrefsTest, MembersThatAreNotWholeNumbersStayInTheFileOnly)
{
    // Only 4 can be read as an int: 2.5 has a fraction, "x" is text, and 1e12 is far above the
    // 32-bit limit of 2147483647.
    WriteFile(R"({"corvane.PrefsKey.logLevel":2.5,"corvane.note":"x","corvane.big":1e12,"corvane.ok":4})");
    Prefs::instance().init(dir_.path());
    EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("PrefsKey.logLevel")), std::nullopt);
    EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("big")), std::nullopt);
    EXPECT_EQ(Prefs::instance().getInt(QStringLiteral("ok")), 4);
    Prefs::instance().setInt(QStringLiteral("ok"), 5);
    // Changing one value must not lose members that getInt cannot return, so the note has to come
    // through the save.
    const QJsonObject saved = QJsonDocument::fromJson(FileBytes()).object();
    EXPECT_EQ(saved.value(QStringLiteral("corvane.note")).toString(), QStringLiteral("x"));
    EXPECT_EQ(saved.value(QStringLiteral("corvane.ok")).toInt(), 5);
}

TEST_F(GuiPrefsTest, FailedSaveKeepsTheValueInMemoryAndTheNextSaveWritesIt)
{
    const QByteArray dir = dir_.path().toLocal8Bit();
    struct Case {
        const char* name;
        // Breaks the place where the file is saved, after init has succeeded; mend undoes it
        // before the second save.
        std::function<void()> spoil;
        std::function<void()> mend;
        bool needsNonRoot;
    };
    const Case cases[] = {
        {"read-only directory", [&] { ::chmod(dir.constData(), 0500); }, [&] { ::chmod(dir.constData(), 0700); }, true},
        {"directory gone", [&] { QDir(dir_.path()).removeRecursively(); }, [&] { QDir().mkpath(dir_.path()); }, false},
        {"a directory in the file's place", [&] { QDir().mkpath(FilePath()); },
         [&] { QDir(FilePath()).removeRecursively(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) continue; // root writes into read-only directories
        Prefs& prefs = Prefs::instance();
        prefs.resetForTesting();
        // Removes what the previous case saved. Otherwise init would load those values, and the
        // file could not be empty after mend.
        QFile::remove(FilePath());
        prefs.init(dir_.path());
        c.spoil();
        {
            cvtest::StdoutCapture out;
            prefs.setInt(QStringLiteral("PrefsKey.lettersPageOrientation"), 0);
            EXPECT_NE(out.text().find("Error saving preferences to disk: "), std::string::npos);
        }
        EXPECT_EQ(prefs.getInt(QStringLiteral("PrefsKey.lettersPageOrientation")), 0);
        c.mend();
        // Mending restores the place but saves nothing, so there is still no file to read.
        EXPECT_TRUE(FileBytes().isEmpty());
        prefs.setInt(QStringLiteral("PrefsKey.logLevel"), 1);
        // The second save sets only logLevel, yet both values arrive: a save writes the whole map,
        // including what failed before.
        EXPECT_EQ(QJsonDocument::fromJson(FileBytes()).object(),
                  (QJsonObject{{QStringLiteral("corvane.PrefsKey.lettersPageOrientation"), 0},
                               {QStringLiteral("corvane.PrefsKey.logLevel"), 1}}));
    }
}

} // namespace
