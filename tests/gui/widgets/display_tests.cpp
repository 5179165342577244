/*
 * Checks small display widgets and the plain functions behind them, from byte counts and text
 * splitting up to widgets shown on screen. Table-driven tests run rows of inputs through one
 * function or rule and label the row that fails. The others build a widget, send it events and
 * read back its properties, its children found by object name, or counters and lists that its
 * callbacks fill. The segment helpers build the expected lists for both the link table and the
 * highlight table. Tap times are passed in as numbers, so double taps are tested without waiting.
 */
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <gtest/gtest.h>

#include "theme/glyphs.h"
#include "widget_test_util.h"
#include "widgets/attachment_widget.h"
#include "widgets/bytes_formatter.h"
#include "widgets/dividers.h"
#include "widgets/icon_button.h"
#include "widgets/tap_detector.h"
#include "widgets/text_ext.h"
#include "widgets/text_segments.h"

namespace cvgui {
namespace {

TEST(BytesFormatterTest, DecimalUnitsWithTwoDecimalsAndAPoint)
{
    // Units step by 1000, not 1024: 1536 / 1000 = 1.536, shown as 1.54. The unit is picked before
    // rounding, so 999999 stays in the smaller unit and rounds up to 1000.00 instead of becoming
    // 1.00 of the next. The last row is the largest quint64; no unit follows the 10^9 one, so the
    // number before it just grows.
    const struct {
        quint64 n;
        const char* text;
    } cases[] = {
        {0, "0 байт"},
        {999, "999 байт"},
        {1000, "1.00 Кбайт"},
        {1536, "1.54 Кбайт"},
        {999999, "1000.00 Кбайт"},
        {1000000, "1.00 Мбайт"},
        {999999999, "1000.00 Мбайт"},
        {1000000000, "1.00 Гбайт"},
        {4294967295ULL, "4.29 Гбайт"},
        {18446744073709551615ULL, "18446744073.71 Гбайт"},
    };
    for (const auto& c : cases) EXPECT_EQ(BytesFormatter(c.n).toString(), QString::fromUtf8(c.text)) << c.n;
}

// Builds a segment with neither a target nor a highlight, the form ordinary text takes between
// links and matches.
TextSegment text(const char* s)
{
    return TextSegment{QString::fromUtf8(s), {}, false};
}
// Shown text and target are given separately because they can differ: a mail address is shown bare
// while its target starts with mailto:.
TextSegment link(const char* shown, const char* target)
{
    return TextSegment{QString::fromUtf8(shown), QString::fromUtf8(target), false};
}
// A highlighted segment has no target, so a match inside a web address is expected not to be a
// link.
TextSegment mark(const char* s)
{
    return TextSegment{QString::fromUtf8(s), {}, true};
}

TEST(TextSegmentsTest, WebAndMailAddressesBecomeLinks)
{
    // Each row lists the complete split in order, so text that is lost, doubled or put in the
    // wrong segment fails as well. Text without a link is expected in one piece: the bare-scheme
    // row is a single segment although it holds three near misses.
    const struct {
        const char* name;
        const char* input;
        QList<TextSegment> want;
    } cases[] = {
        {"plain text", "Привет, мир", {text("Привет, мир")}},
        {"trailing full stop stays outside",
         "См. https://example.ru/a.",
         {text("См. "), link("https://example.ru/a", "https://example.ru/a"), text(".")}},
        {"www gets http in front, shown too",
         "сайт www.example.ru сегодня",
         {text("сайт "), link("http://www.example.ru", "http://www.example.ru"), text(" сегодня")}},
        {"scheme in any case is kept", "HTTPS://Example.RU/x", {link("HTTPS://Example.RU/x", "HTTPS://Example.RU/x")}},
        {"mailto is dropped from the shown text",
         "пишите mailto:Office@Example.ru!",
         {text("пишите "), link("Office@Example.ru", "mailto:Office@Example.ru"), text("!")}},
        {"e-mail after a web address",
         "http://a.ru/p и b.c@d-e.org",
         {link("http://a.ru/p", "http://a.ru/p"), text(" и "), link("b.c@d-e.org", "mailto:b.c@d-e.org")}},
        {"an address inside a web link is not a second link",
         "http://x.ru/?to=a@b.ru конец",
         {link("http://x.ru/?to=a@b.ru", "http://x.ru/?to=a@b.ru"), text(" конец")}},
        {"a bare scheme is no address", "http:// и www. и http://.ru", {text("http:// и www. и http://.ru")}},
        {"a domain needs two letters at its end", "a@b.c", {text("a@b.c")}},
        {"other schemes are text",
         "javascript:alert(1) ftp://x.ru file:///etc",
         {text("javascript:alert(1) ftp://x.ru file:///etc")}},
    };
    for (const auto& c : cases) {
        // Adds the row name to a failure, since the compare alone would only show two lists.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextSegments::links(QString::fromUtf8(c.input)), c.want);
    }
}

TEST(TextSegmentsTest, SearchTermsAreHighlightedAnywhereInAnyCase)
{
    // Overlapping matches give one mark: in abcdef, bcd covers positions 1 to 3 and cde covers 2
    // to 4, so a single mark spans 1 to 4. A mark keeps the letters as the input has them, not as
    // the term does. An empty term would match at every position, so it has to be dropped and
    // leave the text whole.
    const struct {
        const char* name;
        const char* input;
        QStringList terms;
        QList<TextSegment> want;
    } cases[] = {
        {"inside words, Cyrillic case",
         "Отчёт и ОТЧЁТЫ",
         {QStringLiteral("отчёт")},
         {mark("Отчёт"), text(" и "), mark("ОТЧЁТ"), text("Ы")}},
        {"overlapping terms merge",
         "abcdef",
         {QStringLiteral("bcd"), QStringLiteral("cde")},
         {text("a"), mark("bcde"), text("f")}},
        {"highlight over a link is plain text",
         "см. http://ex.ru",
         {QStringLiteral("ex")},
         {text("см. http://"), mark("ex"), text(".ru")}},
        {"empty terms are ignored", "текст", {QString()}, {text("текст")}},
        {"no match", "текст", {QStringLiteral("нет")}, {text("текст")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextSegments::highlights(QString::fromUtf8(c.input), c.terms), c.want);
    }
}

TEST(TextSegmentsTest, HtmlInOutsideTextIsShownLiterally)
{
    // Mixes a plain tag, an anchor with a script target and a web address that contains quotes.
    // Each would change the markup if it were copied into the HTML unescaped.
    const QString evil = QStringLiteral("<b>x</b> <a href=\"javascript:alert(1)\">y</a> http://e.ru/\"onmouseover=\"z");
    const QString html = TextSegments::toHtml(TextSegments::links(evil));
    EXPECT_FALSE(html.contains(QStringLiteral("<b>")));
    // The script text itself may stay visible; what must be absent is the raw quote and bracket
    // that would end a real attribute and tag.
    EXPECT_FALSE(html.contains(QStringLiteral("javascript:alert(1)\">")));
    EXPECT_TRUE(html.contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
    // The one live link is ours, with its quote escaped inside the attribute.
    EXPECT_EQ(html.count(QStringLiteral("<a ")), 1);
    // The address runs through both quotes to the end of the input, so they belong to the target
    // and must appear there as entities.
    EXPECT_TRUE(html.contains(QStringLiteral("href=\"http://e.ru/&quot;onmouseover=&quot;z\"")));
    // The term is a and the tag is i, so only the letter between the tags matches. This checks
    // that escaping also holds on the highlight path, not just on the link path.
    const QString marked =
        TextSegments::toHtml(TextSegments::highlights(QStringLiteral("<i>a</i>"), {QStringLiteral("a")}));
    EXPECT_FALSE(marked.contains(QStringLiteral("<i>")));
    EXPECT_TRUE(marked.contains(QStringLiteral("background-color:#ffe082")));
}

TEST(TextExtTest, FormFollowsSearchTermsAndLinkAction)
{
    // Both lists are captured by reference, so they are declared before the widget, and the test
    // can change the terms after construction. The form is checked again after rebuild(), which
    // reads the terms anew.
    QStringList terms;
    QStringList tapped;
    TextExt::Options o;
    o.highlightSearch = true;
    o.searchTerms = [&terms] { return terms; };
    o.onLinkTap = [&tapped](const QString& t) { tapped << t; };
    TextExt withLinks(QStringLiteral("см. www.ex.ru"), o);
    EXPECT_EQ(withLinks.form(), TextExt::Form::Links); // empty search phrase
    EXPECT_TRUE(withLinks.html().contains(QStringLiteral("href=\"http://www.ex.ru\"")));
    // Emitting the signal by hand stands for a click, with no need to find the link's place on
    // screen.
    emit withLinks.linkActivated(QStringLiteral("http://www.ex.ru"));
    EXPECT_EQ(tapped, QStringList{QStringLiteral("http://www.ex.ru")});

    terms = {QStringLiteral("ex")};
    withLinks.rebuild();
    EXPECT_EQ(withLinks.form(), TextExt::Form::Highlighted);
    EXPECT_FALSE(withLinks.html().contains(QStringLiteral("<a ")));
    emit withLinks.linkActivated(QStringLiteral("http://www.ex.ru"));
    EXPECT_EQ(tapped.size(), 1); // links cannot be clicked while highlighted

    // Without options the text must be set as plain text: the automatic detection that QLabel uses
    // by default would take this string for rich text and hide the tags.
    TextExt plain(QStringLiteral("<b>тема</b>"));
    EXPECT_EQ(plain.form(), TextExt::Form::Plain);
    EXPECT_EQ(plain.textFormat(), Qt::PlainText);
    EXPECT_EQ(plain.text(), QStringLiteral("<b>тема</b>"));
}

TEST(TextExtTest, OneLineEndsWithAnEllipsis)
{
    TextExt::Options o;
    o.oneLine = true;
    // The text is far wider than 120 pixels and also has a line break, so the width and the second
    // line both call for shortening.
    TextExt t(QStringLiteral("Очень длинная тема письма, которая не помещается в одну строку\nвторая строка"), o);
    t.resize(120, 20);
    t.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&t));
    EXPECT_TRUE(t.text().endsWith(QChar(0x2026)));
    EXPECT_FALSE(t.text().contains(QLatin1Char('\n')));
    // Measured with the widget's own font, so the check holds whatever font the platform supplies.
    EXPECT_LE(t.fontMetrics().horizontalAdvance(t.text()), t.contentsRect().width());
}

TEST(AttachmentWidgetTest, ButtonsAndLockByOptions)
{
    int downloads = 0;
    // With default options the optional parts are not created at all, rather than created and
    // hidden, so the lookups return null.
    AttachmentWidget bare(QStringLiteral("a.txt"), 1536, {});
    EXPECT_EQ(bare.findChild<QWidget*>(QStringLiteral("attachmentDelete")), nullptr);
    EXPECT_EQ(bare.findChild<QWidget*>(QStringLiteral("attachmentDownload")), nullptr);
    EXPECT_EQ(bare.findChild<QWidget*>(QStringLiteral("attachmentLock")), nullptr);
    // Compares fullText(), because a one-line TextExt can return a shortened string from text().
    EXPECT_EQ(bare.findChild<TextExt*>(QStringLiteral("attachmentSize"))->fullText(), QStringLiteral("1.54 Кбайт"));

    AttachmentWidget::Options o;
    o.onDownload = [&downloads] { ++downloads; };
    o.encrypted = true;
    o.highlightSearch = true;
    // The term 1 occurs both in the file name and in the size, since 1000 bytes are shown as 1.00
    // of the next unit. A size line that took part in the search would therefore change its form.
    o.searchTerms = [] { return QStringList{QStringLiteral("1")}; };
    AttachmentWidget full(QStringLiteral("отчёт1.pdf"), 1000, o);
    EXPECT_EQ(full.size(), QSize(300, 58));
    auto* download = full.findChild<IconButton*>(QStringLiteral("attachmentDownload"));
    // Stops the test here if the button is missing, as the lines below dereference it.
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->property("glyph").toInt(), Glyph::kDownload);
    EXPECT_EQ(download->size(), QSize(16, 16));
    download->click();
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(full.findChild<QWidget*>(QStringLiteral("attachmentLock"))->property("glyph").toInt(), Glyph::kLock);
    EXPECT_EQ(full.findChild<TextExt*>(QStringLiteral("attachmentName"))->form(), TextExt::Form::Highlighted);
    // The size line is never highlighted.
    EXPECT_EQ(full.findChild<TextExt*>(QStringLiteral("attachmentSize"))->form(), TextExt::Form::Plain);
}

TEST(IconButtonTest, StrictSizeAndDisabledWithoutAction)
{
    // No action is passed, so the button must be disabled, yet keep its fixed size and its
    // accessible name.
    IconButtonStrictSize off(Glyph::kClose, QStringLiteral("Закрыть"));
    EXPECT_FALSE(off.isEnabled());
    EXPECT_EQ(off.size(), QSize(16, 16));
    EXPECT_EQ(off.accessibleName(), QStringLiteral("Закрыть"));
}

TEST(DividersTest, DividerBetweenChildrenOnly)
{
    auto line = [] { return makeDividerLine(Qt::Vertical, 0xFFA6A6A6); };
    // n children need n - 1 dividers; qMax keeps the empty row at 0 instead of -1.
    for (int n : {0, 1, 2, 4}) {
        QList<QWidget*> children;
        for (int i = 0; i < n; ++i) children << new QLabel(QString::number(i));
        RowDivided row(line, children);
        EXPECT_EQ(row.dividerCount(), qMax(0, n - 1)) << n;
        // Counts the real child widgets as well, so a dividerCount() that differs from what was
        // built is noticed.
        EXPECT_EQ(row.findChildren<QWidget*>(QStringLiteral("divider")).size(), qMax(0, n - 1));
    }
    ColumnDivided col([] { return makeDividerLine(Qt::Horizontal, 0xFFA6A6A6); },
                      {new QLabel(QStringLiteral("а")), new QLabel(QStringLiteral("бб"))});
    EXPECT_EQ(col.dividerCount(), 1);
    // A divider runs across the whole column, whatever the children's alignment.
    col.resize(200, 100);
    col.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&col));
    QWidget* divider = col.findChild<QWidget*>(QStringLiteral("divider"));
    EXPECT_EQ(divider->width(), 200);
    EXPECT_EQ(divider->height(), 1);
    // Only the right side gets a margin: QMargins takes left, top, right, bottom.
    ScrollPadding pad(new QLabel);
    EXPECT_EQ(pad.layout()->contentsMargins(), QMargins(0, 0, 16, 0));
}

