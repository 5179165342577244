/*
 * Checks the drawn glyphs and the look of the theme. The glyph tests render code points to pixmaps
 * and judge the pixels: how many are painted, whether two drawings are equal, and which colour
 * they have. The theme tests apply the theme to the running application and read back its fonts,
 * icon colours and style sheet, so they need a QApplication to exist.
 */
#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <gtest/gtest.h>

#include "theme/glyphs.h"
#include "theme/theme.h"

namespace cvgui {
namespace {

// Any alpha above 0 counts, so soft edges are painted pixels too.
int paintedPixels(const QPixmap& pm)
{
    const QImage img = pm.toImage();
    int n = 0;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 0 ? 1 : 0;
    }
    return n;
}

// Every code point that a screen of the GUI shows.
const int kUsedCodePoints[] = {59392, 59393, 59394, 59395, 59396, 59397, 59398, 59399, 59400, 59401, 59402, 59403,
                               59404, 59405, 59406, 59407, 59408, 59409, 59410, 59411, 59412, 59413, 59414, 59416,
                               59417, 59418, 59419, 59421, 59422, 59423, 59424, 59425, 59427, 59428, 59429, 59430};

TEST(GlyphsTest, EveryUsedCodePointIsDrawnAndTheyDiffer)
{
    QList<QImage> seen;
    for (int cp : kUsedCodePoints) {
        SCOPED_TRACE(cp);
        EXPECT_TRUE(Glyphs::isKnown(cp));
        const QPixmap pm = Glyphs::pixmap(cp, 24);
        EXPECT_EQ(pm.size(), QSize(24, 24));
        EXPECT_GT(paintedPixels(pm), 20);
        const QImage img = pm.toImage();
        // QImage compares by content, so each drawing is checked against all those before it.
        EXPECT_FALSE(seen.contains(img)) << "two code points share one drawing";
        seen.append(img);
    }
}

TEST(GlyphsTest, UnknownCodePointGivesEmptyFrameAndOneErrorLine)
{
    testing::internal::CaptureStdout();
    // 59415 falls in a gap of kUsedCodePoints, between 59414 and 59416. The capture ends before
    // isKnown() runs, so only the output of pixmap() is examined.
    const QPixmap pm = Glyphs::pixmap(59415, 24);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Glyphs::isKnown(59415));
    EXPECT_GT(paintedPixels(pm), 0); // the frame
    // Inside the frame nothing is drawn.
    const QImage img = pm.toImage();
    EXPECT_EQ(qAlpha(img.pixel(12, 12)), 0);
    size_t lines = 0;
    // Counts mentions of the code point rather than line breaks, so the message has to name the
    // number exactly once.
    for (size_t at = out.find("59415"); at != std::string::npos; at = out.find("59415", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << out;
    EXPECT_NE(out.find("error"), std::string::npos) << out;
}

TEST(GlyphsTest, IconHonoursColourAndWidgetsKeepTheCodePoint)
{
    const QImage red = Glyphs::pixmap(Glyph::kLock, 16, Qt::red).toImage();
    bool anyRed = false;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const QRgb p = red.pixel(x, y);
            // Partly transparent edge pixels are skipped; anyRed keeps the test from passing when
            // no pixel is fully opaque.
            if (qAlpha(p) == 255) {
                anyRed = true;
                EXPECT_EQ(qRgb(qRed(p), qGreen(p), qBlue(p)), qRgb(255, 0, 0));
            }
        }
    }
    EXPECT_TRUE(anyRed);
    QLabel label;
    Glyphs::mark(&label, Glyph::kSearch);
    EXPECT_EQ(label.property("glyph").toInt(), 59405);
}

TEST(ThemeTest, FontsAreRobotoWithCyrillic)
{
    // Applied twice, so the checks below also cover a repeat, such as the fallback family still
    // being second in the list.
    Theme::apply(*qApp);
    Theme::apply(*qApp);
    const QFont body = QApplication::font();
    EXPECT_EQ(body.pixelSize(), 13);
    // QFontInfo tells the family really matched, not the one asked for, so a Roboto that failed to
    // load shows up here.
    EXPECT_EQ(QFontInfo(body).family(), QStringLiteral("Roboto"));
    const QFontMetrics fm(body);
    for (QChar c : QStringLiteral("ЖЯёй")) EXPECT_TRUE(fm.inFont(c)) << int(c.unicode());
    const QFont large = Theme::font(TextStyle::LargeTitle);
    EXPECT_EQ(large.pixelSize(), 17);
    EXPECT_EQ(large.weight(), QFont::Bold);
    EXPECT_EQ(Theme::font(TextStyle::MediumTitle).pixelSize(), 15);
    // The fallback family follows for what Roboto lacks.
    EXPECT_EQ(body.families().value(1), QStringLiteral("DejaVu Sans"));
}

TEST(ThemeTest, InputIconsAndStyleSheetUseThePartsColours)
{
    // The values are alpha, red, green, blue: 0xFF236192 is 35, 97, 146 at full alpha, the same
    // colour as the focused border below, and 0xFFA6A6A6 is the 166 grey of the normal border.
    EXPECT_EQ(Theme::iconColor(true).rgba(), 0xFF236192u);
    EXPECT_EQ(Theme::iconColor(false).rgba(), 0xFFA6A6A6u);
    const QString css = Theme::styleSheet();
    EXPECT_TRUE(css.contains(QStringLiteral("rgba(35,97,146,255)")));   // focused border
    EXPECT_TRUE(css.contains(QStringLiteral("rgba(166,166,166,255)"))); // normal border
    EXPECT_TRUE(css.contains(QStringLiteral("rgba(239,83,80,255)")));   // error border
}

} // namespace
} // namespace cvgui
