#pragma once
// Bus daemons of the test's own, made the process's system or session bus,
// with stand-ins for the services that keep a computer from idle sleep:
// logind's Inhibit, the desktop portal's Inhibit and the session manager's.
// Header-only: used by more than one test program.
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QHash>
#include <QMutex>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <memory>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace plenar::test {

// A service object that records the calls it answers. It lives on a thread
// of its own, so it answers while the caller blocks.
class StandIn : public QDBusVirtualObject {
public:
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QStringList args;
        for (const QVariant &a : message.arguments())
            args << a.toString();
        {
            QMutexLocker lock(&mutex_);
            last_[message.member()] = args;
            ++calls_[message.member()];
        }
        const QDBusMessage reply = answer(message);
        if (reply.type() == QDBusMessage::InvalidMessage)
            return false;
        connection.send(reply);
        return true;
    }
    // The arguments of the last call of the member, as texts.
    QStringList lastArguments(const QString &member = QStringLiteral("Inhibit")) const
    {
        QMutexLocker lock(&mutex_);
        return last_.value(member);
    }
    int calls(const QString &member) const
    {
        QMutexLocker lock(&mutex_);
        return calls_.value(member);
    }

protected:
    // The reply to a call; an invalid message for a call it does not know.
    virtual QDBusMessage answer(const QDBusMessage &message) = 0;
    mutable QMutex mutex_;

private:
    QHash<QString, QStringList> last_;
    QHash<QString, int> calls_;
};

// Answers Inhibit as logind does, with a descriptor whose other end it keeps,
// so a test sees when every copy handed out has been closed.
class LogindStandIn : public StandIn {
public:
    ~LogindStandIn() override
    {
        if (readEnd_ >= 0)
            ::close(readEnd_);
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

protected:
    QDBusMessage answer(const QDBusMessage &message) override
    {
        int fds[2];
        if (message.member() != QLatin1String("Inhibit") || pipe(fds) != 0)
            return {};
        {
            QMutexLocker lock(&mutex_);
            if (readEnd_ >= 0)
                ::close(readEnd_);
            readEnd_ = fds[0];
        }
        const QDBusMessage reply = message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])));
        ::close(fds[1]);
        return reply;
    }

private:
    int readEnd_ = -1;
};

// The desktop's idle inhibits, counted while held: the portal's (a request
// handle each, closed by Close on it) or the session manager's (a cookie each,
// given back by Uninhibit). A refusing one answers every Inhibit with an error.
class DesktopInhibitStandIn : public StandIn {
public:
    enum Kind { Portal, SessionManager };
    DesktopInhibitStandIn(Kind kind, bool refuse) : kind_(kind), refuse_(refuse) {}
    static QString service(Kind kind)
    {
        return kind == Portal ? QStringLiteral("org.freedesktop.portal.Desktop")
                              : QStringLiteral("org.gnome.SessionManager");
    }
    static QString path(Kind kind)
    {
        return kind == Portal ? QStringLiteral("/org/freedesktop/portal/desktop")
                              : QStringLiteral("/org/gnome/SessionManager");
    }
    int held() const
    {
        QMutexLocker lock(&mutex_);
        return int(held_.size());
    }

protected:
    QDBusMessage answer(const QDBusMessage &message) override
    {
        QMutexLocker lock(&mutex_);
        const QString member = message.member();
        if (member == QLatin1String("Inhibit")) {
            if (refuse_)
                return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                                QStringLiteral("refused by the test"));
            const quint32 id = ++serial_;
            if (kind_ == Portal) {
                const QString handle = path(Portal) + QStringLiteral("/request/t%1").arg(id);
                held_.insert(handle);
                return message.createReply(QVariant::fromValue(QDBusObjectPath(handle)));
            }
            held_.insert(QString::number(id));
            return message.createReply(QVariant::fromValue(id));
        }
        if (kind_ == Portal && member == QLatin1String("Close")
            && message.interface() == QLatin1String("org.freedesktop.portal.Request")) {
            held_.remove(message.path());
            return message.createReply();
        }
        if (kind_ == SessionManager && member == QLatin1String("Uninhibit") && message.arguments().size() == 1) {
            held_.remove(QString::number(message.arguments().at(0).toUInt()));
            return message.createReply();
        }
        return {};
    }