TEST(TapRuleTest, DoubleTapWithin300Ms)
{
    // The limit is inclusive: a gap of 300 is double, 301 is not. Each tap becomes the new
    // reference, double or not: in the last row 1301 comes 301 after 1000 and is single, while
    // 1500 comes 199 after 1301 and is double. The first row uses time 0, which must not pass for
    // a tap shortly after an earlier one.
    const struct {
        const char* name;
        QList<qint64> taps;
        QList<bool> doubles;
    } cases[] = {
        {"first tap is never double", {0}, {false}},
        {"300 ms apart", {1000, 1300}, {false, true}},
        {"301 ms apart", {1000, 1301}, {false, false}},
        {"third tap within 300 ms of the second", {1000, 1200, 1400}, {false, true, true}},
        {"each tap restarts the interval", {1000, 1301, 1500}, {false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rule for each row, because it remembers the time of the previous tap.
        TapRule rule;
        for (int i = 0; i < c.taps.size(); ++i) EXPECT_EQ(rule.onPrimaryTap(c.taps[i]), c.doubles[i]) << i;
    }
}

TEST(TapDetectorTest, FirstTapActsAtOnceAndSecondaryOnlyLetsPrimaryThrough)
{
    QWidget area;
    QStringList calls;
    // The handlers are, in order, tap, double tap and secondary tap with its position.
    new TapDetector(&area,
                    {[&] { calls << QStringLiteral("tap"); }, [&] { calls << QStringLiteral("double"); },
                     [&](const QPoint& p) { calls << QStringLiteral("secondary %1,%2").arg(p.x()).arg(p.y()); }});
    // The first tap is reported at once, without waiting for a possible second. Next, 5300 is 300
    // ms later and double, and 5601 is 301 ms after that and single. The right press at 5700 falls
    // within the interval but still goes to the secondary handler.
    test::pressAt(&area, 5000);
    EXPECT_EQ(calls, QStringList{QStringLiteral("tap")});
    test::pressAt(&area, 5300);
    test::pressAt(&area, 5601);
    test::pressAt(&area, 5700, Qt::RightButton, QPoint(3, 4));
    EXPECT_EQ(calls, (QStringList{QStringLiteral("tap"), QStringLiteral("double"), QStringLiteral("tap"),
                                  QStringLiteral("secondary 3,4")}));

    // Only a secondary handler: a left click still reaches the button inside.
    QPushButton button(QStringLiteral("Папка"));
    int clicks = 0;
    QObject::connect(&button, &QPushButton::clicked, [&clicks] { ++clicks; });
    int secondary = 0;
    // Tap and double handlers are left empty, so the left press has to go on to the button while
    // the right press is still reported.
    new TapDetector(&button, {{}, {}, [&secondary](const QPoint&) { ++secondary; }});
    button.resize(80, 20);
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    QTest::mouseClick(&button, Qt::RightButton);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(secondary, 1);
}

} // namespace
} // namespace cvgui
