#pragma once
// One run of the application on the QApplication the caller made: start-up,
// the main interface, the event loop, and its end. main's body; tests start
// the application through it too.

namespace plenar {

int runApplication();

} // namespace plenar
