/*
 * Takes and gives back logind's idle and sleep lock over a private system bus connection.
 * Acquiring calls Inhibit, duplicates the descriptor in the reply and drops the connection, after
 * which the descriptor alone stands for the lock. Releasing, also done on destruction, closes it.
 * The descriptor member is the only state and has no mutex, so one object must not be used from
 * several threads at once.
 */
#include "platform/power/IdleSleepInhibitor.h"

#include <QAtomicInt>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace plenar {

const QString IdleSleepInhibitor::ErrorDomain = QStringLiteral("PowerAssertionErrorDomain");

namespace {

// The call blocks the caller's thread, so this bounds the wait for logind's answer.
constexpr int InhibitTimeoutMs = 10000;

Error failure(IdleSleepInhibitor::ErrorCode code, const QString &reason)
{
    return Error::make(IdleSleepInhibitor::ErrorDomain, code,
                       QStringLiteral("The computer could not be kept from idle sleep."), reason);
}

} // namespace

IdleSleepInhibitor::~IdleSleepInhibitor() { release(); }

// A variable that is set but empty counts as unset.
QString IdleSleepInhibitor::systemBusAddress()
{
    const QString env = qEnvironmentVariable("DBUS_SYSTEM_BUS_ADDRESS");
    return env.isEmpty() ? QStringLiteral("unix:path=/var/run/dbus/system_bus_socket") : env;
}

// The descriptor is stored only when every step succeeded, so after an error isHeld() is still
// false and the call can be repeated.
Error IdleSleepInhibitor::acquire(const QString &reason)
{
    // The lock is not counted: a second acquire drops its reason, and one release gives the lock
    // back.
    if (isHeld())
        return {};

    // A connection of our own, read from the environment each time: the
    // lock lives in the descriptor, so the connection can go once we have it.
    static QAtomicInt serial;
    // Qt hands back an existing connection when a name is reused, so each attempt gets a fresh
    // one: "plenar-idle-inhibitor-0", then "-1", and so on.
    const QString name = QStringLiteral("plenar-idle-inhibitor-%1").arg(serial.fetchAndAddRelaxed(1));
    Error result;
    {
        // The inner scope ends this handle before disconnectFromBus below, since a live handle
        // would keep the connection open.
        QDBusConnection bus = QDBusConnection::connectToBus(systemBusAddress(), name);
        if (!bus.isConnected()) {
            result = failure(NoSystemBus, QStringLiteral("No system bus at %1: %2")
                                              .arg(systemBusAddress(), bus.lastError().message()));
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
            call << QStringLiteral("idle:sleep") << QStringLiteral("Plenar") << reason
                 << QStringLiteral("block");
            const QDBusMessage reply = bus.call(call, QDBus::Block, InhibitTimeoutMs);
            // A timeout arrives as an error message too, so this branch covers both a refusal and
            // no answer.
            if (reply.type() != QDBusMessage::ReplyMessage) {
                result = failure(InhibitRefused, QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage()));
            } else if (reply.arguments().size() != 1
                       || !reply.arguments().at(0).canConvert<QDBusUnixFileDescriptor>()) {
                result = failure(BadReply, QStringLiteral("Inhibit answered without a descriptor"));
            } else {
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

void IdleSleepInhibitor::release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        // Makes a second release, or the destructor after one, do nothing, so a number the system
        // has since reused is not closed.
        fd_ = -1;
    }
}

} // namespace plenar
