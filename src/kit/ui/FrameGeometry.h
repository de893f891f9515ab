#pragma once
// Rectangles in up-growing coordinates: origin at the bottom left, y rising,
// a view's frame being its rectangle in its superview. The layout rules of
// the panel view and the view-resizing engine are worked out in these, and
// this header is the one place where they meet Qt's y-down geometry.
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QWidget>
#include <cmath>

namespace plenar {

struct Frame {
    double x = 0, y = 0, width = 0, height = 0;

    double left() const { return x; }
    double right() const { return x + width; }
    double bottom() const { return y; }
    double top() const { return y + height; }
    bool isEmpty() const { return width <= 0 || height <= 0; }

    friend bool operator==(const Frame &, const Frame &) = default;
};

// The intersection, or an all-zero frame when the two do not overlap.
inline Frame intersection(const Frame &a, const Frame &b)
{
    if (a.right() <= b.left() || b.right() <= a.left() || a.top() <= b.bottom() || b.top() <= a.bottom())
        return {};
    const double x = std::max(a.x, b.x), y = std::max(a.y, b.y);
    return {x, y, std::min(a.right(), b.right()) - x, std::min(a.top(), b.top()) - y};
}

// Whether two frames overlap; an empty frame overlaps nothing.
inline bool intersects(const Frame &a, const Frame &b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    return a.left() < b.right() && b.left() < a.right() && a.bottom() < b.top() && b.bottom() < a.top();
}

inline Frame enlarged(const Frame &f, double by)
{
    return {f.x - by, f.y - by, f.width + 2 * by, f.height + 2 * by};
}

// Nearest whole number, halves away from zero.
inline double roundHalfAway(double v) { return std::round(v); }

// The adaptor: a rectangle inside a parent of the given height, converted
// between the two conventions. Each direction is its own inverse.
inline Frame frameFromQt(const QRectF &r, double parentHeight)
{
    return {r.x(), parentHeight - r.y() - r.height(), r.width(), r.height()};
}
inline QRectF qtFromFrame(const Frame &f, double parentHeight)
{
    return {f.x, parentHeight - f.y - f.height, f.width, f.height};
}
inline QRect qtRectFromFrame(const Frame &f, double parentHeight)
{
    return qtFromFrame(f, parentHeight).toRect();
}

// A top-level window's frame in up-growing screen coordinates (taking the
// screen's height as 0, which only flips the sign of y), and setting it back.
inline Frame windowFrameOf(const QWidget *window) { return frameFromQt(QRectF(window->geometry()), 0); }
inline void setWindowFrame(QWidget *window, const Frame &frame)
{
    const QRect target = qtRectFromFrame(frame, 0);
    if (target.topLeft() == window->geometry().topLeft())
        window->resize(target.size()); // no move asked of the window manager
    else
        window->setGeometry(target);
}

} // namespace plenar
