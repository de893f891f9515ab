/*
 * Tests how found network services are gathered into bursts, resolved and reported to a delegate.
 * The tests call the browser and resolver callbacks themselves, in the order they want to examine,
 * and a recording delegate notes what comes out. A service found with "more coming" set waits
 * until a callback without it ends the burst. The delegate then gets one batch, once every service
 * still in the burst has answered or failed.
 */
#include "containers/NetResolver.h"
#include "containers/NetServiceTXTRecord.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

// Resolution fails at the next turn of the event loop here (no daemon), so a
// test decides which services resolve by answering for them first.
struct Recorder : NetResolverDelegate {
    // One inner list for each call, so a test can check how often the delegate was told as well as
    // which services it was given.
    QList<QList<QString>> batches;
    QStringList updated, removed;
    int stopped = 0;
    void addServers(const QList<NetService *> &services) override
    {
        QList<QString> names;
        for (NetService *s : services)
            names.append(s->name());
        batches.append(names);
    }
    void updateServer(NetService *s) override { updated.append(s->name()); }
    void removeServer(NetService *s) override { removed.append(s->name()); }
    void resolveStopped() override { ++stopped; }
};

class Resolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points the system bus at a socket that does not exist in the fresh folder. It is set
        // before the resolver is made, so that no real daemon on the machine can answer.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray::fromStdString(dir_ / "no-bus"));
        resolver_ = NetResolver::new_(&delegate_);
    }
    NetService *service(const char *name)
    {
        auto *s = new NetService(QString::fromLatin1(name), QStringLiteral("_adisk._tcp."), QStringLiteral("local."),
                                 resolver_);
        return s;
    }
    // Runs the event loop several times, because handling one event can queue another. It does not
    // wait for events that have yet to arrive.
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    test::TempDir dir_;
    Recorder delegate_;
    NetResolver *resolver_ = nullptr;
};

TEST_F(Resolver, ABurstIsReportedOnceWithTheServicesThatResolved)
{
    NetService *a = service("A"), *b = service("B"), *c = service("C");
    resolver_->netServiceBrowserDidFindService(a, true);
    resolver_->netServiceBrowserDidFindService(b, true);
    resolver_->netServiceBrowserDidFindService(c, false);
    resolver_->netServiceDidResolveAddress(a);
    resolver_->netServiceDidResolveAddress(b);
    // Two of the three have answered, but C is still open and holds back the whole batch.
    EXPECT_TRUE(delegate_.batches.isEmpty());
    settle(); // C fails
    ASSERT_EQ(delegate_.batches.size(), 1);
    EXPECT_EQ(delegate_.batches[0], (QList<QString>{"A", "B"}));
}

TEST_F(Resolver, ABurstInWhichEveryServiceFailsIsNotReported)
{
    resolver_->netServiceBrowserDidFindService(service("A"), true);
    resolver_->netServiceBrowserDidFindService(service("B"), false);
    // Both services fail here. The delegate must not be called at all, not even with an empty
    // batch.
    settle();
    EXPECT_TRUE(delegate_.batches.isEmpty());
}

TEST_F(Resolver, AServiceFoundWithMoreComingWaitsForTheBurstsLastCallbackEvenARemoval)
{
    NetService *a = service("A");
    resolver_->netServiceBrowserDidFindService(a, true);
    resolver_->netServiceDidResolveAddress(a); // not yet resolving: ignored
    settle();
    EXPECT_TRUE(delegate_.batches.isEmpty());
    // The removal concerns another service, but it carries no "more coming", so it ends the burst
    // and A starts resolving. That is why the same answer that was ignored above now counts.
    resolver_->netServiceBrowserDidRemoveService(service("Other"), false);
    resolver_->netServiceDidResolveAddress(a);
    ASSERT_EQ(delegate_.batches.size(), 1);
    EXPECT_EQ(delegate_.batches[0], QList<QString>{"A"});
    EXPECT_TRUE(delegate_.removed.isEmpty()); // "Other" was never reported
}

