#pragma once
// The rules by which one view's change of size moves the views around it and
// the window, in up-growing coordinates (FrameGeometry.h), over a plain model
// of the view tree so that they can be worked out without a display.
#include "kit/ui/FrameGeometry.h"

#include <optional>
#include <vector>

namespace plenar {

struct ShuffleTree {
    struct Node {
        Frame frame;               // in the parent's coordinates
        int parent = -1;
        std::vector<int> children; // in the parent's order
        bool isScrollView = false; // changes inside it stop below it
    };
    std::vector<Node> nodes;
    int contentView = -1;          // the window's content view; -1 without a window
    Frame windowFrame;

    int add(const Frame &frame, int parent = -1, bool isScrollView = false);
};

struct ShuffleChange {
    int node = -1;
    Frame frame;
};

struct ShufflePlan {
    // The frames to set, in the order the walk reaches them.
    std::vector<ShuffleChange> changes;
    // The window's new frame, when the change reaches it.
    std::optional<Frame> window;
    // The top of a view tree outside any window, grown with its origin kept.
    bool grewTopView = false;
    bool isEmpty() const { return changes.empty() && !window; }
};

// Free room kept between a growing view and its neighbours.
constexpr double ShuffleFreeRoomMargin = 14.0;

// What changing `view` by dW and dH moves, and where to.
ShufflePlan planShuffle(const ShuffleTree &tree, int view, double dW, double dH);

// One step of an animated change: the targets' frames at a progress,
// in order, the window first. Views whose height changes keep their top edge
// where it is on the screen while the window grows or shrinks below them.
class ShuffleStepper {
public:
    struct Entry {
        bool isWindow = false;
        Frame start, end;
    };
    explicit ShuffleStepper(std::vector<Entry> entries);

    const std::vector<Entry> &entries() const { return entries_; }
    // The frames every target has now.
    const std::vector<Frame> &current() const { return current_; }
    // Places every target for progress p (0 to 1).
    const std::vector<Frame> &step(double p);
    Frame frameForEntry(std::size_t index, double p);

private:
    std::vector<Entry> entries_;
    std::vector<Frame> current_;
    double windowDelta_ = 0;
};

} // namespace plenar
