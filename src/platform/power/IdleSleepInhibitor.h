#pragma once
// Keeps the computer from idle sleep while held, as the desktop honours it:
// logind's "idle" inhibitor lock (mode "block"), held for as long as the
// descriptor logind hands back stays open, and the desktop's own idle
// inhibit where one answers on the session bus (xdg-desktop-portal, else the
// session manager), held for as long as our connection to that bus stays.
// Only idling is inhibited: a suspend that the user asks for goes ahead.
#include "platform/core/Error.h"

#include <QString>
#include <QStringList>

namespace plenar {

class IdleSleepInhibitor {
public:
    IdleSleepInhibitor() = default;
    ~IdleSleepInhibitor();
    IdleSleepInhibitor(const IdleSleepInhibitor &) = delete;
    IdleSleepInhibitor &operator=(const IdleSleepInhibitor &) = delete;

    static const QString ErrorDomain;
    enum ErrorCode { NoSystemBus = 1, InhibitRefused = 2, BadReply = 3, NoSessionBus = 4, DesktopRefused = 5 };

    // Takes logind's lock and the desktop's inhibit, named by reason; a null
    // Error when at least one of them holds. Else logind's failure, with the
    // desktop's as its underlying error. While held, asking again keeps what
    // is held and succeeds.
    Error acquire(const QString &reason);
    // Gives everything back; nothing happens when nothing is held.
    void release();

    bool isHeld() const { return fd_ >= 0 || desktop_ != NoDesktop; }
    // logind's lock; -1 when not held.
    int descriptor() const { return fd_; }
    // What keeps the computer awake: "logind", "xdg-desktop-portal", "session manager".
    QStringList heldThrough() const;

    // $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
    static QString systemBusAddress();
    // $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus where that exists;
    // empty when there is none.
    static QString sessionBusAddress();

private:
    enum Desktop { NoDesktop, Portal, SessionManager };
    Error acquireLogind(const QString &reason);
    Error acquireDesktop(const QString &reason);
    void releaseDesktop();

    int fd_ = -1;
    Desktop desktop_ = NoDesktop;
    QString sessionConnection_; // open while the desktop's inhibit is held
    QString portalRequest_;     // the portal's handle of the inhibit
    quint32 sessionCookie_ = 0; // the session manager's
};

} // namespace plenar
