#pragma once

namespace plenar {

// The work that has to come first in every run: the application's names,
// its resources, and the log's standard header (which trims the log file),
// then a settings file that could not be read and where it was kept.
// main calls it first thing, right after making the QApplication; it is safe
// to call again.
void plenarStartup();

class GlobalSetup {
public:
    static void initializeApplication() {}
};

} // namespace plenar
