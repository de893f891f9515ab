/*
 * Keeps the computer from idle sleep by taking up to two inhibits over D-Bus: one from logind and
 * one from the desktop, either its portal or, failing that, its session manager. acquire tries
 * both sides and succeeds when at least one holds. The two live differently: logind's lasts as
 * long as the descriptor in fd_, while the desktop's needs the session connection kept open, with
 * desktop_ telling which service granted it and so how releaseDesktop must give it back. release
 * undoes both and leaves the object ready for another acquire.
 */
#include "platform/power/IdleSleepInhibitor.h"

#include <QAtomicInt>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QFileInfo>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

namespace plenar {

const QString IdleSleepInhibitor::ErrorDomain = QStringLiteral("PowerAssertionErrorDomain");

namespace {

constexpr int InhibitTimeoutMs = 10000;
// The desktop's services answer at once or not at all; a bus without them
// says so at once, since nothing is started for us.
constexpr int DesktopTimeoutMs = 5000;
// Idle only: never logging out, switching users or suspending.
constexpr quint32 InhibitIdleFlag = 8;

const QString Who = QStringLiteral("Plenar");
const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
// Serves as both the bus name and the interface name in the calls below.
const QString SessionManagerService = QStringLiteral("org.gnome.SessionManager");
const QString SessionManagerPath = QStringLiteral("/org/gnome/SessionManager");

// The headline is the same for all failures; the code and the reason tell them apart.
Error failure(IdleSleepInhibitor::ErrorCode code, const QString &reason)
{
    return Error::make(IdleSleepInhibitor::ErrorDomain, code,
                       QStringLiteral("The computer could not be kept from idle sleep."), reason);
}

QString replyError(const QDBusMessage &reply)
{
    return QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage());
}

// A connection of our own, read from the environment each time, so the
// bus in use is the one the process has now.
QString newConnectionName(const char *kind)
{
    // Qt keeps connections by name for the whole process, and connecting under a name in use
    // returns the existing one. The serial keeps one inhibitor's disconnect from closing another's
    // connection. The first acquire may use "plenar-idle-inhibitor-system-0" and then
    // "plenar-idle-inhibitor-session-1".
    static QAtomicInt serial;
    return QStringLiteral("plenar-idle-inhibitor-%1-%2").arg(QLatin1String(kind)).arg(serial.fetchAndAddRelaxed(1));
}

QDBusMessage desktopCall(const QString &service, const QString &path, const QString &interface,
                         const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    call.setAutoStartService(false);
    return call;
}

} // namespace

IdleSleepInhibitor::~IdleSleepInhibitor() { release(); }

QString IdleSleepInhibitor::systemBusAddress()
{
    const QString env = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return env.isEmpty() ? QStringLiteral("unix:path=/var/run/dbus/system_bus_socket") : env;
}

// An empty result means there is no session bus to try. With the first variable unset and
// XDG_RUNTIME_DIR at /run/user/1000, the answer is "unix:path=/run/user/1000/bus", provided that
// socket exists.
QString IdleSleepInhibitor::sessionBusAddress()
{
    const QString env = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!env.isEmpty())
        return env;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/bus")))
        return {};
    return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
}

// Names at most two holders, since desktop_ can stand for just one service.
QStringList IdleSleepInhibitor::heldThrough() const
{
    QStringList held;
    if (fd_ >= 0)
        held << QStringLiteral("logind");
    if (desktop_ == Portal)
        held << QStringLiteral("xdg-desktop-portal");
    else if (desktop_ == SessionManager)
        held << QStringLiteral("session manager");
    return held;
}

// While something is held, a further call changes nothing, and the first reason stays in force.
Error IdleSleepInhibitor::acquire(const QString &reason)
{
    if (isHeld())
        return {};
    // Both are tried even when the first succeeds, and one side's failure is dropped if the other
    // holds. When both fail, logind's error is returned with the desktop's beneath it.
    const Error logind = acquireLogind(reason);
    const Error desktop = acquireDesktop(reason);
    if (isHeld())
        return {};
    return logind.withUnderlying(desktop);
}