TEST_F(Resolver, AServiceWithdrawnWhileBeingResolvedIsNeverReported)
{
    NetService *a = service("A"), *b = service("B");
    resolver_->netServiceBrowserDidFindService(a, true);
    resolver_->netServiceBrowserDidFindService(b, false);
    resolver_->netServiceDidResolveAddress(a);
    // B was the last one outstanding, so withdrawing it completes the batch, and A is reported
    // without another turn of the event loop.
    resolver_->netServiceBrowserDidRemoveService(b, false);
    ASSERT_EQ(delegate_.batches.size(), 1);
    EXPECT_EQ(delegate_.batches[0], QList<QString>{"A"});
    settle();
    resolver_->netServiceDidResolveAddress(b); // a late answer changes nothing
    EXPECT_EQ(delegate_.batches.size(), 1);
    EXPECT_TRUE(delegate_.removed.isEmpty());

    // Withdrawn after its answer but before the batch completed: also gone.
    NetService *c = service("C"), *d = service("D");
    resolver_->netServiceBrowserDidFindService(c, true);
    resolver_->netServiceBrowserDidFindService(d, false);
    resolver_->netServiceDidResolveAddress(c);
    // D is still unanswered, so the batch stays open and C can be taken out of it. D's answer then
    // completes a batch with D alone.
    resolver_->netServiceBrowserDidRemoveService(c, false);
    resolver_->netServiceDidResolveAddress(d);
    ASSERT_EQ(delegate_.batches.size(), 2);
    EXPECT_EQ(delegate_.batches[1], QList<QString>{"D"});
}

TEST_F(Resolver, TXTChangesAndRemovalsReachTheDelegateOnlyForReportedServices)
{
    NetService *a = service("A"), *b = service("B");
    resolver_->netServiceBrowserDidFindService(a, false);
    const QByteArray early = NetService::dataFromTXTRecordStrings({"dk0=adVN=Early,adVF=0x81"});
    resolver_->netServiceDidUpdateTXTRecordData(a, early); // not reported yet
    EXPECT_TRUE(delegate_.updated.isEmpty());
    resolver_->netServiceDidResolveAddress(a);
    const QByteArray late = NetService::dataFromTXTRecordStrings({"dk0=adVN=Late,adVF=0x81"});
    resolver_->netServiceDidUpdateTXTRecordData(a, late);
    EXPECT_EQ(delegate_.updated, QStringList{"A"});
    // The new record is stored for the service as well as announced, so a delegate can read it
    // back from there.
    EXPECT_EQ(trackedTXTRecordData(a), late);
    EXPECT_TRUE(trackedTXTRecordData(b).isEmpty()); // never shares another service's record
    resolver_->netServiceBrowserDidRemoveService(a, false);
    EXPECT_EQ(delegate_.removed, QStringList{"A"});
}

TEST_F(Resolver, StopTellsTheDelegateAndEndsAllReports)
{
    NetService *a = service("A"), *b = service("B");
    resolver_->netServiceBrowserDidFindService(a, false);
    resolver_->netServiceDidResolveAddress(a);
    resolver_->netServiceBrowserDidFindService(b, false);
    resolver_->stop();
    EXPECT_EQ(delegate_.stopped, 1);
    // B was still being resolved when the resolver stopped. Its answer and A's record change must
    // both go unreported, which leaves the one batch from before the stop.
    resolver_->netServiceDidResolveAddress(b);
    resolver_->netServiceDidUpdateTXTRecordData(a, QByteArray("\x03x=y"));
    settle();
    EXPECT_EQ(delegate_.batches.size(), 1);
    EXPECT_TRUE(delegate_.updated.isEmpty());
}

TEST(TrackedTXTRecord, FallsBackToTheServicesOwnRecordWhenNoneIsTracked)
{
    NetService s(QStringLiteral("A"), QStringLiteral("_adisk._tcp."), QStringLiteral("local."));
    EXPECT_EQ(trackedTXTRecordData(&s), s.TXTRecordData());
    // A TXT record string starts with its length, here 3 for "x=y". The escape ends before the x,
    // which is not a hexadecimal digit.
    const QByteArray data("\x03x=y");
    setTrackedTXTRecordData(&s, &data);
    EXPECT_EQ(trackedTXTRecordData(&s), data);
    // A null pointer removes the tracked record, so the lookup falls back to the service's own
    // again.
    setTrackedTXTRecordData(&s, nullptr);
    EXPECT_EQ(trackedTXTRecordData(&s), s.TXTRecordData());
}

} // namespace
