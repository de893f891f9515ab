#include "platform/power/IdleSleepInhibitor.h"

#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

using namespace plenar;

namespace {

// Points the system bus somewhere else for one test.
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

// A bus daemon of the test's own, on a socket in a temporary folder.
class PrivateBus {
public:
    PrivateBus()
    {
        // The stock session configuration, listening on a socket of our own.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--address=unix:path=") + dir_.qpath() + QStringLiteral("/bus"),
                       QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (daemon_.waitForStarted(5000) && daemon_.waitForReadyRead(5000))
            address_ = daemon_.readLine().trimmed();
    }
    ~PrivateBus()
    {
        daemon_.terminate();
        daemon_.waitForFinished(5000);
    }
    QByteArray address() const { return address_; }

private:
    test::TempDir dir_;
    QProcess daemon_;
    QByteArray address_;
};

} // namespace

// Answers Inhibit as logind does: with a descriptor whose other end it keeps,
// so the test sees when every copy handed out has been closed.
class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogind() override
    {
        if (readEnd >= 0)
            ::close(readEnd);
    }
    QMutex mutex;
    QStringList lastArguments;
    int readEnd = -1;

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why,
                                    const QString &mode)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return {};
        QDBusUnixFileDescriptor answer(fds[1]);
        ::close(fds[1]);
        QMutexLocker lock(&mutex);
        lastArguments = {what, who, why, mode};
        readEnd = fds[0];
        return answer;
    }
};

namespace {

// True once every write end of the service's pipe is closed.
bool peerClosed(int readEnd, int waitMs)
{
    pollfd p{readEnd, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1 && (p.revents & POLLHUP);
}

} // namespace

TEST(IdleSleepInhibitor, WithoutSystemBusFailsAndHoldsNothing)
{
    test::TempDir dir;
    SystemBusAddress missing(QByteArray("unix:path=") + QByteArray::fromStdString(dir / "no-such-socket"));
    IdleSleepInhibitor inhibitor;
    const Error error = inhibitor.acquire(QStringLiteral("Copying"));
    EXPECT_TRUE(error);
    EXPECT_EQ(error.domain, IdleSleepInhibitor::ErrorDomain);
    EXPECT_EQ(error.code, IdleSleepInhibitor::NoSystemBus);
    EXPECT_FALSE(inhibitor.isHeld());
    inhibitor.release(); // nothing held: nothing happens
    EXPECT_EQ(inhibitor.descriptor(), -1);
}

class IdleSleepInhibitorOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test::findProgram(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "needs dbus-daemon";
        ASSERT_FALSE(bus_.address().isEmpty()) << "the private bus did not start";
        address_ = std::make_unique<SystemBusAddress>(bus_.address());
    }
    void TearDown() override
    {
        if (serviceThread_.isRunning()) {
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
            serviceThread_.quit();
            serviceThread_.wait();
        }
        delete logind_;
    }
    // Puts the stand-in for logind on the private bus, on a thread of its own
    // so that it answers while the caller blocks.
    void startLogind()
    {
        QDBusConnection service =
            QDBusConnection::connectToBus(QString::fromUtf8(bus_.address()), QStringLiteral("fake-logind"));
        ASSERT_TRUE(service.isConnected());
        logind_ = new FakeLogind;
        serviceThread_.start();
        logind_->moveToThread(&serviceThread_);
        ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/login1"), logind_,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
    }

    PrivateBus bus_;
    std::unique_ptr<SystemBusAddress> address_;
    QThread serviceThread_;
    FakeLogind *logind_ = nullptr;
};

TEST_F(IdleSleepInhibitorOnBus, NoLogindIsAFailure)
{
    IdleSleepInhibitor inhibitor;
    const Error error = inhibitor.acquire(QStringLiteral("Copying"));
    EXPECT_EQ(error.code, IdleSleepInhibitor::InhibitRefused);
    EXPECT_FALSE(inhibitor.isHeld());
}

TEST_F(IdleSleepInhibitorOnBus, HoldsTheDescriptorUntilReleased)
{
    startLogind();
    IdleSleepInhibitor inhibitor;
    const Error error = inhibitor.acquire(QStringLiteral("Copying backups"));
    ASSERT_FALSE(error) << error.fullDescription().toStdString();
    ASSERT_TRUE(inhibitor.isHeld());
    int readEnd;
    {
        QMutexLocker lock(&logind_->mutex);
        EXPECT_EQ(logind_->lastArguments,
                  QStringList({"idle:sleep", "Plenar", "Copying backups", "block"}));
        readEnd = logind_->readEnd;
    }
    EXPECT_FALSE(peerClosed(readEnd, 0)) << "the lock must be held while acquired";

    // A second acquire keeps the one lock.
    const int fd = inhibitor.descriptor();
    EXPECT_FALSE(inhibitor.acquire(QStringLiteral("again")));
    EXPECT_EQ(inhibitor.descriptor(), fd);

    inhibitor.release();
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(peerClosed(readEnd, 5000)) << "release must close the descriptor";
}

TEST_F(IdleSleepInhibitorOnBus, DestructionReleases)
{
    startLogind();
    int readEnd;
    {
        IdleSleepInhibitor inhibitor;
        ASSERT_FALSE(inhibitor.acquire(QStringLiteral("Copying")));
        QMutexLocker lock(&logind_->mutex);
        readEnd = logind_->readEnd;
        EXPECT_FALSE(peerClosed(readEnd, 0));
    }
    EXPECT_TRUE(peerClosed(readEnd, 5000));
}

#include "IdleSleepInhibitorTest.moc"
