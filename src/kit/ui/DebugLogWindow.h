#pragma once
// The debug window: the log's texts while "DebugLog.DisplayDebugLog" is on.
// Closing it only hides it; the next text brings it back.
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>

#include "kit/DebugLogWindowSink.h"
#include "kit/ui/WindowDelegate.h"

namespace plenar {

class DebugLogWindow : public QWidget, public WindowDelegate {
    Q_OBJECT
public:
    explicit DebugLogWindow(QWidget *parent = nullptr);

    QPlainTextEdit *textArea() const { return textArea_; }

    bool windowShouldClose(QWidget *window) override;
    bool windowOnlyHides(QWidget *window) const override;

private:
    QPlainTextEdit *textArea_;
};

// The log's window side: makes the window on the first text it has to show.
// Registers itself with the log while it exists; make it once QApplication
// exists, and texts kept from before arrive at once.
class DebugLogWindowController : public DebugLogWindowSink {
public:
    DebugLogWindowController();
    ~DebugLogWindowController() override;
    DebugLogWindowController(const DebugLogWindowController &) = delete;
    DebugLogWindowController &operator=(const DebugLogWindowController &) = delete;

    DebugLogWindow *window() const { return window_.data(); }

    bool showFeedback() override;
    void appendText(const QString &text) override;
    void closeWindow() override;

private:
    QPointer<DebugLogWindow> window_;
};

} // namespace plenar
