/*
 * Runs the share arithmetic of SplitLayout without any window, then drives a SplitView with real
 * Qt events to see the same rules in pixels. A layout starts from shares that sum to one,
 * setLength fits them to the limits of a given length, and drag moves one boundary or changes
 * nothing. Length comes before drag here, because drags and limits are in length units while
 * shares are fractions. The view tests show the window first and then read widths, so the geometry
 * is settled.
 */
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include "widget_test_util.h"
#include "widgets/split_layout.h"
#include "widgets/split_view.h"

namespace cvgui {
namespace {

// The largest finite double, not an infinity. As a maximum it leaves a child without an upper
// limit.
constexpr double kInf = DBL_MAX;

void expectShares(const QList<double>& got, const QList<double>& want)
{
    // An ASSERT in a helper returns from the helper only, so the calling test goes on. It is
    // needed here to keep got[i] within range when the counts differ.
    ASSERT_EQ(got.size(), want.size());
    for (int i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "child " << i;
}

TEST(SplitLayoutTest, InitialSharesSplitTheRestEvenly)
{
    // Child 0 takes 0.5, and the remaining 0.5 is divided between the two children without a
    // share, 0.25 each.
    expectShares(SplitLayout(3, {{0, 0.5}}, {}).shares(), {0.5, 0.25, 0.25});
    expectShares(SplitLayout(4, {}, {}).shares(), {0.25, 0.25, 0.25, 0.25});
    expectShares(SplitLayout(2, {{0, 0.2}, {1, 0.8}}, {}).shares(), {0.2, 0.8});
}

struct AdjustCase {
    const char* name;
    int count;
    QMap<int, double> shares;
    // Minimum and maximum by child index, in the unit of length and not as shares. A child without
    // an entry is unlimited.
    SizeLimits limits;
    double length;
    QList<double> want;
};

TEST(SplitLayoutTest, AdjustmentToANewLength)
{
    // The first case gives child 0 0.2 * 1000 = 200, below 256, so it is fixed at 256 / 1000 =
    // 0.256 and the other child takes the rest. In the two-pass case each child starts at 300;
    // child 0 is cut to 100, the other two grow to 400, and only then does child 2 exceed 350,
    // which leaves 450 / 900 = 0.5 for child 1.
    const AdjustCase cases[] = {
        {"sidebar widened to its minimum", 2, {{0, 0.2}}, {{0, {256, kInf}}}, 1000, {0.256, 0.744}},
        {"window narrower than the minimums", 2, {{0, 0.2}}, {{0, {256, kInf}}}, 200, {1.0, 0.0}},
        {"window at exactly the minimums", 2, {{0, 0.2}}, {{0, {256, kInf}}}, 256, {1.0, 0.0}},
        {"every child within its limits", 2, {{0, 0.2}}, {{0, {256, kInf}}}, 2000, {0.2, 0.8}},
        {"every child limited, window above the maximums", 2, {}, {{0, {100, 200}}, {1, {100, 300}}}, 1000, {0.4, 0.6}},
        {"two children fixed in one pass", 3, {}, {{0, {0, 100}}, {1, {400, kInf}}}, 900, {1.0 / 9, 4.0 / 9, 4.0 / 9}},
        {"a second pass fixes a child the first pass grew",
         3,
         {},
         {{0, {0, 100}}, {2, {0, 350}}},
         900,
         {1.0 / 9, 0.5, 350.0 / 900}},
        {"equal minimum and maximum fixes the child", 2, {{0, 0.3}}, {{0, {300, 300}}}, 1500, {0.2, 0.8}},
        {"no limits, nothing changes", 2, {{0, 0.3}}, {}, 100, {0.3, 0.7}},
    };
    for (const AdjustCase& c : cases) {
        SCOPED_TRACE(c.name);
        SplitLayout layout(c.count, c.shares, c.limits);
        layout.setLength(c.length);
        expectShares(layout.shares(), c.want);
        // The sum must stay one even where the limits cannot fill the length: maximums of 200 and
        // 300 in a length of 1000 are scaled to 0.4 and 0.6.
        double sum = 0;
        for (double s : layout.shares()) sum += s;
        EXPECT_NEAR(sum, 1.0, 1e-9);
    }
}

TEST(SplitLayoutTest, LimitedChildrenGetClampedLengths)
{
    SplitLayout layout(2, {{0, 0.2}}, {{0, {256, kInf}}});
    layout.setLength(1000);
    const QList<double> lengths = layout.lengths();
    EXPECT_NEAR(lengths[0], 256, 1e-6);
    EXPECT_NEAR(lengths[1], 744, 1e-6);
    // New limits apply to the boxes at once, without an adjustment of the shares.
    layout.setLimits({{0, {300, kInf}}});
    EXPECT_NEAR(layout.lengths()[0], 300, 1e-6);
    EXPECT_NEAR(layout.lengths()[1], 700, 1e-6);
    // The lengths are already clamped to 300 and 700, yet the shares still hold the result of the
    // last setLength.
    expectShares(layout.shares(), {0.256, 0.744});
}

struct DragCase {
    const char* name;
    SizeLimits limits;
    int separator;
    double delta;
    // The expected return value of drag. When it is false, want repeats the starting shares, since
    // a refused drag is not shortened to the nearest allowed position.
    bool accepted;
    QList<double> want;
};

TEST(SplitLayoutTest, DragsMoveByThePointerOrAreRefusedWhole)
{
    // Separator 1 lies between children 0 and 1, at 256 of 1000. A delta of 50 gives 306 and 694;
    // a delta of -10 would give the neighbour 754, above its maximum of 750.
    const DragCase cases[] = {
        {"within the limit", {{0, {256, kInf}}}, 1, 50, true, {0.306, 0.694}},
        {"below the sidebar's minimum", {{0, {256, kInf}}}, 1, -10, false, {0.256, 0.744}},
        {"a share would turn negative", {{0, {0, kInf}}}, 1, -300, false, {0.256, 0.744}},
        {"above the neighbour's maximum", {{1, {0, 750}}}, 1, -10, false, {0.256, 0.744}},
        {"no separator before the first child", {}, 0, 10, false, {0.256, 0.744}},
        {"no movement", {}, 1, 0, false, {0.256, 0.744}},
        {"fixed size child", {{0, {256, 256}}}, 1, 5, false, {0.256, 0.744}},
    };
    for (const DragCase& c : cases) {
        SCOPED_TRACE(c.name);
        SplitLayout layout(2, {{0, 0.256}}, c.limits);
        layout.setLength(1000);
        EXPECT_EQ(layout.drag(c.separator, c.delta), c.accepted);
        expectShares(layout.shares(), c.want);
    }
}

TEST(SplitLayoutTest, ChildWithEqualLimitsHasNoSeparatorOnEitherSide)
{
    SplitLayout fixed(3, {}, {{1, {200, 200}}});
    EXPECT_FALSE(fixed.isSeparatorMovable(0));
    EXPECT_FALSE(fixed.isSeparatorMovable(1));
    EXPECT_FALSE(fixed.isSeparatorMovable(2));
    SplitLayout free(3, {}, {{1, {100, 200}}});
    EXPECT_TRUE(free.isSeparatorMovable(1));
    EXPECT_TRUE(free.isSeparatorMovable(2));
}

TEST(SplitViewTest, MouseDragOnTheSeparatorMovesTheBoundaryOrIsRefused)
{
    auto* left = new QLabel(QStringLiteral("Папки"));
    auto* right = new QLabel(QStringLiteral("Письма"));
    SplitView view(SplitView::Dividers::Vertical, {left, right}, {{0, 0.2}}, {{0, {256, kInf}}});
    view.resize(1000, 100);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(left->width(), 256);
    QWidget* sep = view.separator(1);
    ASSERT_NE(sep, nullptr);
    // The strip is 10 pixels wide and centred on the boundary: 256 - 5 = 251. It overlaps both
    // panes.
    EXPECT_EQ(sep->geometry(), QRect(251, 0, 10, 100));
    EXPECT_EQ(sep->cursor().shape(), Qt::SplitHCursor);

    // Positions are local to the strip, so only the difference between from and to counts: 5 to 45
    // moves the boundary by 40, from 256 to 296. The move event names no button of its own but
    // reports the left one as held.
    auto move = [sep](QPoint from, QPoint to) {
        QMouseEvent press(QEvent::MouseButtonPress, from, sep->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton, {});
        QApplication::sendEvent(sep, &press);
        QMouseEvent drag(QEvent::MouseMove, to, sep->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(sep, &drag);
        QMouseEvent release(QEvent::MouseButtonRelease, to, sep->mapToGlobal(to), Qt::LeftButton, Qt::NoButton, {});
        QApplication::sendEvent(sep, &release);
    };
    move({5, 50}, {45, 50});
    EXPECT_EQ(left->width(), 296);
    EXPECT_EQ(right->width(), 704);
    move({5, 50}, {-60, 50}); // would leave 236 pixels: refused
    EXPECT_EQ(left->width(), 296);

    // A narrower window keeps the sidebar at its minimum.
    view.resize(600, 100);
    // A share of 0.296 would give 177.6 of 600 pixels, so the minimum applies.
    EXPECT_EQ(left->width(), 256);
    EXPECT_EQ(right->width(), 344);
    view.resize(200, 100);
    EXPECT_EQ(left->width(), 256); // the limit wins over the window
    EXPECT_EQ(right->width(), 0);
}

TEST(SplitViewTest, ClickOnTheStripWithoutDragReachesTheChildBeneath)
{
    auto* left = new QPushButton(QStringLiteral("Папки"));
    auto* right = new QPushButton(QStringLiteral("Письма"));
    int leftClicks = 0, rightClicks = 0;
    QObject::connect(left, &QPushButton::clicked, [&] { ++leftClicks; });
    QObject::connect(right, &QPushButton::clicked, [&] { ++rightClicks; });
    SplitView view(SplitView::Dividers::Vertical, {left, right}, {{0, 0.5}});
    view.resize(400, 50);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QWidget* sep = view.separator(1);
    ASSERT_NE(sep, nullptr);
    // The boundary is at 200 and the strip starts at 195, so x = 2 is pixel 197 in the left pane
    // and x = 8 is pixel 203 in the right one.
    QTest::mouseClick(sep, Qt::LeftButton, {}, QPoint(2, 20)); // over the left pane's edge
    QTest::mouseClick(sep, Qt::LeftButton, {}, QPoint(8, 20)); // over the right pane's edge
    EXPECT_EQ(leftClicks, 1);
    EXPECT_EQ(rightClicks, 1);
    // A drag is no click.
    QTest::mousePress(sep, Qt::LeftButton, {}, QPoint(2, 20));
    QMouseEvent drag(QEvent::MouseMove, QPointF(12, 20), sep->mapToGlobal(QPointF(12, 20)), Qt::NoButton,
                     Qt::LeftButton, {});
    QApplication::sendEvent(sep, &drag);
    QTest::mouseRelease(sep, Qt::LeftButton, {}, QPoint(12, 20));
    EXPECT_EQ(leftClicks, 1);
    // The pointer went from 2 to 12, so the boundary moved from 200 to 210.
    EXPECT_EQ(left->width(), 210);
}

TEST(SplitViewTest, FixedChildHasNoSeparators)
{
    SplitView view(SplitView::Dividers::Horizontal, {new QLabel, new QLabel, new QLabel}, {}, {{1, {50, 50}}});
    // Child 1 has equal limits, which removes the separators on both of its sides, even before the
    // view is shown.
    EXPECT_EQ(view.separator(1), nullptr);
    EXPECT_EQ(view.separator(2), nullptr);
    view.resize(100, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_TRUE(view.findChildren<QWidget*>(QStringLiteral("splitSeparator1")).isEmpty());
}

} // namespace
} // namespace cvgui
