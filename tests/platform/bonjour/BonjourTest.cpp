/*
 * Runs a NetServiceBrowser against a daemon started for the suite, with a separate publisher
 * supplying the services, and follows them through finding, resolving, TXT monitoring, the loss of
 * an interface and a daemon restart. The browser's signals fill an ordered history and a map of
 * the services currently present, and tests wait for conditions on these, since results arrive
 * asynchronously. A wait on a condition that never holds is a deliberate pause. The last two tests
 * stand apart from the fixture: one calls the time-out functions of the poll table directly, the
 * other decodes TXT data from memory.
 */
#include "platform/bonjour/AvahiQtPoll.h"
#include "platform/bonjour/Bonjour.h"

#include "AvahiNamespace.h"

#include <gtest/gtest.h>

#include <avahi-common/watch.h>
#include <sys/time.h>

using namespace plenar;
using plenar::test::waitFor;

namespace {

const QString Type = QStringLiteral("_adisk._tcp");

// One signal from the browser, kept in order of arrival so that tests can check both how often a
// service was reported and where a burst ended.
struct Seen {
    QString what; // "found" or "removed"
    QString name;
    bool moreComing;
};

class Bonjour : public ::testing::Test {
protected:
    // Two interfaces: every service is seen on both.
    static void SetUpTestSuite() { test::SuiteDaemon::start({}, {.interfaces = 2}); }
    static void TearDownTestSuite() { test::SuiteDaemon::stop(); }
    void SetUp() override
    {
        PLENAR_REQUIRE_AVAHI_DAEMON();
        browser_ = std::make_unique<NetServiceBrowser>();
        // Both handlers write to members of this fixture. They end with the browser, which
        // TearDown destroys before those members go.
        QObject::connect(browser_.get(), &NetServiceBrowser::didFindService, [this](NetService *s, bool more) {
            seen_.push_back({QStringLiteral("found"), s->name(), more});
            services_[s->name()] = s;
        });
        QObject::connect(browser_.get(), &NetServiceBrowser::didRemoveService, [this](NetService *s, bool more) {
            seen_.push_back({QStringLiteral("removed"), s->name(), more});
            // The map does not own the services. The entry is dropped on removal so that no test
            // picks up a pointer to a service already reported as gone.
            services_.erase(s->name());
        });
        publisher_ = std::make_unique<test::ServicePublisher>();
    }
    void TearDown() override
    {
        // The browser goes before the publisher, so the withdrawals that follow are not recorded.
        browser_.reset();
        publisher_.reset();
        // Let the daemon forget the withdrawn services before the next case.
        waitFor([] { return false; }, 300);
    }
    // Resolves the service; true when it resolved.
    static bool resolves(NetService *s)
    {
        bool resolved = false, failed = false;
        // The handlers refer to local variables, while the service outlives this call. Tying them
        // to a local context object disconnects them on return.
        QObject context;
        QObject::connect(s, &NetService::didResolveAddress, &context, [&] { resolved = true; });
        QObject::connect(s, &NetService::didNotResolve, &context, [&] { failed = true; });
        s->resolveWithTimeout(5.0);
        // The wait is a second longer than the 5 s given to the resolve, so a reported failure can
        // still arrive and end it.
        waitFor([&] { return resolved || failed; }, 6000);
        return resolved;
    }
    // Publishes the service's record with "dk1" added; true once an update
    // carrying it has been reported.
    bool addNewVolumeAndSeeIt(const QString &name, const QList<QByteArray> &updates)
    {
        // A failed update returns false at once, without the wait. The list is a reference that
        // the caller's own handler appends to while this waits, and only its latest entry is
        // looked at.
        return publisher_->updateTXT(name, Type, {"dk0=adVN=Old,adVF=0x81", "dk1=adVN=New,adVF=0x81"}) &&
               waitFor([&] {
                   return !updates.isEmpty() &&
                          NetService::dictionaryFromTXTRecordData(updates.last()).contains(QStringLiteral("dk1"));
               }, 5000);
    }
    // Counts over the whole history, not just the services now present, so repeated reports of one
    // service show up.
    int count(const QString &what, const QString &name) const
    {
        int n = 0;
        for (const Seen &s : seen_)
            n += s.what == what && s.name == name;
        return n;
    }

