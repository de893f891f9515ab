#pragma once
#include <QObject>

namespace plenar {

// The controller of a running job, asked before the main window closes or the
// application quits.
class ApplicationTaskController {
public:
    virtual ~ApplicationTaskController() = default;
    // True when the window may close now; windowClosing says the window is closing.
    virtual bool performCancelOrClose(QObject *sender, bool windowClosing) = 0;
};

} // namespace plenar
