#pragma once
// The geometry of a panel swap, in up-growing coordinates (FrameGeometry.h).
#include "kit/ui/FrameGeometry.h"

namespace plenar {

// How long a swap takes: the larger change at pixelPerSec, no shorter than
// minDuration, and shiftFactor times that while Shift is held.
double panelAnimationDuration(double deltaWidth, double deltaHeight, double pixelPerSec, double minDuration,
                              bool shiftHeld, double shiftFactor);

// The frame grown by the deltas with its top-left corner where it was.
Frame growFromTopLeft(const Frame &frame, double deltaWidth, double deltaHeight);

// The frame a fraction t (0 to 1) of the way from start to end.
Frame interpolateFrame(const Frame &start, const Frame &end, double t);

// Where the two snapshots of a swap are drawn on each frame. The view's own
// coordinates for the destinations, each image's own for its source; both
// snapshots stay pinned to the view's top edge.
struct SwapImageRects {
    bool initialIsSmall = false; // the view grows in height: the outgoing image is the small one
    Frame smallDestination, smallSource;
    Frame bigDestination, bigSource;
};
SwapImageRects swapImageRects(QSizeF viewSize, QSizeF initialImage, QSizeF finalImage, double deltaHeight);

} // namespace plenar
