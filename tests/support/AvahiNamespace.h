#pragma once
// A real avahi-daemon for tests, confined to a network namespace of its own
// (a veth pair with multicast on, link-local addresses; IPv4 and IPv6, so
// each service is seen twice; on request a second pair, so each service is
// seen on two interfaces), reached through a private system bus whose socket
// lies in a temporary folder.
#include "TestSupport.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <map>
#include <memory>

class QProcess;
struct AvahiClient;
struct AvahiEntryGroup;

namespace plenar::test {

struct AvahiNamespaceOptions {
    // Interfaces the daemon uses: "v0", then "v2" (each the end of a veth pair).
    int interfaces = 1;
};

class AvahiNamespace {
public:
    using Options = AvahiNamespaceOptions;
    // Sets DBUS_SYSTEM_BUS_ADDRESS for this process; call before anything
    // talks to Bonjour. Null (with the reason in *why) when it cannot run here.
    static std::unique_ptr<AvahiNamespace> start(std::string *why, const Options &options = {});
    ~AvahiNamespace();

    // Stops the daemon and starts it again; true once it is up. Without the
    // event loop, this process hears of it only afterwards.
    bool restartDaemon(std::string *why, bool withoutEventLoop = false);
    // Takes an interface of the daemon ("v0", "v2") down or up again.
    bool setInterfaceUp(const QString &name, bool up) const;
    // The name of an interface of the namespace by its index.
    QString interfaceName(int index) const;

    const QString &busAddress() const { return busAddress_; }
    const QString &netns() const { return netns_; }
    // Runs a program inside the namespace with the private bus.
    int runInside(const QStringList &command, QString *output = nullptr) const;

private:
    AvahiNamespace() = default;
    bool startDaemon(std::string *why, bool withoutEventLoop = false);
    void stopDaemon();
    TempDir dir_;
    QString netns_;
    QString busAddress_;
    qint64 busPid_ = 0;
    std::unique_ptr<QProcess> daemon_;
};

// The one daemon of a test program: started by a suite's SetUpTestSuite,
// checked by each case with PLENAR_REQUIRE_AVAHI_DAEMON().
class SuiteDaemon {
public:
    // prepare runs first; a non-empty answer is the reason every case skips.
    static void start(const std::function<std::string()> &prepare = {}, const AvahiNamespace::Options &options = {});
    static void stop();
    static AvahiNamespace *get();
    static const std::string &skipReason();
    // Runs the event loop until this process's Bonjour client is connected.
    static bool clientRunning(std::string *why);
};

// Publishes services through the namespace's daemon from inside this process,
// so a test can change a TXT record or withdraw a service at once.
class ServicePublisher {
public:
    ServicePublisher();
    ~ServicePublisher();
    // Waits (running the event loop) until the daemon accepts the service.
    bool publish(const QString &name, const QString &type, quint16 port, const QList<QByteArray> &txt);
    bool updateTXT(const QString &name, const QString &type, const QList<QByteArray> &txt);
    void withdraw(const QString &name);

private:
    bool waitRunning();
    AvahiClient *client_ = nullptr;
    std::map<QString, AvahiEntryGroup *> groups_;
};

// Runs the event loop until pred() holds or ms pass; returns pred().
bool waitFor(const std::function<bool()> &pred, int ms);

} // namespace plenar::test


#define PLENAR_REQUIRE_AVAHI_DAEMON()                                                           \
    do {                                                                                        \
        if (!::plenar::test::SuiteDaemon::get())                                                \
            GTEST_SKIP() << ::plenar::test::SuiteDaemon::skipReason();                          \
        std::string notRunning_;                                                                \
        ASSERT_TRUE(::plenar::test::SuiteDaemon::clientRunning(&notRunning_)) << notRunning_;    \
    } while (0)
