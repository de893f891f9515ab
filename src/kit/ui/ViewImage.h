#pragma once
// Snapshots of views and the in-place cross-fade of one view into another.
#include <QColor>
#include <QPixmap>

class QWidget;

namespace plenar {

// The view as it draws itself, hidden or not.
QPixmap imageRepresentation(QWidget *view);

// The same, drawn with the reference view's palette when the view has none of
// its own, and, when asked, laid on the colour that shows behind the
// reference view, so the image is opaque.
QPixmap imageWithRespectTo(QWidget *view, QWidget *reference, bool includeBackground = true);

// The background showing behind a view: the first view from it upwards that
// fills its own background, else its window's.
QColor findBackgroundColor(QWidget *view);

// Fades `in` in and `out` out in place, returning when done (at once, by
// swapping their visibility, while the window is not on screen).
void swapIn(QWidget *in, QWidget *out);

} // namespace plenar
