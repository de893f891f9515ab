/*
 * Shows the log's texts in a read-only window that is made on demand. The controller is the log's
 * sink from its constructor to its destructor; showFeedback makes or reveals the window, and
 * appendText writes only if there is one. Closing by the user hides the window and keeps its text,
 * while closeWindow deletes it, so that the next showFeedback starts with an empty one.
 */
#include "DebugLogWindow.h"

#include "kit/DebugLog.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMainWindow>
#include <QVBoxLayout>

namespace plenar {

DebugLogWindow::DebugLogWindow(QWidget *parent) : QWidget(parent, Qt::Window), textArea_(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("DebugLog"));
    setWindowTitle(QStringLiteral("Debug Log"));
    textArea_->setReadOnly(true);
    textArea_->setLineWrapMode(QPlainTextEdit::NoWrap);
    textArea_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textArea_);
    resize(640, 360);
    setWindowDelegate(this, this);
    // A helper window: closing the main window quits even while it shows.
    setAttribute(Qt::WA_QuitOnClose, false);
}

bool DebugLogWindow::windowShouldClose(QWidget *)
{
    // Hiding and answering false refuses the close, so the window and its text stay for the next
    // showing.
    hide();
    return false;
}

bool DebugLogWindow::windowOnlyHides(QWidget *) const
{
    return true;
}

DebugLogWindowController::DebugLogWindowController()
{
    DebugLog::setWindowSink(this);
}

DebugLogWindowController::~DebugLogWindowController()
{
    // The sink is taken back before the window goes, so the log does not keep a pointer to an
    // object that is ending.
    DebugLog::setWindowSink(nullptr);
    delete window_.data();
}

bool DebugLogWindowController::showFeedback()
{
    // The answer tells a newly made window from one that was only hidden or already showing.
    const bool made = !window_;
    if (made)
        window_ = new DebugLogWindow;
    if (!window_->isVisible()) {
        // In below the main window: shown without taking the focus, the main
        // window raised over it.
        window_->setAttribute(Qt::WA_ShowWithoutActivating);
        window_->show();
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *main = qobject_cast<QMainWindow *>(w); main && main->isVisible()) {
                main->raise();
                break;
            }
    }
    return made;
}

void DebugLogWindowController::appendText(const QString &text)
{
    if (!window_)
        return;
    QPlainTextEdit *area = window_->textArea();
    QTextCursor cursor = area->textCursor();
    // insertPlainText writes at the cursor, which a click by the reader may have moved, so it goes
    // to the end first.
    cursor.movePosition(QTextCursor::End);
    area->setTextCursor(cursor);
    area->insertPlainText(text);
}

void DebugLogWindowController::closeWindow()
{
    delete window_.data();
}

} // namespace plenar
