#pragma once
// Who decides whether a window may close. A window's close (the title bar's
// button, QWidget::close) asks its delegate; the quit walk asks the same.
#include <QObject>
#include <QWidget>

namespace plenar {

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    // False keeps the window open.
    virtual bool windowShouldClose(QWidget *window) = 0;
    // A window that only hides when closed answers windowShouldClose with NO
    // to stay in existence; quitting hides it and goes on.
    virtual bool windowOnlyHides(QWidget *window) const
    {
        Q_UNUSED(window);
        return false;
    }
};

// Routes the window's close events through the delegate (null: none). A window
// that is its own delegate passes itself.
void setWindowDelegate(QWidget *window, WindowDelegate *delegate);
// The delegate set for the window, else the window itself when it is a delegate, else null.
WindowDelegate *windowDelegate(QWidget *window);
// Closes the window without asking anyone (its close was agreed already).
// Observers of "NSWindowWillCloseNotification" hear of it, as of every close.
void closeWindowWithoutAsking(QWidget *window);
// Makes the window tell "NSWindowWillCloseNotification" observers of its
// closes even without a delegate.
void ensureCloseNotifications(QWidget *window);
// Dialogs, tool windows and pop-ups: what the quit walk passes over.
bool isPanel(const QWidget *window);

extern const QString NSWindowWillCloseNotification;

} // namespace plenar