    std::unique_ptr<NetServiceBrowser> browser_;
    std::unique_ptr<test::ServicePublisher> publisher_;
    std::vector<Seen> seen_;
    std::map<QString, NetService *> services_;
};


TEST_F(Bonjour, FindsResolvesAndLosesAService)
{
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Capsule"), Type, 9,
                                    {"sys=waMa=0,adVF=0x100", "dk0=adVN=Backups,adVF=0x81"}));
    browser_->searchForServices(Type, QString());
    ASSERT_TRUE(waitFor([&] { return services_.count(QStringLiteral("Capsule")); }, 5000));
    // Seen over IPv4 and IPv6, still one service; the burst ends on it.
    waitFor([] { return false; }, 500);
    // The pause before this gives a second report, from the other address family or interface,
    // time to turn up; it must not produce another "found".
    EXPECT_EQ(count(QStringLiteral("found"), QStringLiteral("Capsule")), 1);
    EXPECT_FALSE(seen_.back().moreComing);

    // The pointer is used only up to the withdrawal below, after which the checks rely on the
    // recorded history.
    NetService *s = services_[QStringLiteral("Capsule")];
    ASSERT_TRUE(resolves(s));
    EXPECT_EQ(s->port(), 9);
    EXPECT_TRUE(s->hostName().endsWith(QStringLiteral(".local"))) << s->hostName().toStdString();
    EXPECT_FALSE(s->addresses().isEmpty());
    const auto txt = NetService::dictionaryFromTXTRecordData(s->TXTRecordData());
    EXPECT_EQ(txt.value(QStringLiteral("sys")), QByteArray("waMa=0,adVF=0x100"));
    EXPECT_EQ(txt.value(QStringLiteral("dk0")), QByteArray("adVN=Backups,adVF=0x81"));

    publisher_->withdraw(QStringLiteral("Capsule"));
    ASSERT_TRUE(waitFor([&] { return count(QStringLiteral("removed"), QStringLiteral("Capsule")) == 1; }, 5000));
    EXPECT_FALSE(seen_.back().moreComing);
}

TEST_F(Bonjour, ABurstOfServicesIsReportedWithMoreComingUntilItsLast)
{
    // All three are published before browsing starts, so that they can arrive as one burst. Their
    // order is left open: only the flags are checked, true, true, false.
    for (const char *name : {"One", "Two", "Three"})
        ASSERT_TRUE(publisher_->publish(QString::fromLatin1(name), Type, 9, {"sys=waMa=0"}));
    browser_->searchForServices(Type, QString());
    ASSERT_TRUE(waitFor([&] { return services_.size() == 3; }, 5000));
    ASSERT_EQ(seen_.size(), 3u);
    EXPECT_TRUE(seen_[0].moreComing);
    EXPECT_TRUE(seen_[1].moreComing);
    EXPECT_FALSE(seen_[2].moreComing);
}

TEST_F(Bonjour, MonitoringReportsAChangedTXTRecord)
{
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Changing"), Type, 9, {"dk0=adVN=Old,adVF=0x81"}));
    browser_->searchForServices(Type, QString());
    ASSERT_TRUE(waitFor([&] { return services_.count(QStringLiteral("Changing")); }, 5000));
    NetService *s = services_[QStringLiteral("Changing")];
    QList<QByteArray> updates;
    QObject::connect(s, &NetService::didUpdateTXTRecordData,
                     [&](NetService *, const QByteArray &data) { updates.append(data); });
    s->startMonitoring();
    // Lets the monitor take in the original record first. That record has no "dk1", so the key can
    // appear only through the update that follows.
    waitFor([] { return false; }, 300);
    ASSERT_TRUE(addNewVolumeAndSeeIt(QStringLiteral("Changing"), updates));
    // The service's own stored record must have changed as well, not just the data handed to the
    // signal.
    EXPECT_EQ(NetService::dictionaryFromTXTRecordData(s->TXTRecordData()).value(QStringLiteral("dk1")),
              QByteArray("adVN=New,adVF=0x81"));
}

