/*
 * Checks how reachability flags become a yes or no, a status and a log line, and then asks about
 * real addresses. The first tests and the last pass flags in directly, so they do not depend on
 * the machine's network. The host tests use loopback and the broadcast address, and the
 * asynchronous form is waited for with waitUntil(), because its answer comes through the event
 * loop.
 */
#include "messages/Reachability.h"

#include "MessagesTestSupport.h"

#include "kit/DebugLog.h"

#include <QFile>
#include <QThread>
#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

// Reads the whole log; a file that cannot be opened counts as empty. A test notes the size first
// and then looks only at what was added.
QByteArray logText()
{
    QFile f(DebugLog::getLogFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(Reachability, OnlyAReachableHostNeedingNoConnectionNorUserIsSilentlyReachable)
{
    // Reachable must be set, and any one of the connection or intervention flags spoils the
    // answer. Local, direct and transient make no difference.
    const struct {
        quint32 flags;
        bool silent;
    } cases[] = {
        {0, false},
        {kSCNetworkReachabilityFlagsReachable, true},
        {kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsLocalAddress |
             kSCNetworkReachabilityFlagsIsDirect | kSCNetworkReachabilityFlagsTransientConnection,
         true},
        {kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsConnectionRequired, false},
        {kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsConnectionOnDemand, false},
        {kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsConnectionOnTraffic, false},
        {kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsInterventionRequired, false},
        {kSCNetworkReachabilityFlagsConnectionRequired, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Reachability::isSilentlyReachable(c.flags), c.silent) << c.flags;
}

TEST(Reachability, FlagsOtherThanPlainReachableMakeOneLogLine)
{
    // Each flag has a fixed place, with a dash where it is not set. 0x3f sets the six lowest bits,
    // which fill R and t, c, C, i, D; the two flags named beside it add l and d. Reachable on its
    // own gives an empty line.
    const struct {
        quint32 flags;
        const char *line;
    } cases[] = {
        {kSCNetworkReachabilityFlagsReachable, ""},
        {0, "isHostSilentlyReachable: x- -------\n"},
        {kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsIsLocalAddress |
             kSCNetworkReachabilityFlagsIsDirect,
         "isHostSilentlyReachable: xR -----ld\n"},
        {0x3f | kSCNetworkReachabilityFlagsIsLocalAddress | kSCNetworkReachabilityFlagsIsDirect,
         "isHostSilentlyReachable: xR tcCiDld\n"},
        {kSCNetworkReachabilityFlagsConnectionRequired | kSCNetworkReachabilityFlagsConnectionOnDemand,
         "isHostSilentlyReachable: x- -c--D--\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Reachability::reachabilityFlagsLine(c.flags, "isHostSilentlyReachable"), QString::fromLatin1(c.line));
}

// No name here needs a name server: the tests send nothing off this machine.
TEST(Reachability, LoopbackIsReachableAndLocalAnAddressWithoutARouteIsNot)
{
    const qsizetype before = logText().size();
    EXPECT_TRUE(Reachability::isHostSilentlyReachable(QStringLiteral("127.0.0.1")));
    EXPECT_TRUE(Reachability::isHostSilentlyReachable(QStringLiteral("localhost")));
    // Nothing may be sent to the broadcast address without asking first.
    EXPECT_FALSE(Reachability::isHostSilentlyReachable(QStringLiteral("255.255.255.255")));
    // An empty name is answered with false.
    EXPECT_FALSE(Reachability::isHostSilentlyReachable(QString()));
    const QByteArray added = logText().mid(before);
    // Loopback is reachable and still logged, because its local and direct flags go beyond plain
    // reachable.
    EXPECT_TRUE(added.contains("isHostSilentlyReachable: xR -----ld")) << added.constData();
    EXPECT_TRUE(added.contains("isHostSilentlyReachable: x- -------")) << added.constData();

    const std::unique_ptr<Reachability> loopback = Reachability::reachabilityWithHostName(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->currentReachabilityStatus(), ReachableViaWiFi);
    EXPECT_FALSE(loopback->connectionRequired());
    // No object is made for an empty name, so callers have to check for null.
    EXPECT_FALSE(Reachability::reachabilityWithHostName(QString()));
}

TEST(Reachability, TheAnswerIsWorkedOutOffTheMainThreadAndDeliveredOnIt)
{
    QObject context;
    // Optional, so that no answer yet can be told from the answer false.
    std::optional<bool> answer;
    QThread *answeredOn = nullptr;
    Reachability::isHostSilentlyReachable(QStringLiteral("127.0.0.1"), &context, [&](bool reachable) {
        answer = reachable;
        answeredOn = QThread::currentThread();
    });
    // Even a quick answer has to wait for the event loop, so the caller can finish its own work
    // before the callback runs.
    EXPECT_FALSE(answer) << "answered before the event loop ran";
    ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    // The callback comes on the thread of the test, so it can set these locals without a lock.
    EXPECT_EQ(answeredOn, QThread::currentThread());

    // A context gone by then gets no answer.
    bool called = false;
    auto gone = std::make_unique<QObject>();
    Reachability::isHostSilentlyReachable(QStringLiteral("127.0.0.1"), gone.get(), [&](bool) { called = true; });
    // The context is destroyed while the question is still open, and this alone must keep the
    // callback from running.
    gone.reset();
    bool later = false;
    // A second question with a living context serves as the clock: once it is answered, the first
    // has had time to call back, and one more round of events catches a straggler.
    Reachability::isHostSilentlyReachable(QStringLiteral("127.0.0.1"), &context, [&](bool) { later = true; });
    ASSERT_TRUE(test::waitUntil([&] { return later; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

TEST(Reachability, NetworkStatusForFlags)
{
    EXPECT_EQ(Reachability::networkStatusForFlags(0), NotReachable);
    EXPECT_EQ(Reachability::networkStatusForFlags(kSCNetworkReachabilityFlagsReachable), ReachableViaWiFi);
    // A required connection makes a reachable host count as not reachable, unless it can be made
    // on demand or on traffic without the user. The next two checks show this: on demand gives
    // ReachableViaWiFi, while on traffic together with a required intervention does not.
    // isSilentlyReachable() is stricter and refuses on demand as well.
    EXPECT_EQ(Reachability::networkStatusForFlags(kSCNetworkReachabilityFlagsReachable |
                                                  kSCNetworkReachabilityFlagsConnectionRequired),
              NotReachable);
    EXPECT_EQ(Reachability::networkStatusForFlags(kSCNetworkReachabilityFlagsReachable |
                                                  kSCNetworkReachabilityFlagsConnectionRequired |
                                                  kSCNetworkReachabilityFlagsConnectionOnDemand),
              ReachableViaWiFi);
    EXPECT_EQ(Reachability::networkStatusForFlags(
                  kSCNetworkReachabilityFlagsReachable | kSCNetworkReachabilityFlagsConnectionRequired |
                  kSCNetworkReachabilityFlagsConnectionOnTraffic | kSCNetworkReachabilityFlagsInterventionRequired),
              NotReachable);
    // Reachable is not enough for the local status; the direct flag has to be set too.
    EXPECT_EQ(Reachability::localWiFiStatusForFlags(kSCNetworkReachabilityFlagsReachable), NotReachable);
    EXPECT_EQ(Reachability::localWiFiStatusForFlags(kSCNetworkReachabilityFlagsReachable |
                                                    kSCNetworkReachabilityFlagsIsDirect),
              ReachableViaWiFi);
}

} // namespace
