/*
 * Checks the GUI log from the text of single lines up to the file and standard output. The first
 * tests call the formatting functions directly with fixed input. The others use a fixture that
 * resets the process-wide log and preferences around each test and gives it a fresh directory;
 * they init the log there, write through loggers, and read the file back with FileLines().
 * Log::init has to succeed before anything can be expected in the file.
 */
#include "tools/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "stdout_capture.h"
#include "tools/prefs.h"

namespace {

using cvgui::Log;
using cvgui::LogLevel;
using cvgui::Prefs;

TEST(GuiLogTest, LoggerIsNamedAfterItsClass)
{
    QObject object;
    EXPECT_EQ(cvgui::Log::getByObj(&object).className(), QStringLiteral("QObject"));
    EXPECT_EQ(cvgui::Log::getByClassName(QStringLiteral("Sidebar")).className(), QStringLiteral("Sidebar"));
}

TEST(GuiLogTest, LineFormat)
{
    struct Case {
        const char* name;
        LogLevel level;
        QString message;
        QStringList lines;
    };
    // The time is passed in as text, so the expected lines do not depend on the clock.
    const QString t = QStringLiteral("09:05:03.042");
    const Case cases[] = {
        {"one line", LogLevel::Info, QStringLiteral("Started"), {QStringLiteral("[info] 09:05:03.042 Home: Started")}},
        {"three lines keep level, time and class",
         LogLevel::Error,
         QStringLiteral("a\nb\nc"),
         {QStringLiteral("[error] 09:05:03.042 Home: a"), QStringLiteral("[error] 09:05:03.042 Home: b"),
          QStringLiteral("[error] 09:05:03.042 Home: c")}},
        {"trailing newline gives an empty piece",
         LogLevel::Debug,
         QStringLiteral("x\n"),
         {QStringLiteral("[debug] 09:05:03.042 Home: x"), QStringLiteral("[debug] 09:05:03.042 Home: ")}},
        {"verbose", LogLevel::Verbose, QStringLiteral("v"), {QStringLiteral("[verbose] 09:05:03.042 Home: v")}},
        {"warning", LogLevel::Warning, QStringLiteral("w"), {QStringLiteral("[warning] 09:05:03.042 Home: w")}},
        {"wtf", LogLevel::Wtf, QStringLiteral("?"), {QStringLiteral("[wtf] 09:05:03.042 Home: ?")}},
        {"no rich text handling",
         LogLevel::Info,
         QStringLiteral("<b>%1</b>"),
         {QStringLiteral("[info] 09:05:03.042 Home: <b>%1</b>")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Log::format(c.level, t, QStringLiteral("Home"), c.message), c.lines);
    }
}

TEST(GuiLogTest, ListsAreJsonIndentedByTwoBlanks)
{
    struct Case {
        const char* name;
        QJsonArray list;
        QString text;
    };
    // Each level adds two blanks, so the nested true stands after four, and the quote inside v"
    // comes out escaped. QJsonDocument's own indented form uses four blanks and a final line
    // break, so it would not match.
    const Case cases[] = {
        {"two texts", QJsonArray{QStringLiteral("a"), QStringLiteral("b")}, QStringLiteral("[\n  \"a\",\n  \"b\"\n]")},
        {"empty", QJsonArray{}, QStringLiteral("[]")},
        {"nested", QJsonArray{1, QJsonArray{true}, QJsonObject{{QStringLiteral("k"), QStringLiteral("v\"")}}},
         QStringLiteral("[\n  1,\n  [\n    true\n  ],\n  {\n    \"k\": \"v\\\"\"\n  }\n]")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Log::encodeList(c.list), c.text);
    }
}

// Log and Prefs outlive a single test, so both are reset before and after it. GoogleTest builds a
// new fixture object for each test, and dir_ is removed only after TearDown() has reset the log.
class GuiLogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
        ASSERT_TRUE(dir_.isValid());
    }
    void TearDown() override
    {
        Log::resetForTesting();
        Prefs::instance().resetForTesting();
    }
    QStringList FileLines()
    {
        Log::flush();
        QFile file(QDir(dir_.path()).filePath(QStringLiteral("corvane_ui.log")));
        // A file that cannot be opened gives an empty list, the same as an empty file.
        if (!file.open(QIODevice::ReadOnly)) return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // The text "a\nb\n" splits into "a", "b" and an empty piece; dropping the last one makes
        // the size equal the number of lines.
        if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
        return lines;
    }

    QTemporaryDir dir_;
};

