#pragma once
// Shows a window and lets it reach the (offscreen) screen.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>

namespace plenar::test {

inline bool showAndExpose(QWidget *window)
{
    window->show();
    QElapsedTimer t;
    t.start();
    while (!(window->windowHandle() && window->windowHandle()->isExposed()) && t.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
    return window->windowHandle() && window->windowHandle()->isExposed();
}

} // namespace plenar::test
