/*
 * Works out the timing and rectangles of a panel swap as plain functions without state. Because y
 * grows upwards, keeping a top edge in place means moving y whenever the height changes.
 */
#include "kit/ui/PanelGeometry.h"

#include <algorithm>
#include <cmath>

namespace plenar {

double panelAnimationDuration(double deltaWidth, double deltaHeight, double pixelPerSec, double minDuration,
                              bool shiftHeld, double shiftFactor)
{
    // The larger change sets the pace: 960 by 120 at 480 per second takes 2 s. A change of 120
    // alone would take 0.25 s and is raised to a minimum of 0.5, which a factor of 10 makes 5 s.
    const double maxAbsDelta = std::max(std::fabs(deltaWidth), std::fabs(deltaHeight));
    double duration = maxAbsDelta / pixelPerSec;
    if (duration < minDuration)
        duration = minDuration;
    if (shiftHeld)
        duration *= shiftFactor;
    return duration;
}

Frame growFromTopLeft(const Frame &frame, double deltaWidth, double deltaHeight)
{
    // With y 100, height 200 and a delta of 50 the result is y 50, height 250: the top stays at
    // 300.
    return {frame.x, frame.y - deltaHeight, frame.width + deltaWidth, frame.height + deltaHeight};
}

Frame interpolateFrame(const Frame &start, const Frame &end, double t)
{
    auto mix = [t](double a, double b) { return a + (b - a) * t; };
    return {mix(start.x, end.x), mix(start.y, end.y), mix(start.width, end.width), mix(start.height, end.height)};
}

SwapImageRects swapImageRects(QSizeF view, QSizeF initialImage, QSizeF finalImage, double deltaHeight)
{
    SwapImageRects r;
    r.initialIsSmall = deltaHeight > 0;
    const QSizeF small = r.initialIsSmall ? initialImage : finalImage;
    const QSizeF big = r.initialIsSmall ? finalImage : initialImage;

    // Source and destination get the same clipped size, so the image is cut and not stretched.
    const double smallWidth = std::min(small.width(), view.width());
    r.smallDestination = {0, view.height() - small.height(), smallWidth, small.height()};
    r.smallSource = {0, 0, smallWidth, small.height()};

    // The big image's top part down to the view's current height, drawn from
    // the view's own origin: the view's place in its superview plays no part.
    const double bigWidth = std::min(view.width(), big.width());
    r.bigDestination = {0, 0, bigWidth, view.height()};
    // A view 300 high shows an image of 400 from y 100 up to its top edge at 400.
    r.bigSource = {0, big.height() - view.height(), bigWidth, view.height()};
    return r;
}

} // namespace plenar