TEST_F(GuiLogFileTest, LinesGoToFileAndStdoutWithTheLocalTime)
{
    cvtest::StdoutCapture out;
    ASSERT_TRUE(Log::init(dir_.path()));
    Log::getByClassName(QStringLiteral("Sidebar")).info(QStringLiteral("Привет\nмир"));
    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression pattern(QStringLiteral(R"(^\[info\] \d\d:\d\d:\d\d\.\d\d\d Sidebar: Привет$)"));
    EXPECT_TRUE(pattern.match(lines[0]).hasMatch()) << lines[0].toStdString();
    // The first 20 characters are the level and time: 6 for "[info]", a blank, 12 for the time and
    // another blank. Equal prefixes mean both pieces carry the same time, down to the millisecond.
    EXPECT_EQ(lines[0].left(20), lines[1].left(20));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("Sidebar: мир")));
    // Standard output must match the file exactly, including the final line break.
    EXPECT_EQ(QString::fromStdString(out.text()), lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

TEST_F(GuiLogFileTest, ListMessageSpreadsOverLinesWithTheFullPrefix)
{
    ASSERT_TRUE(Log::init(dir_.path()));
    Log::getByClassName(QStringLiteral("Model")).debug(QJsonArray{QStringLiteral("a"), QStringLiteral("b")});
    const QStringList lines = FileLines();
    // Two texts take four lines: the opening bracket, one line for each item and the closing
    // bracket.
    ASSERT_EQ(lines.size(), 4);
    for (const QString& line : lines) EXPECT_TRUE(line.startsWith(QStringLiteral("[debug] "))) << line.toStdString();
    // Of the three blanks after the colon, one ends the prefix and two are the list's indent.
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("Model:   \"a\",")));
}

TEST_F(GuiLogFileTest, LoggerMadeBeforeInitWritesToStdoutThenToTheFile)
{
    const cvgui::Logger early = Log::getByClassName(QStringLiteral("CorvaneApi"));
    cvtest::StdoutCapture out;
    early.error(QStringLiteral("Failed to get work dir via API"));
    EXPECT_NE(out.text().find("CorvaneApi: Failed to get work dir via API"), std::string::npos);
    ASSERT_TRUE(Log::init(dir_.path()));
    // What was logged before init is not carried over into the file, and a successful init writes
    // no line of its own.
    EXPECT_TRUE(FileLines().isEmpty());
    // The same logger object now reaches the file, so it must look up the log's state when it
    // writes, not when it is made.
    early.error(QStringLiteral("Failed to get CV status via API"));
    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("CorvaneApi: Failed to get CV status via API")));
}

TEST_F(GuiLogFileTest, SecondInitFailsAndChangesNothing)
{
    ASSERT_TRUE(Log::init(dir_.path()));
    QTemporaryDir other;
    EXPECT_FALSE(Log::init(other.path()));
    EXPECT_FALSE(QFile::exists(QDir(other.path()).filePath(QStringLiteral("corvane_ui.log"))));
    // The refused init reports its error through the log that is already open, so the line is in
    // the first directory.
    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("[error] ")));
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(": Logger is inited already")));
}

TEST_F(GuiLogFileTest, FileIsAppendedNeverTruncated)
{
    ASSERT_TRUE(Log::init(dir_.path()));
    Log::getByClassName(QStringLiteral("A")).info(QStringLiteral("first run"));
    // Plays the part of a new process: without the reset the second init would be refused.
    Log::resetForTesting();
    ASSERT_TRUE(Log::init(dir_.path()));
    Log::getByClassName(QStringLiteral("A")).info(QStringLiteral("second run"));
    const QStringList lines = FileLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("first run")));
}

TEST_F(GuiLogFileTest, LogFileIsNeverOpenedThroughALink)
{
    const QString target = QDir(dir_.path()).filePath(QStringLiteral("elsewhere"));
    // The target does not exist, so the link dangles. Had init opened the file through it,
    // creating the log would have created the target, which the check below would find.
    QFile::link(target, QDir(dir_.path()).filePath(QStringLiteral("corvane_ui.log")));
    cvtest::StdoutCapture out;
    EXPECT_FALSE(Log::init(dir_.path()));
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_FALSE(Log::isInited());
}

TEST_F(GuiLogFileTest, LevelThresholdFromPreferences)
{
    ASSERT_TRUE(Log::init(dir_.path()));
    Prefs::instance().init(dir_.path());
    const cvgui::Logger logger = Log::getByClassName(QStringLiteral("T"));
    struct Case {
        int threshold;
        QStringList written;
    };
    // A higher threshold lets less through: 2 drops verbose and debug, 4 leaves only error, and 6
    // drops error as well.
    const Case cases[] = {
        {2, {QStringLiteral("info"), QStringLiteral("error")}},
        {0, {QStringLiteral("verbose"), QStringLiteral("debug"), QStringLiteral("info"), QStringLiteral("error")}},
        {4, {QStringLiteral("error")}},
        {6, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        // One logger serves all cases, so a threshold remembered from its creation would fail
        // here.
        Prefs::instance().setInt(QStringLiteral("PrefsKey.logLevel"), c.threshold);
        // The file grows from case to case; this mark lets mid() pick out only the lines of the
        // current one.
        const qsizetype before = FileLines().size();
        logger.verbose(QStringLiteral("verbose"));
        logger.debug(QStringLiteral("debug"));
        logger.info(QStringLiteral("info"));
        logger.error(QStringLiteral("error"));
        // This level must not be written at any of the thresholds, not even at 0.
        logger.log(LogLevel::Nothing, QStringLiteral("never"));
        QStringList written;
        // Takes what follows the first colon with a blank after it: "[info] 09:05:03.042 T: info"
        // gives "info", as the colons in the time have no blank behind them.
        for (const QString& line : FileLines().mid(before)) written.append(line.section(QStringLiteral(": "), 1));
        EXPECT_EQ(written, c.written);
    }
}

} // namespace
