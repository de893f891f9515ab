#pragma once
// The session ends the application with SIGTERM or SIGHUP (a logout) rather
// than by quitting. On either, the application's will-terminate notification
// ("NSApplicationWillTerminateNotification" on the default centre) is posted on
// the main thread as on quitting, so that what reacts to it (the unmounting
// of the application's own mounts) runs; then the signal ends the process as
// it would have.
namespace plenar {

// Main thread, once an application object exists; later calls do nothing.
void installTerminationSignalHandlers();

} // namespace plenar
