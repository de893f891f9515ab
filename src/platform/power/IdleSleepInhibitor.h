#pragma once
// Keeps the computer from idle sleep while held: a logind inhibitor lock
// ("idle:sleep", mode "block"). logind keeps the lock for as long as the
// descriptor it hands back stays open, so holding the lock is holding that
// descriptor; releasing closes it.
#include "platform/core/Error.h"

#include <QString>

namespace plenar {

class IdleSleepInhibitor {
public:
    IdleSleepInhibitor() = default;
    ~IdleSleepInhibitor();
    IdleSleepInhibitor(const IdleSleepInhibitor &) = delete;
    IdleSleepInhibitor &operator=(const IdleSleepInhibitor &) = delete;

    static const QString ErrorDomain;
    enum ErrorCode { NoSystemBus = 1, InhibitRefused = 2, BadReply = 3 };

    // Takes the lock, named by reason; a null Error on success. While a lock
    // is held, asking again keeps it and succeeds.
    Error acquire(const QString &reason);
    // Gives the lock back; nothing happens when none is held.
    void release();

    bool isHeld() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }

    // The system bus address: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
    static QString systemBusAddress();

private:
    int fd_ = -1;
};

} // namespace plenar
