/*
 * Works out which frames move when one view changes size, then places them step by step for an
 * animation. planShuffle() first spends growth on free room beside and below the view, then walks
 * up the tree, shifting siblings and passing the rest of the change to the parent and at last to
 * the window. ShuffleStepper builds each step on the frames of the step before, so the window's
 * entry has to come first.
 */
#include "kit/ui/ShuffleGeometry.h"

#include <algorithm>

namespace plenar {

int ShuffleTree::add(const Frame &frame, int parent, bool isScrollView)
{
    nodes.push_back({frame, parent, {}, isScrollView});
    const int id = int(nodes.size()) - 1;
    if (parent >= 0)
        nodes[parent].children.push_back(id);
    return id;
}

namespace {

// Whether a sibling moves with the change at this level, upwards or to the right.
bool movesVertically(const Frame &x, double bottom, double top) { return x.y > bottom || x.top() == top; }
bool movesHorizontally(const Frame &x, double left, double right) { return x.x > left || x.right() == right; }

} // namespace

ShufflePlan planShuffle(const ShuffleTree &tree, int view, double dW, double dH)
{
    ShufflePlan plan;
    if (dW == 0.0 && dH == 0.0)
        return plan;
    auto frameOf = [&](int n) { return tree.nodes[n].frame; };

    double freeW = 0, freeH = 0;
    const int superview = tree.nodes[view].parent;
    if (dW >= 0 && dH >= 0 && superview >= 0) {
        // Growing: first into the room left free beside and below the view.
        const Frame f = frameOf(view);
        Frame r{f.x, f.y - dH, f.width + dW, f.height + dH};
        r = intersection(r, frameOf(superview));
        for (int x : tree.nodes[superview].children) {
            if (x == view)
                continue;
            const Frame g = frameOf(x);
            // Only siblings wholly to the right of the view or wholly below it limit the room, as
            // this growth leaves the left and top edges in place.
            if (!(g.left() >= f.right() || g.top() <= f.bottom()))
                continue;
            const Frame e = enlarged(g, ShuffleFreeRoomMargin);
            if (!intersects(e, r))
                continue;
            if (r.right() > e.left())
                r.width = e.left() - r.left();
            // With the view at y 94, dH 40 and e.top() at 64, r reached down to 54 and is cut to
            // 64, so freeH is 30 and a dH of 10 is left for the walk.
            if (e.top() > r.bottom()) {
                const double top = r.top();
                r.y = e.top();
                r.height = top - e.top();
            }
        }
        // A cut can leave r smaller than the view, even negative; that counts as no room.
        freeW = std::max(0.0, r.width - f.width);
        freeH = std::max(0.0, r.height - f.height);
        if (freeW != 0.0 || freeH != 0.0) {
            if (freeW == dW && freeH == dH) {
                plan.changes.push_back({view, {f.x, f.y - freeH, f.width + freeW, f.height + freeH}});
                return plan;
            }
            dW -= freeW;
            dH -= freeH;
        }
    }

    for (int t = view;;) {
        const int p = tree.nodes[t].parent;
        const Frame g = frameOf(t);
        if (p < 0) {
            plan.changes.push_back({t, {g.x, g.y, g.width + dW, g.height + dH}});
            plan.grewTopView = true;
            return plan;
        }
        if (tree.nodes[p].isScrollView)
            return plan;

        const double bottom = g.y, left = g.x, top = g.top(), right = g.right();
        // Taken before the limits below reduce dW and dH, so this view gets its full change and
        // only what is passed on is smaller.
        const double ownW = t == view ? freeW + dW : dW;
        const double ownH = t == view ? freeH + dH : dH;
        const std::vector<int> &siblings = tree.nodes[p].children;

        if (dW < 0 || dH < 0) {
            // Nothing moved is carried below the lowest, or left of the leftmost, edge here.
            double lowest = 32000.0, leftmost = 32000.0;
            for (int x : siblings) {
                lowest = std::min(lowest, frameOf(x).y);
                leftmost = std::min(leftmost, frameOf(x).x);
            }
            for (int x : siblings) {
                if (x == t)
                    continue;
                const Frame xf = frameOf(x);
                // With a sibling at y 40, the lowest edge at 20 and dH at -30, the sibling would
                // land at 10, so dH becomes -20, here and for the levels above.
                if (movesVertically(xf, bottom, top) && xf.y + dH < lowest)
                    dH = lowest - xf.y;
                if (movesHorizontally(xf, left, right) && xf.x + dW < leftmost)
                    dW = leftmost - xf.x;
            }
        }

        for (int x : siblings) {
            if (x == t) {
                // The top edge moves by dH and the bottom edge takes the rest: with dH 10 and ownH
                // 40, y falls by 30 and the top rises by 10.
                plan.changes.push_back({t, {g.x, g.y + (dH - ownH), g.width + ownW, g.height + ownH}});
                continue;
            }
            Frame xf = frameOf(x);
            const bool vertical = movesVertically(xf, bottom, top);
            const bool horizontal = movesHorizontally(xf, left, right);
            if (vertical)
                xf.y += dH;
            if (horizontal)
                xf.x += dW;
            plan.changes.push_back({x, xf});
        }

        t = p;
        if (t == tree.contentView)
            break;
    }

    const Frame w = tree.windowFrame;
    plan.window = Frame{w.x, w.y - dH, w.width + dW, w.height + dH};
    return plan;
}

ShuffleStepper::ShuffleStepper(std::vector<Entry> entries) : entries_(std::move(entries))
{
    for (const Entry &e : entries_)
        current_.push_back(e.start);
}

Frame ShuffleStepper::frameForEntry(std::size_t index, double p)
{
    const Entry &e = entries_[index];
    auto mix = [p](double s, double d) { return roundHalfAway(s + (d - s) * p); };
    Frame r{mix(e.start.x, e.end.x), mix(e.start.y, e.end.y), mix(e.start.width, e.end.width),
            mix(e.start.height, e.end.height)};
    const Frame now = current_[index];
    if (e.isWindow)
        windowDelta_ = now.height - r.height;
    if (e.start.height == e.end.height)
        return r;
    // Measured from the last step's top edge: when the window grows from 100 to 110, windowDelta_
    // is -10, and a view with its top at 80 growing from 50 to 55 gets y 80 - 55 + 10 = 35.
    r.y = now.top() - r.height;
    if (!e.isWindow)
        r.y -= windowDelta_;
    return r;
}

const std::vector<Frame> &ShuffleStepper::step(double p)
{
    for (std::size_t i = 0; i < entries_.size(); ++i)
        current_[i] = frameForEntry(i, p);
    return current_;
}

} // namespace plenar
