#pragma once
// Runs avahi-client on the Qt event loop of the thread that makes it.
#include <avahi-common/watch.h>

namespace plenar {

// The poll table; valid for the life of the process.
const AvahiPoll *avahiQtPoll();

} // namespace plenar
