#pragma once
// Finding and answering the sheets (window-modal message boxes) that an
// interface puts up, in GUI tests. Header only: it needs the widget layer.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <functional>

namespace plenar::test {

// Runs the event loop until the condition holds or the time is up.
inline bool waitUntil(const std::function<bool()> &condition, int milliseconds = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The message box on screen, the last one opened when there are several.
inline QMessageBox *visibleMessageBox()
{
    QMessageBox *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            found = box;
    for (QWidget *w : QApplication::allWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible() && !found)
            found = box;
    return found;
}

inline QStringList buttonTitles(QMessageBox *box)
{
    QStringList titles;
    if (box)
        for (QAbstractButton *b : box->buttons())
            titles << b->text();
    return titles;
}

inline bool clickButton(QMessageBox *box, const QString &title)
{
    if (!box)
        return false;
    for (QAbstractButton *b : box->buttons())
        if (b->text() == title) {
            b->click();
            return true;
        }
    return false;
}

// Waits for a sheet, the one shown before excepted.
inline QMessageBox *waitForSheet(QMessageBox *other = nullptr, int milliseconds = 10000)
{
    QMessageBox *box = nullptr;
    waitUntil([&] {
        box = visibleMessageBox();
        return box && box != other;
    }, milliseconds);
    return box != other ? box : nullptr;
}

// For sheets that run their own loop: once a sheet is up (one that `which`
// accepts, when given), act on it (from the loop it runs). Answers through
// *seen what the sheet said.
struct SeenSheet {
    bool shown = false;
    QString text, informative;
    QStringList buttons;
    QWidget *parent = nullptr;
};
inline void whenSheetShows(SeenSheet *seen, std::function<void(QMessageBox *)> act, int milliseconds = 20000,
                           std::function<bool(QMessageBox *)> which = {})
{
    auto *timer = new QTimer;
    auto *elapsed = new QElapsedTimer;
    elapsed->start();
    QObject::connect(timer, &QTimer::timeout, [=] {
        QMessageBox *box = visibleMessageBox();
        if (box && which && !which(box))
            box = nullptr;
        if (!box) {
            if (elapsed->elapsed() > milliseconds) {
                timer->stop();
                timer->deleteLater();
                delete elapsed;
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        delete elapsed;
        if (seen) {
            seen->shown = true;
            seen->text = box->text();
            seen->informative = box->informativeText();
            seen->buttons = buttonTitles(box);
            seen->parent = box->parentWidget();
        }
        act(box);
    });
    timer->start(10);
}

inline std::function<void(QMessageBox *)> pressing(const QString &title)
{
    return [title](QMessageBox *box) {
        if (!clickButton(box, title))
            box->reject();
    };
}

} // namespace plenar::test