Error IdleSleepInhibitor::acquireLogind(const QString &reason)
{
    // The lock lives in the descriptor, so the connection can go once we have it.
    const QString name = newConnectionName("system");
    Error result;
    {
        // The inner block ends the bus handle and the messages before disconnectFromBus, so that
        // the connection can really close there.
        QDBusConnection bus = QDBusConnection::connectToBus(systemBusAddress(), name);
        if (!bus.isConnected()) {
            result = failure(NoSystemBus, QStringLiteral("No system bus at %1: %2")
                                              .arg(systemBusAddress(), bus.lastError().message()));
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
            // In order: what is inhibited, who asks, why, and the mode. "block" holds until
            // released, where "delay" would merely postpone.
            call << QStringLiteral("idle") << Who << reason << QStringLiteral("block");
            const QDBusMessage reply = bus.call(call, QDBus::Block, InhibitTimeoutMs);
            if (reply.type() != QDBusMessage::ReplyMessage) {
                result = failure(InhibitRefused, replyError(reply));
            } else if (reply.arguments().size() != 1
                       || !reply.arguments().at(0).canConvert<QDBusUnixFileDescriptor>()) {
                result = failure(BadReply, QStringLiteral("Inhibit answered without a descriptor"));
            } else {
                // Duplicates share one lock, which ends when the last of them closes.
                // Close-on-exec keeps a program started by this process from inheriting the
                // descriptor and prolonging it.
                const auto held = reply.arguments().at(0).value<QDBusUnixFileDescriptor>();
                // The message's copy closes with the message; keep our own.
                const int fd = held.isValid() ? fcntl(held.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
                if (fd < 0)
                    result = failure(BadReply, QStringLiteral("Inhibit answered with an invalid descriptor"));
                else
                    fd_ = fd;
            }
        }
    }
    QDBusConnection::disconnectFromBus(name);
    return result;
}

// Expects desktop_ to be NoDesktop on entry, because the check after both attempts reads it to see
// whether either was granted.
Error IdleSleepInhibitor::acquireDesktop(const QString &reason)
{
    const QString address = sessionBusAddress();
    if (address.isEmpty())
        return failure(NoSessionBus, QStringLiteral("No session bus"));
    const QString name = newConnectionName("session");
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    if (!bus.isConnected()) {
        const Error error =
            failure(NoSessionBus, QStringLiteral("No session bus at %1: %2").arg(address, bus.lastError().message()));
        // A failed connection is still registered under its name and has to be removed too.
        QDBusConnection::disconnectFromBus(name);
        return error;
    }

    QStringList refusals;
    const QDBusMessage portal = bus.call(
        desktopCall(PortalService, QStringLiteral("/org/freedesktop/portal/desktop"),
                    QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"),
                    {QString(), InhibitIdleFlag, QVariantMap{{QStringLiteral("reason"), reason}}}),
        QDBus::Block, DesktopTimeoutMs);
    // The object path in the answer is the request's handle; releaseDesktop needs it to close the
    // inhibit.
    if (portal.type() == QDBusMessage::ReplyMessage && portal.arguments().size() == 1
        && portal.arguments().at(0).canConvert<QDBusObjectPath>()) {
        desktop_ = Portal;
        portalRequest_ = portal.arguments().at(0).value<QDBusObjectPath>().path();
    } else {
        refusals << QStringLiteral("xdg-desktop-portal: ")
                        + (portal.type() == QDBusMessage::ErrorMessage ? replyError(portal)
                                                                       : QStringLiteral("an answer without a handle"));
        // Asked only after the portal failed, so there is at most one desktop inhibit to give
        // back.
        const QDBusMessage manager = bus.call(
            desktopCall(SessionManagerService, SessionManagerPath, SessionManagerService, QStringLiteral("Inhibit"),
                        {Who, quint32(0), reason, InhibitIdleFlag}),
            QDBus::Block, DesktopTimeoutMs);
        // The type must match exactly: canConvert would also accept a string, and toUInt could
        // then make up a cookie that the session manager never issued.
        if (manager.type() == QDBusMessage::ReplyMessage && manager.arguments().size() == 1
            && manager.arguments().at(0).metaType() == QMetaType::fromType<quint32>()) {
            desktop_ = SessionManager;
            sessionCookie_ = manager.arguments().at(0).toUInt();
        } else {
            refusals << QStringLiteral("session manager: ")
                            + (manager.type() == QDBusMessage::ErrorMessage ? replyError(manager)
                                                                            : QStringLiteral("an answer without a cookie"));
        }
    }
    // Neither service agreed, so the connection has nothing to keep alive. The error carries both
    // refusals, joined by "; ".
    if (desktop_ == NoDesktop) {
        QDBusConnection::disconnectFromBus(name);
        return failure(DesktopRefused, refusals.join(QStringLiteral("; ")));
    }
    // The desktop drops an inhibit whose connection goes: this one stays open.
    sessionConnection_ = name;
    return {};
}

void IdleSleepInhibitor::releaseDesktop()
{
    if (desktop_ == NoDesktop)
        return;
    // Looks up the connection that acquireDesktop left open under this name; no new one is made.
    QDBusConnection bus(sessionConnection_);
    // The answers are ignored, since closing the connection below ends the inhibit anyway. Each
    // call can block for up to DesktopTimeoutMs.
    if (desktop_ == Portal)
        bus.call(desktopCall(PortalService, portalRequest_, QStringLiteral("org.freedesktop.portal.Request"),
                             QStringLiteral("Close"), {}),
                 QDBus::Block, DesktopTimeoutMs);
    else
        bus.call(desktopCall(SessionManagerService, SessionManagerPath, SessionManagerService,
                             QStringLiteral("Uninhibit"), {sessionCookie_}),
                 QDBus::Block, DesktopTimeoutMs);
    QDBusConnection::disconnectFromBus(sessionConnection_);
    // Back to the initial state, so a second release returns at once and a later acquire starts
    // afresh.
    desktop_ = NoDesktop;
    sessionConnection_.clear();
    portalRequest_.clear();
    sessionCookie_ = 0;
}

// May be called repeatedly or with nothing held.
void IdleSleepInhibitor::release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // Without this reset, a second release could close an unrelated file that had since been
        // given the same number.
        fd_ = -1;
    }
    releaseDesktop();
}

} // namespace plenar
