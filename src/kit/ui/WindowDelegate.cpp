/*
 * Puts a decision and an announcement in front of a window's close. An event filter, kept as a
 * child of the window, holds the delegate and a one-time agreement; it either swallows the close
 * event or posts the notification and lets the event through. The free functions find or create
 * that filter and set its fields.
 */
#include "WindowDelegate.h"

#include "kit/NotificationCenter.h"

#include <QCloseEvent>
#include <QDialog>
#include <QPointer>

namespace plenar {

const QString NSWindowWillCloseNotification = QStringLiteral("NSWindowWillCloseNotification");

namespace {

const char *const FilterName = "plenar_window_close_filter";

// One per window: asks the delegate on each close event and tells observers
// of every close that goes ahead.
class CloseFilter : public QObject {
public:
    CloseFilter(QWidget *window) : QObject(window), window_(window)
    {
        // The class has no Q_OBJECT, so to findChild its type is no different from QObject; the
        // name is what tells the filter from the window's other children.
        setObjectName(QLatin1String(FilterName));
        window->installEventFilter(this);
    }

    // Not owned: a delegate that goes away before the window must be replaced or set to null
    // first.
    WindowDelegate *delegate = nullptr;
    bool agreed = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != window_ || event->type() != QEvent::Close)
            return false;
        WindowDelegate *d = delegate ? delegate : dynamic_cast<WindowDelegate *>(window_.data());
        const bool wasAgreed = agreed;
        // Cleared before anything else happens, so one agreement covers one close event.
        agreed = false;
        if (!wasAgreed && d && !d->windowShouldClose(window_)) {
            event->ignore();
            // Swallowed here, so the window's own closeEvent does not see a refused close.
            return true;
        }
        NotificationCenter::defaultCenter().post(NSWindowWillCloseNotification, window_);
        return false;
    }

private:
    QPointer<QWidget> window_;
};

CloseFilter *filterOf(QWidget *window, bool make)
{
    auto *f = window->findChild<CloseFilter *>(QLatin1String(FilterName), Qt::FindDirectChildrenOnly);
    if (!f && make)
        f = new CloseFilter(window);
    return f;
}

} // namespace

void setWindowDelegate(QWidget *window, WindowDelegate *delegate)
{
    // Passing null leaves the filter in place; closes are still announced, and a window that is
    // itself a delegate is asked again.
    if (window)
        filterOf(window, true)->delegate = delegate;
}

WindowDelegate *windowDelegate(QWidget *window)
{
    if (!window)
        return nullptr;
    if (CloseFilter *f = filterOf(window, false); f && f->delegate)
        return f->delegate;
    return dynamic_cast<WindowDelegate *>(window);
}

void closeWindowWithoutAsking(QWidget *window)
{
    if (!window)
        return;
    filterOf(window, true)->agreed = true;
    window->close();
    // If close() sent no event, the agreement is still standing and would let the next close pass
    // unasked.
    if (CloseFilter *f = filterOf(window, false))
        f->agreed = false;
}

void ensureCloseNotifications(QWidget *window)
{
    if (window)
        filterOf(window, true);
}

bool isPanel(const QWidget *window)
{
    // Tested apart from the type, because a QDialog can be given the flags of an ordinary window.
    if (qobject_cast<const QDialog *>(window))
        return true;
    switch (window->windowType()) {
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Drawer:
    case Qt::Popup:
    case Qt::Tool:
    case Qt::ToolTip:
    case Qt::SplashScreen:
        return true;
    default:
        return false;
    }
}

} // namespace plenar
