#include "kit/ui/ShuffleGeometry.h"

#include <gtest/gtest.h>
#include <map>

using namespace plenar;

namespace {

// The planned frame of every node that moves, by node.
std::map<int, Frame> framesOf(const ShufflePlan &plan)
{
    std::map<int, Frame> m;
    for (const ShuffleChange &c : plan.changes)
        m[c.node] = c.frame;
    return m;
}

// The panel of the worked case: a content view of 400x200 holding a panel
// with a field V, a button X below it and a label L above it.
struct Panel {
    ShuffleTree tree;
    int content, panel, v, x, l;
    Panel()
    {
        content = tree.add({0, 0, 400, 200});
        panel = tree.add({0, 0, 400, 200}, content);
        v = tree.add({20, 100, 300, 20}, panel);
        x = tree.add({20, 70, 100, 20}, panel);
        l = tree.add({20, 150, 300, 20}, panel);
        tree.contentView = content;
        tree.windowFrame = {100, 500, 400, 200};
    }
};

// A window's content view holding the changed view and one sibling.
struct TwoViews {
    ShuffleTree tree;
    int v, other;
    TwoViews(Frame content, Frame view, Frame sibling)
    {
        const int c = tree.add(content);
        v = tree.add(view, c);
        other = tree.add(sibling, c);
        tree.contentView = c;
        tree.windowFrame = content;
    }
};

} // namespace

TEST(ShuffleGeometry, NothingToChangeChangesNothing)
{
    Panel p;
    EXPECT_TRUE(planShuffle(p.tree, p.v, 0, 0).isEmpty());
}

TEST(ShuffleGeometry, WorkedCaseGrowsThroughTheWalkAndTheWindow)
{
    Panel p;
    const ShufflePlan plan = planShuffle(p.tree, p.v, 0, 30); // height 20 to 50
    const auto f = framesOf(plan);
    EXPECT_EQ(f.at(p.v), (Frame{20, 100, 300, 50}));
    EXPECT_EQ(f.at(p.x), (Frame{20, 70, 100, 20}));
    EXPECT_EQ(f.at(p.l), (Frame{20, 180, 300, 20}));
    EXPECT_EQ(f.at(p.panel), (Frame{0, 0, 400, 230}));
    EXPECT_EQ(f.count(p.content), 0u) << "the walk ends at the content view";
    ASSERT_TRUE(plan.window);
    EXPECT_EQ(*plan.window, (Frame{100, 470, 400, 230}));
    EXPECT_EQ(plan.window->top(), p.tree.windowFrame.top());
}

TEST(ShuffleGeometry, FreeRoomBelowTakesWhatFitsAndTheWalkTheRest)
{
    // A view whose only sibling lies 30 points below it across its whole width.
    struct Case {
        double grow;
        Frame view;
        double windowGrowth;
    } cases[] = {
        {10, {0, 40, 100, 30}, 0}, // into the free room only
        {16, {0, 34, 100, 36}, 0}, // exactly the free room (the gap less the margin)
        {20, {0, 34, 100, 40}, 4}, // 16 from the free room, 4 through the walk
    };
    for (const Case &c : cases) {
        TwoViews t({0, 0, 100, 70}, {0, 50, 100, 20}, {0, 0, 100, 20});
        const int v = t.v, below = t.other;
        const ShufflePlan plan = planShuffle(t.tree, v, 0, c.grow);
        const auto f = framesOf(plan);
        EXPECT_EQ(f.at(v), c.view) << "grow " << c.grow;
        if (c.windowGrowth == 0) {
            EXPECT_FALSE(plan.window) << "grow " << c.grow;
            EXPECT_EQ(f.size(), 1u);
        } else {
            ASSERT_TRUE(plan.window);
            EXPECT_EQ(plan.window->height, 70 + c.windowGrowth);
            EXPECT_EQ(f.at(below), (Frame{0, 0, 100, 20}));
            EXPECT_EQ(f.at(v).bottom() - f.at(below).top(), 14.0) << "the gap ends at the margin";
        }
    }
}

TEST(ShuffleGeometry, NeighboursLimitTheFreeRoom)
{
    struct Case {
        const char *name;
        Frame sibling;
        double dW, dH;
        bool throughWindow;
    } cases[] = {
        // To the right, within 14 points of the grown frame: the height goes through the walk.
        {"right, close", {110, 0, 50, 100}, 0, 20, true},
        // To the right but far away, nothing below: the view grows into the room below.
        {"right, far", {200, 60, 50, 40}, 0, 20, false},
        // Growing in width towards a sibling on the right.
        {"width, close", {115, 60, 50, 20}, 20, 0, true},
        {"width, free", {200, 60, 50, 20}, 20, 0, false},
    };
    for (const Case &c : cases) {
        TwoViews t({0, 0, 300, 200}, {0, 60, 100, 40}, c.sibling);
        const int v = t.v;
        const ShufflePlan plan = planShuffle(t.tree, v, c.dW, c.dH);
        EXPECT_EQ(plan.window.has_value(), c.throughWindow) << c.name;
        const Frame grown = framesOf(plan).at(v);
        // Through the walk the view's top rises in its parent as the window grows below it.
        EXPECT_EQ(grown.top(), c.throughWindow ? 100.0 + c.dH : 100.0) << c.name;
        EXPECT_EQ(grown.height, 40 + c.dH) << c.name;
        EXPECT_EQ(grown.width, 100 + c.dW) << c.name;
    }
}

