/*
 * Places the main window and remembers where it stood. configureMainWindow sizes and centres the
 * window and arranges one save of its corner for when it closes; restoreWindowWithIdentifier reads
 * that corner back and moves the window if the point is on a screen. Since configuring centres the
 * window, it has to run before the restore or it would undo it. Corner and screen frames are both
 * compared in the stored y-up coordinates.
 */
#include "WindowStateEmulation.h"

#include "QMRAppDelegate.h"
#include "kit/AppPreferences.h"
#include "kit/MainThread.h"
#include "kit/ui/WindowDelegate.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace plenar {

namespace {

const QString TopLeftKey = QStringLiteral("MainWindowTopLeft");

// y of the primary screen's bottom edge, where the stored y is 0.
qreal primaryBottom()
{
    const QScreen *primary = QGuiApplication::primaryScreen();
    if (!primary)
        return 0;
    const QRect g = primary->geometry();
    // Computed by hand because QRect::bottom() is one less: a screen at y 0 with height 900 gives
    // 900 here, not 899.
    return qreal(g.y()) + g.height();
}

} // namespace

QPointF WindowStateEmulation::toStored(const QPointF &p)
{
    return {p.x(), primaryBottom() - p.y()};
}

// The same formula as toStored, since the flip is its own inverse: with the bottom at 900, y 100
// is stored as 800 and comes back as 100.
QPointF WindowStateEmulation::fromStored(const QPointF &p)
{
    return {p.x(), primaryBottom() - p.y()};
}

QRectF WindowStateEmulation::toStored(const QRectF &r)
{
    // The y-up origin is the lower edge, so the height is added before flipping: y 25 and height
    // 875 on a 900 high screen give 0.
    return {r.x(), primaryBottom() - (r.y() + r.height()), r.width(), r.height()};
}

QList<QRectF> WindowStateEmulation::visibleFrames()
{
    QList<QRectF> frames;
    for (const QScreen *screen : QGuiApplication::screens())
        frames.append(toStored(QRectF(screen->availableGeometry())));
    return frames;
}

bool WindowStateEmulation::isPointOnScreen(const QPointF &point, const QList<QRectF> &visibleFrames)
{
    for (const QRectF &frame : visibleFrames) {
        // For a frame from 0 to 875 the test runs from 1 up to 876, so 875 passes and 0 fails.
        const QRectF r = frame.translated(0, 1);
        if (point.x() >= r.left() && point.x() < r.left() + r.width() && point.y() >= r.top() &&
            point.y() < r.top() + r.height())
            return true;
    }
    return false;
}

void WindowStateEmulation::saveTopLeft(QWidget *window)
{
    AppPreferences::setPoint(toStored(QPointF(window->frameGeometry().topLeft())), TopLeftKey);
}

void WindowStateEmulation::configureMainWindow(QWidget *window)
{
    if (!window)
        return;
    window->setObjectName(QStringLiteral("MainWindow"));
    // The size it will show with, its contents' own (not cut to a part of the
    // screen, as adjusting the size would on a small one).
    if (!window->isVisible() && window->sizeHint().isValid())
        window->resize(window->sizeHint());
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        const QSize size = window->frameGeometry().size();
        window->move(avail.x() + (avail.width() - size.width()) / 2, avail.y() + (avail.height() - size.height()) / 2);
    }
    ensureCloseNotifications(window);
    QPointer<QWidget> guard(window);
    observeOnce(NotificationCenter::defaultCenter(), NSWindowWillCloseNotification, window,
                [guard](const Notification &) {
                    if (guard)
                        saveTopLeft(guard);
                });
}

void WindowStateEmulation::restoreWindowWithIdentifier(
    const QString &, const QVariant &, const std::function<void(QWidget *window, bool error)> &completionHandler)
{
    // Nothing for the caller to restore: the corner is put back here.
    if (completionHandler)
        completionHandler(nullptr, false);
    const QPointF corner = AppPreferences::pointForKey(TopLeftKey);
    QWidget *window = QMRAppDelegate::sharedInstance()->window();
    if (window && isPointOnScreen(corner, visibleFrames()))
        window->move(fromStored(corner).toPoint());
}

} // namespace plenar