private:
    Kind kind_;
    bool refuse_;
    quint32 serial_ = 0;
    QSet<QString> held_;
};

// A bus daemon of the test's own, whose address is put into the environment
// variable while it lives.
class PrivateBus {
public:
    explicit PrivateBus(const char *addressVariable)
    {
        // The stock session configuration, listening on a socket of our own.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--address=unix:path=") + dir_.qpath() + QStringLiteral("/bus"),
                       QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (daemon_.waitForStarted(5000) && daemon_.waitForReadyRead(5000)) {
            address_ = daemon_.readLine().trimmed();
            env_ = std::make_unique<ScopedEnv>(addressVariable, address_);
        }
    }
    ~PrivateBus()
    {
        for (Running &r : running_) {
            QDBusConnection::disconnectFromBus(r.connection);
            r.thread->quit();
            r.thread->wait();
        }
        running_.clear();
        env_.reset();
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    bool isRunning() const { return !address_.isEmpty(); }

    // Puts the stand-in on the bus under the service name, answering at the
    // path and below it; null when that fails.
    template <typename S>
    S *start(std::unique_ptr<S> standIn, const QString &service, const QString &path)
    {
        const QString name = QStringLiteral("stand-in-") + service;
        QDBusConnection connection = QDBusConnection::connectToBus(QString::fromUtf8(address_), name);
        if (!connection.isConnected())
            return nullptr;
        Running r{name, std::make_unique<QThread>(), std::move(standIn)};
        S *object = static_cast<S *>(r.object.get());
        running_.push_back(std::move(r));
        // Registered here, then moved with the helpers registering gives it.
        if (!connection.registerVirtualObject(path, object, QDBusConnection::SubPath))
            return nullptr;
        running_.back().thread->start();
        object->moveToThread(running_.back().thread.get());
        if (!connection.registerService(service))
            return nullptr;
        return object;
    }

private:
    struct Running {
        QString connection;
        std::unique_ptr<QThread> thread;
        std::unique_ptr<StandIn> object;
    };
    TempDir dir_;
    QProcess daemon_;
    QByteArray address_;
    std::unique_ptr<ScopedEnv> env_;
    std::vector<Running> running_;
};

class PrivateSystemBus : public PrivateBus {
public:
    PrivateSystemBus() : PrivateBus("DBUS_SYSTEM_BUS_ADDRESS") {}
    LogindStandIn *startLogind()
    {
        return start(std::make_unique<LogindStandIn>(), QStringLiteral("org.freedesktop.login1"),
                     QStringLiteral("/org/freedesktop/login1"));
    }
};

class PrivateSessionBus : public PrivateBus {
public:
    PrivateSessionBus() : PrivateBus("DBUS_SESSION_BUS_ADDRESS") {}
    DesktopInhibitStandIn *startDesktop(DesktopInhibitStandIn::Kind kind, bool refuse = false)
    {
        return start(std::make_unique<DesktopInhibitStandIn>(kind, refuse), DesktopInhibitStandIn::service(kind),
                     DesktopInhibitStandIn::path(kind));
    }
};

// No bus at all of either kind for as long as it lives.
class NoBuses {
public:
    NoBuses()
        : system_("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray::fromStdString(dir_ / "none")),
          session_("DBUS_SESSION_BUS_ADDRESS", QByteArray()), runtime_("XDG_RUNTIME_DIR", dir_.qpath().toUtf8())
    {
    }

private:
    TempDir dir_;
    ScopedEnv system_, session_, runtime_;
};

} // namespace plenar::test