TEST(ShuffleGeometry, ShrinkingNeverUsesTheFreeRoom)
{
    TwoViews t({0, 0, 100, 200}, {0, 50, 100, 60}, {0, 150, 100, 20}); // plenty of room below
    const int v = t.v, above = t.other;
    const ShuffleTree &tree = t.tree;
    // Collapsing to height 0: what is above moves down by the former height,
    // the window's bottom edge up by it.
    const ShufflePlan plan = planShuffle(tree, v, 0, -60);
    const auto f = framesOf(plan);
    EXPECT_EQ(f.at(v), (Frame{0, 50, 100, 0}));
    EXPECT_EQ(f.at(above), (Frame{0, 90, 100, 20}));
    ASSERT_TRUE(plan.window);
    EXPECT_EQ(*plan.window, (Frame{0, 60, 100, 140}));
}

TEST(ShuffleGeometry, ShrinkingStopsAtTheLowestEdge)
{
    TwoViews t({0, 0, 100, 200}, {0, 20, 100, 60}, {0, 90, 100, 20});
    const int v = t.v, above = t.other;
    const ShuffleTree &tree = t.tree;
    // Shrinking by 100 would carry the sibling below the lowest edge (20).
    const ShufflePlan plan = planShuffle(tree, v, 0, -100);
    const auto f = framesOf(plan);
    EXPECT_EQ(f.at(above).y, 20.0);
    EXPECT_EQ(plan.window->height, 130.0) << "the limited change holds above";
    EXPECT_EQ(f.at(v).height, -40.0) << "the view itself takes its whole change";
}

TEST(ShuffleGeometry, WithoutAWindowTheTopOfTheTreeGrows)
{
    ShuffleTree tree;
    const int top = tree.add({0, 0, 300, 100});
    const int v = tree.add({10, 10, 100, 80}, top);
    const int beside = tree.add({120, 5, 100, 80}, top);
    const ShufflePlan plan = planShuffle(tree, v, 0, 25);
    EXPECT_FALSE(plan.window);
    EXPECT_TRUE(plan.grewTopView);
    const auto f = framesOf(plan);
    EXPECT_EQ(f.at(top), (Frame{0, 0, 300, 125}));
    EXPECT_EQ(f.at(v), (Frame{10, 10, 100, 105}));
    EXPECT_EQ(f.at(beside), (Frame{120, 5, 100, 80}));
}

TEST(ShuffleGeometry, TheWalkStopsBelowAScrollView)
{
    ShuffleTree tree;
    const int content = tree.add({0, 0, 300, 300});
    const int scroll = tree.add({0, 0, 300, 300}, content, true);
    const int clip = tree.add({0, 0, 300, 300}, scroll);
    const int document = tree.add({0, 0, 300, 500}, clip);
    const int v = tree.add({0, 0, 300, 500}, document);
    tree.contentView = content;
    tree.windowFrame = {0, 0, 300, 300};
    const ShufflePlan plan = planShuffle(tree, v, 0, 40);
    EXPECT_FALSE(plan.window);
    const auto f = framesOf(plan);
    EXPECT_EQ(f.at(document).height, 540.0);
    EXPECT_EQ(f.count(clip), 0u);
    EXPECT_EQ(f.count(scroll), 0u);
}

TEST(ShuffleStepper, StepsRoundAndKeepTopEdges)
{
    // Progress 0.5 between 0 and 5 gives 3.
    ShuffleStepper plain({{false, {0, 0, 10, 10}, {5, 0, 10, 10}}});
    EXPECT_EQ(plain.step(0.5).at(0).x, 3.0);

    // The worked case animated: window first, then the field and the panel.
    ShuffleStepper s({{true, {100, 500, 400, 200}, {100, 470, 400, 230}},
                      {false, {20, 100, 300, 20}, {20, 100, 300, 50}},
                      {false, {20, 150, 300, 20}, {20, 180, 300, 20}},
                      {false, {0, 0, 400, 200}, {0, 0, 400, 230}}});
    for (double p : {0.1, 0.25, 0.5, 0.9, 1.0}) {
        const std::vector<Frame> &f = s.step(p);
        const double growth = f[0].height - 200;
        EXPECT_EQ(f[0].top(), 700.0) << "window top stays at " << p;
        // On the screen: the panel's top stays at the content's top, the
        // field's top and the label stay put while the window grows below.
        EXPECT_EQ(f[3].top(), 200 + growth) << p;
        EXPECT_EQ(f[1].top(), 120 + growth) << p;
        EXPECT_EQ(f[2].y, roundHalfAway(150 + 30 * p)) << p;
    }
    EXPECT_EQ(s.current()[1], (Frame{20, 100, 300, 50}));
    EXPECT_EQ(s.current()[3], (Frame{0, 0, 400, 230}));
}
