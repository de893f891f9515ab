#pragma once
// A bus daemon of the test's own with a stand-in for logind's Inhibit on it,
// and the system bus pointed at it. Header-only: used by more than one test
// program.
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include <poll.h>
#include <unistd.h>

namespace plenar::test {

// Points the system bus somewhere else while it lives.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const QByteArray &address)
        : had_(qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS")), old_(qgetenv("DBUS_SYSTEM_BUS_ADDRESS"))
    {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", address);
    }
    ~SystemBusAddress()
    {
        if (had_)
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", old_);
        else
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    bool had_;
    QByteArray old_;
};

// Answers Inhibit as logind does, with a descriptor whose other end it keeps,
// so a test sees when every copy handed out has been closed. It lives on a
// thread of its own, so it answers while the caller blocks.
class LogindStandIn : public QDBusVirtualObject {
public:
    ~LogindStandIn() override
    {
        if (readEnd_ >= 0)
            ::close(readEnd_);
    }
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() != QLatin1String("Inhibit"))
            return false;
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        QStringList args;
        for (const QVariant &a : message.arguments())
            args << a.toString();
        {
            QMutexLocker lock(&mutex_);
            if (readEnd_ >= 0)
                ::close(readEnd_);
            readEnd_ = fds[0];
            lastArguments_ = args;
        }
        connection.send(message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]))));
        ::close(fds[1]);
        return true;
    }
    QStringList lastArguments() const
    {
        QMutexLocker lock(&mutex_);
        return lastArguments_;
    }
    int readEnd() const
    {
        QMutexLocker lock(&mutex_);
        return readEnd_;
    }
    // True once every copy of the descriptor handed out is closed.
    bool released(int waitMs) const
    {
        pollfd p{readEnd(), POLLIN, 0};
        return poll(&p, 1, waitMs) == 1 && (p.revents & POLLHUP);
    }

private:
    mutable QMutex mutex_;
    QStringList lastArguments_;
    int readEnd_ = -1;
};

class PrivateSystemBus {
public:
    PrivateSystemBus()
    {
        // The stock session configuration, listening on a socket of our own.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--address=unix:path=") + dir_.qpath() + QStringLiteral("/bus"),
                       QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (daemon_.waitForStarted(5000) && daemon_.waitForReadyRead(5000)) {
            address_ = daemon_.readLine().trimmed();
            env_ = std::make_unique<SystemBusAddress>(address_);
        }
    }
    ~PrivateSystemBus()
    {
        if (logind_) {
            QDBusConnection::disconnectFromBus(QStringLiteral("logind-stand-in"));
            thread_.quit();
            thread_.wait();
            delete logind_;
        }
        env_.reset();
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
    bool isRunning() const { return !address_.isEmpty(); }
    QByteArray address() const { return address_; }

    // Puts the stand-in for logind on the bus; none when that fails.
    LogindStandIn *startLogind()
    {
        QDBusConnection service =
            QDBusConnection::connectToBus(QString::fromUtf8(address_), QStringLiteral("logind-stand-in"));
        if (!service.isConnected())
            return nullptr;
        logind_ = new LogindStandIn;
        thread_.start();
        logind_->moveToThread(&thread_);
        if (!service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), logind_)
            || !service.registerService(QStringLiteral("org.freedesktop.login1")))
            return nullptr;
        return logind_;
    }

private:
    TempDir dir_;
    QProcess daemon_;
    QByteArray address_;
    std::unique_ptr<SystemBusAddress> env_;
    QThread thread_;
    LogindStandIn *logind_ = nullptr;
};

} // namespace plenar::test