// For a second or more after a change, the daemon holds the record it replaced
// beside the new one, and a monitor started then hears of both.
TEST_F(Bonjour, MonitoringStartedJustAfterAChangeFollowsTheNewRecord)
{
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Fresh"), Type, 9, {"dk0=adVN=Old,adVF=0x81"}));
    browser_->searchForServices(Type, QString());
    ASSERT_TRUE(waitFor([&] { return services_.count(QStringLiteral("Fresh")); }, 5000));
    NetService *s = services_[QStringLiteral("Fresh")];
    // Unlike the test above, the change comes before monitoring starts, so the monitor may be told
    // of the old and the new record in either order.
    ASSERT_TRUE(publisher_->updateTXT(QStringLiteral("Fresh"), Type,
                                      {"dk0=adVN=Old,adVF=0x81", "dk1=adVN=New,adVF=0x81"}));
    // The new record's announcement reaches the daemon's cache.
    waitFor([] { return false; }, 300);
    s->startMonitoring();
    // Asks the service for its current record instead of collecting updates, because what matters
    // is which record it settles on.
    auto hasNew = [&] {
        return NetService::dictionaryFromTXTRecordData(s->TXTRecordData()).contains(QStringLiteral("dk1"));
    };
    ASSERT_TRUE(waitFor(hasNew, 5000));
    // Once the replaced record has expired too, the new one still counts.
    waitFor([] { return false; }, 3000);
    // Asked a second time because the expiry of the old record must not take the new one with it.
    EXPECT_TRUE(hasNew());
}

TEST_F(Bonjour, WatchingMovesToTheOtherInterfaceWhenTheOneInUseGoesDown)
{
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Twin"), Type, 9, {"dk0=adVN=Old,adVF=0x81"}));
    browser_->searchForServices(Type, QString());
    ASSERT_TRUE(waitFor([&] { return services_.count(QStringLiteral("Twin")); }, 5000));
    NetService *s = services_[QStringLiteral("Twin")];
    // Both interfaces have to be known before one is taken down; otherwise there might be nothing
    // to move to.
    ASSERT_TRUE(waitFor([&] { return s->interfaces().size() == 2; }, 5000));
    QList<QByteArray> updates;
    QObject::connect(s, &NetService::didUpdateTXTRecordData,
                     [&](NetService *, const QByteArray &data) { updates.append(data); });
    s->startMonitoring();
    ASSERT_TRUE(s->interfaceInUse().has_value());
    // Copied now because the value in use is expected to change, and the comparison below needs
    // the old one.
    const int first = *s->interfaceInUse();
    const QString down = test::SuiteDaemon::get()->interfaceName(first);
    ASSERT_FALSE(down.isEmpty());
    // Brings the interface back when the test ends, including when an ASSERT returns early. The
    // daemon is shared by the whole suite, so an interface left down would affect later tests.
    struct Up {
        QString name;
        ~Up() { test::SuiteDaemon::get()->setInterfaceUp(name, true); }
    } upAgain{down};
    ASSERT_TRUE(test::SuiteDaemon::get()->setInterfaceUp(down, false));

    // Still seen on the other interface: the same service, watched there.
    ASSERT_TRUE(waitFor([&] { return s->interfaces().size() == 1; }, 5000));
    EXPECT_TRUE(waitFor([&] { return s->interfaceInUse() == s->interfaces().value(0); }, 2000));
    EXPECT_NE(s->interfaceInUse(), first);
    // Losing one of two interfaces is not a removal; the service object and its connections stay
    // valid, which the update check that follows depends on.
    EXPECT_EQ(count(QStringLiteral("removed"), QStringLiteral("Twin")), 0);
    EXPECT_TRUE(addNewVolumeAndSeeIt(QStringLiteral("Twin"), updates));
    // Resolving goes to the interface left too.
    EXPECT_TRUE(resolves(s));
}

TEST_F(Bonjour, ADaemonRestartLosesTheServicesAndFindsThemAgain)
{
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Phoenix"), Type, 9, {"dk0=adVN=Backups,adVF=0x81"}));
    browser_->searchForServices(Type, QString());
    ASSERT_TRUE(waitFor([&] { return services_.count(QStringLiteral("Phoenix")); }, 5000));

    // Twice: once with this process following as the daemon goes and comes,
    // once with the daemon back before this process has heard it went.
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "restart unnoticed" : "restart followed");
        std::string why;
        ASSERT_TRUE(test::SuiteDaemon::get()->restartDaemon(&why, busy)) << why;
        // The loss must be reported before the service is published again, otherwise the old entry
        // in the map could pass for the new one.
        ASSERT_TRUE(waitFor([&] { return !services_.count(QStringLiteral("Phoenix")); }, 5000));
        publisher_ = std::make_unique<test::ServicePublisher>(); // the old one went with its daemon
        ASSERT_TRUE(waitFor([&] { return BonjourClient::shared().isRunning(); }, 10000));
        ASSERT_TRUE(publisher_->publish(QStringLiteral("Phoenix"), Type, 9, {"dk0=adVN=Backups,adVF=0x81"}));
        // Presence in the map is not enough: finds must exceed removals by exactly one. After the
        // first restart that is 2 against 1, after the second 3 against 2.
        ASSERT_TRUE(waitFor([&] { return services_.count(QStringLiteral("Phoenix")) &&
                                         count(QStringLiteral("found"), QStringLiteral("Phoenix")) ==
                                             count(QStringLiteral("removed"), QStringLiteral("Phoenix")) + 1; },
                            10000));
        // The browser of the daemon that went reports nothing more.
        const auto seen = seen_.size();
        waitFor([] { return false; }, 500);
        EXPECT_EQ(seen_.size(), seen);
    }
    // One find at the start and one after each of the two restarts.
    EXPECT_EQ(count(QStringLiteral("found"), QStringLiteral("Phoenix")), 3);
}

