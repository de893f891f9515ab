/*
 * Checks the arithmetic for resizing a window around a changing panel and for placing two
 * snapshots while it changes. A Frame has its origin at the bottom left and y grows upwards, so
 * keeping the top edge while growing means lowering y. Tables hold inputs beside worked results.
 */
#include "kit/ui/PanelGeometry.h"

#include <gtest/gtest.h>

using namespace plenar;

namespace {

// Compares each field with a tolerance of a few rounding steps, so a failure names the field that
// differs.
void expectFrame(const Frame &actual, const Frame &expected)
{
    EXPECT_DOUBLE_EQ(actual.x, expected.x);
    EXPECT_DOUBLE_EQ(actual.y, expected.y);
    EXPECT_DOUBLE_EQ(actual.width, expected.width);
    EXPECT_DOUBLE_EQ(actual.height, expected.height);
}

} // namespace

TEST(PanelGeometry, Durations)
{
    // The larger change, without its sign, is divided by 480 a second and raised to at least 0.5;
    // Shift then multiplies by 10. So 600 gives 1.25 seconds, or 12.5 with Shift, and 100 gives
    // 0.5 instead of 0.21. The minimum comes before the factor: no change at all with Shift takes
    // 5 seconds.
    struct Case {
        double dW, dH;
        bool shift;
        double seconds;
    } cases[] = {
        {0, 600, false, 1.25},  {0, 600, true, 12.5},  {0, 240, false, 0.5}, {0, 240, true, 5.0},
        {0, 100, false, 0.5},   {-40, 150, false, 0.5}, {0, 720, false, 1.5}, {0, -720, false, 1.5},
        {960, -10, false, 2.0}, {0, 0, false, 0.5},     {0, 0, true, 5.0},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(panelAnimationDuration(c.dW, c.dH, 480.0, 0.5, c.shift, 10.0), c.seconds)
            << "dW " << c.dW << " dH " << c.dH << " shift " << c.shift;
}

TEST(PanelGeometry, GrowingKeepsTheTopLeftCorner)
{
    const Frame window{100, 300, 400, 200};
    // The window's top is 300 + 200 = 500. Growing by 150 lowers y to 150 with height 350, and
    // shrinking by 50 raises it to 350 with height 150; both still end at 500.
    struct Case {
        double dW, dH;
        Frame expected;
    } cases[] = {
        {0, 150, {100, 150, 400, 350}},
        {-40, 150, {100, 150, 360, 350}},
        {30, -50, {100, 350, 430, 150}},
        {0, 0, window},
    };
    for (const Case &c : cases) {
        const Frame f = growFromTopLeft(window, c.dW, c.dH);
        expectFrame(f, c.expected);
        EXPECT_DOUBLE_EQ(f.top(), window.top());
        EXPECT_DOUBLE_EQ(f.left(), window.left());
    }
}

TEST(PanelGeometry, InterpolatedFrames)
{
    const Frame a{0, 0, 100, 100}, b{10, -50, 140, 150};
    expectFrame(interpolateFrame(a, b, 0), a);
    expectFrame(interpolateFrame(a, b, 1), b);
    // Each field moves on its own: y is halfway from 0 to -50, the width halfway from 100 to 140.
    expectFrame(interpolateFrame(a, b, 0.5), {5, -25, 120, 125});
}

TEST(PanelGeometry, SwapImagesStayPinnedToTheTopEdge)
{
    // Both images hang from the top of the view and are cut, not scaled. Halfway through growing,
    // the view is 380 by 275: the small image, 200 high, lands at y 275 - 200 = 75 and loses 20 of
    // its 400 width. The big one, 350 high, is read from y 350 - 275 = 75, so its lower part is
    // cut off.
    struct Case {
        const char *name;
        QSizeF view, initial, final;
        double deltaHeight;
        bool initialIsSmall;
        Frame smallDest, smallSrc, bigDest, bigSrc;
    } cases[] = {
        // Growing from 400x200 to 360x350, seen at the start, halfway and at the end.
        {"grow start", {400, 200}, {400, 200}, {360, 350}, 150, true,
         {0, 0, 400, 200}, {0, 0, 400, 200}, {0, 0, 360, 200}, {0, 150, 360, 200}},
        {"grow halfway", {380, 275}, {400, 200}, {360, 350}, 150, true,
         {0, 75, 380, 200}, {0, 0, 380, 200}, {0, 0, 360, 275}, {0, 75, 360, 275}},
        {"grow end", {360, 350}, {400, 200}, {360, 350}, 150, true,
         {0, 150, 360, 200}, {0, 0, 360, 200}, {0, 0, 360, 350}, {0, 0, 360, 350}},
        // Shrinking: the outgoing image is the big one.
        {"shrink halfway", {300, 150}, {300, 200}, {300, 100}, -100, false,
         {0, 50, 300, 100}, {0, 0, 300, 100}, {0, 0, 300, 150}, {0, 50, 300, 150}},
        // Same height, wider: no growth in height, so the outgoing one counts as big.
        {"same height", {250, 100}, {200, 100}, {300, 100}, 0, false,
         {0, 0, 250, 100}, {0, 0, 250, 100}, {0, 0, 200, 100}, {0, 0, 200, 100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SwapImageRects r = swapImageRects(c.view, c.initial, c.final, c.deltaHeight);
        EXPECT_EQ(r.initialIsSmall, c.initialIsSmall);
        expectFrame(r.smallDestination, c.smallDest);
        expectFrame(r.smallSource, c.smallSrc);
        expectFrame(r.bigDestination, c.bigDest);
        expectFrame(r.bigSource, c.bigSrc);
    }
}

TEST(FrameGeometry, IntersectionsFollowTheEdges)
{
    const Frame a{0, 0, 100, 100};
    struct Case {
        Frame b;
        bool meets;
        Frame common;
    } cases[] = {
        {{50, 50, 100, 100}, true, {50, 50, 50, 50}},
        {{100, 0, 10, 10}, false, {}}, // touching edges do not meet
        {{0, 100, 10, 10}, false, {}},
        {{10, 10, 0, 50}, false, {}},  // empty
        {{-10, -10, 200, 200}, true, a},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(intersects(a, c.b), c.meets);
        // The common part is checked for frames that meet; for those that don't, it must be the
        // empty Frame, and an empty input is left out of that check.
        if (c.meets) {
            EXPECT_EQ(intersection(a, c.b), c.common);
        } else if (!c.b.isEmpty()) {
            EXPECT_EQ(intersection(a, c.b), Frame{});
        }
    }
    // Up-growing frames inside a parent, to Qt's y-down rectangles and back.
    const Frame f{20, 100, 300, 20};
    // The flip needs the parent's height: 200 - 100 - 20 = 80. The same step applied again gives
    // the first frame back.
    EXPECT_EQ(qtFromFrame(f, 200), QRectF(20, 80, 300, 20));
    EXPECT_EQ(frameFromQt(qtFromFrame(f, 200), 200), f);
}
