/*
 * Drives widgets from inside the event loop: a repeating timer waits for a modal window to act on,
 * and text goes to a widget as synthetic key events. whenModal returns at once, so it has to be
 * called before the code that opens the window and blocks.
 */
#include "UiDriver.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

namespace plenar::test {

void whenModal(const char *className, std::function<void(QWidget *)> action, int timeoutMs)
{
    auto *timer = new QTimer;
    auto deadline = std::make_shared<QDeadlineTimer>(timeoutMs);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, action, className] {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal && modal->isVisible() && (!className || modal->inherits(className))) {
            // Stopped before the action runs, because an action that enters its own event loop
            // would otherwise let the timer fire and act twice.
            timer->stop();
            timer->deleteLater();
            action(modal);
            return;
        }
        if (deadline->hasExpired()) {
            timer->stop();
            timer->deleteLater();
            ADD_FAILURE() << "no modal " << (className ? className : "window") << " appeared";
            if (modal)
                modal->close();
        }
    });
    timer->start();
}

void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace plenar::test
