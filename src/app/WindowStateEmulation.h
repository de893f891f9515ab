#pragma once
// Keeps the main window where the user left it, in "MainWindowTopLeft": the
// frame's top-left corner in screen coordinates with y growing upwards from
// the bottom of the primary screen.
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QVariant>
#include <functional>

class QWidget;

namespace plenar {

class WindowStateEmulation {
public:
    // Names the window "MainWindow", centres it, and saves its corner when it
    // first closes.
    static void configureMainWindow(QWidget *window);
    // Run at launch: moves the application delegate's window to the saved
    // corner when that lies on a screen.
    static void restoreWindowWithIdentifier(const QString &identifier, const QVariant &state,
                                            const std::function<void(QWidget *window, bool error)> &completionHandler);

    static void saveTopLeft(QWidget *window);

    // A point is on a screen when it lies in a visible frame moved up by one
    // point (minimum edges in, maximum edges out): a corner on a frame's top
    // edge counts, one on its bottom edge does not. Frames in the same
    // y-up coordinates.
    static bool isPointOnScreen(const QPointF &point, const QList<QRectF> &visibleFrames);

    // Between Qt's y-down screen coordinates and the y-up ones kept here.
    static QPointF toStored(const QPointF &qtPoint);
    static QPointF fromStored(const QPointF &stored);
    static QRectF toStored(const QRectF &qtRect);
    static QList<QRectF> visibleFrames();
};

} // namespace plenar
