#pragma once
// What the debug window offers the log. The graphical layer registers its
// sink with DebugLog::setWindowSink once a window can exist; texts meant for
// the window before then are kept and handed over at registration. Every call
// comes on the main thread.
#include <QString>

namespace plenar {

class DebugLogWindowSink {
public:
    virtual ~DebugLogWindowSink() = default;
    // Makes the window when it does not exist yet and brings it in below the
    // main window when it is not visible. True when this call made the window.
    virtual bool showFeedback() = 0;
    // Appends text (time stamp and final newline included) at the end.
    virtual void appendText(const QString &text) = 0;
    // The window goes away; the next text makes it again.
    virtual void closeWindow() = 0;
};

} // namespace plenar
