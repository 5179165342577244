// The program from its installed layout on a real X server: Xvfb, private
// XDG directories, a vpnsim network and a store whose migration was
// skipped. Its window appears, shows the home page and is saved as a
// screenshot in the build tree; then the program and the service end.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTest>

#include "api/corvane_api.h"
#include "live_service.h"

namespace {

struct Outcome {
    int code = -1;
    QString output;
};

Outcome runTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromLocal8Bit(process.readAll())};
}

// Ends a started process when the test leaves early.
struct Ender {
    QProcess& process;
    ~Ender()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

// Painted: the bare server shows one colour, a drawn page with text many.
bool isPainted(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); x += 3) {
            colours.insert(line[x]);
            if (colours.size() >= 16) return true;
        }
    }
    return false;
}

TEST(XvfbTest, TheInstalledProgramOpensItsHomePageOnARealXServer)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    // The store's migration was declined: the program opens its home page.
    ASSERT_TRUE(cvgui::corvaneApi().updateParameterValue(QStringLiteral("migration.skipped"), 1));

    // Xvfb picks a free display and writes its number to the descriptor. The display must
    // answer before the program starts on it; a server that ends or does not answer is
    // started again, and what it said is shown if none answers. -noreset: by default the
    // server resets when its last client leaves (the probe) and drops a client that
    // connects during the reset, which is how the program failed to reach a display
    // that had just answered.
    QProcess xvfb;
    Ender endXvfb{xvfb};
    QString display;
    QByteArray xvfbOutput;
    for (int attempt = 0; attempt < 3 && display.isEmpty(); ++attempt) {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.kill();
            xvfb.waitForFinished();
        }
        xvfb.start(QStringLiteral("Xvfb"),
                   {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                    QStringLiteral("1400x900x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                    QStringLiteral("-noreset")});
        ASSERT_TRUE(xvfb.waitForStarted()) << "Xvfb (package xvfb) did not start";
        QByteArray number;
        const bool told = QTest::qWaitFor(
            [&] {
                number += xvfb.readAllStandardOutput();
                return number.contains('\n') || xvfb.state() == QProcess::NotRunning;
            },
            30000);
        number = told ? number.trimmed() : QByteArray();
        const QString candidate = QStringLiteral(":") + QString::fromLatin1(number);
        const bool answers = !number.isEmpty() &&
                             QTest::qWaitFor(
                                 [&] {
                                     return xvfb.state() == QProcess::NotRunning ||
                                            runTool(QStringLiteral("xwininfo"),
                                                    {QStringLiteral("-display"), candidate, QStringLiteral("-root")},
                                                    QProcessEnvironment::systemEnvironment())
                                                    .code == 0;
                                 },
                                 10000);
        xvfbOutput += xvfb.readAllStandardError();
        if (answers && xvfb.state() == QProcess::Running) display = candidate;
    }
    ASSERT_FALSE(display.isEmpty()) << "no Xvfb display answered: " << xvfbOutput.toStdString();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));

    QProcess gui;
    Ender endGui{gui};
    gui.setProcessEnvironment(env);
    gui.setProcessChannelMode(QProcess::ForwardedChannels);
    gui.start(QStringLiteral(CORVANE_GUI_PROGRAM), {});
    ASSERT_TRUE(gui.waitForStarted());

    // The window exists on the X server and is shown.
    Outcome info;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            info = runTool(
                QStringLiteral("xwininfo"),
                {QStringLiteral("-display"), display, QStringLiteral("-name"), QStringLiteral("Telvor Corvane")}, env);
            return (info.code == 0 && info.output.contains(QStringLiteral("IsViewable"))) ||
                   gui.state() == QProcess::NotRunning;
        },
        60000))
        << info.output.toStdString();
    ASSERT_EQ(gui.state(), QProcess::Running);
    EXPECT_TRUE(info.output.contains(QStringLiteral("Width: 1280"))) << info.output.toStdString();
    EXPECT_TRUE(info.output.contains(QStringLiteral("Height: 800"))) << info.output.toStdString();

    // The page is drawn: the saved screen is the screenshot.
    const QString shot = QDir(QStringLiteral(CORVANE_SCREENSHOT_DIR)).filePath(QStringLiteral("xvfb-home.png"));
    QFile::remove(shot);
    QImage image;
    Outcome grab;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            grab = runTool(QStringLiteral(CORVANE_XVFB_GRAB), {shot}, env);
            image = QImage(shot).convertToFormat(QImage::Format_RGB32);
            return grab.code == 0 && isPainted(image);
        },
        60000))
        << grab.output.toStdString();
    EXPECT_EQ(image.size(), QSize(1400, 900));

    // SIGTERM ends the program; the service it started is stopped next.
    gui.terminate();
    ASSERT_TRUE(gui.waitForFinished(30000));
    EXPECT_TRUE(live.stop());
    EXPECT_EQ(live.servicePid(), 0) << live.serviceLog();
    xvfb.terminate();
    EXPECT_TRUE(xvfb.waitForFinished(30000));
}

} // namespace