// Avahi (and the D-Bus library under it) takes a time-out's call for the
// deadline having passed: it must never come early.
TEST(AvahiPoll, TimeoutsNeverFireBeforeTheirDeadline)
{
    const AvahiPoll *poll = avahiQtPoll();
    // Its address is handed to the time-out as user data, so it must not move. The vector is
    // therefore created at full size and does not grow afterwards.
    struct Pending {
        struct timeval deadline;
        struct timeval fired {};
        bool done = false;
    };
    auto now = [] {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return tv;
    };
    // Adds microseconds with a carry: 900000 + 250900 makes 1150900, thus one more second and
    // 150900 left. The seconds are worked out first because the next line overwrites the value
    // they depend on.
    auto later = [](struct timeval tv, long us) {
        tv.tv_sec += (tv.tv_usec + us) / 1000000;
        tv.tv_usec = (tv.tv_usec + us) % 1000000;
        return tv;
    };
    // Odd intervals, some of them long enough for a coarse timer's slack.
    const long intervals[] = {0, 900, 1500, 17300, 99999, 250900, 640100, 1000300, 1049700, 1999900};
    std::vector<Pending> pending(std::size(intervals));
    std::vector<AvahiTimeout *> timeouts;
    const struct timeval start = now();
    for (size_t i = 0; i < pending.size(); ++i) {
        pending[i].deadline = later(start, intervals[i]);
        // The callback is a plain C function pointer, so the lambda can capture nothing and
        // reaches its entry through the last argument.
        timeouts.push_back(poll->timeout_new(poll, &pending[i].deadline, [](AvahiTimeout *, void *p) {
            auto *me = static_cast<Pending *>(p);
            gettimeofday(&me->fired, nullptr);
            me->done = true;
        }, &pending[i]));
    }
    ASSERT_TRUE(waitFor([&] { return std::all_of(pending.begin(), pending.end(), [](const Pending &p) { return p.done; }); },
                        5000));
    for (size_t i = 0; i < pending.size(); ++i) {
        // Deadline minus firing time, in microseconds: positive means too early, zero or negative
        // means on time or late. Lateness is not limited here apart from the 5 s wait above.
        const long early = (pending[i].deadline.tv_sec - pending[i].fired.tv_sec) * 1000000L +
                           (pending[i].deadline.tv_usec - pending[i].fired.tv_usec);
        EXPECT_LE(early, 0) << "a time-out of " << intervals[i] << " us came " << early << " us early";
    }
    // A time-out that has fired still exists and has to be freed through the same table.
    for (AvahiTimeout *t : timeouts)
        poll->timeout_free(t);
}

TEST(TXTRecord, DecodesKeysValuesAndOddEntries)
{
    // Seven strings give four keys: "sys", "flag", "dk0" and "empty". The empty string and the one
    // without a key are dropped, as is the second "dk0". The value of "sys" itself contains "=",
    // so the split is at the first one only.
    const QByteArray data = NetService::dataFromTXTRecordStrings(
        {"sys=waMa=0,adVF=0x100", "flag", "", "=novalue", "dk0=adVN=A", "dk0=second", "empty="});
    const auto dict = NetService::dictionaryFromTXTRecordData(data);
    EXPECT_EQ(dict.value(QStringLiteral("sys")), QByteArray("waMa=0,adVF=0x100"));
    EXPECT_TRUE(dict.contains(QStringLiteral("flag")));
    EXPECT_EQ(dict.value(QStringLiteral("dk0")), QByteArray("adVN=A")); // first one counts
    EXPECT_TRUE(dict.contains(QStringLiteral("empty")));
    EXPECT_EQ(dict.size(), 4);
    // A length byte that runs past the end is cut, not read beyond.
    EXPECT_EQ(NetService::dictionaryFromTXTRecordData(QByteArray("\x09" "abc=d", 6)).value(QStringLiteral("abc")),
              QByteArray("d"));
}

} // namespace
