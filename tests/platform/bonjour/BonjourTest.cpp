/*
 * Runs the service browser against a real Avahi daemon and checks what it reports as services
 * appear, resolve, change and go away. The fixture starts one daemon for the suite and gives each
 * case a new browser and publisher. The browser's signals are logged in seen_ in order of arrival,
 * and services_ maps the names now present to their objects. A case publishes, starts the search,
 * then waits with a time limit until the log or the map shows what it expects. The TXT record test
 * at the end needs no daemon.
 */
#include "platform/bonjour/Bonjour.h"

#include "AvahiNamespace.h"

#include <gtest/gtest.h>

using namespace plenar;
using plenar::test::waitFor;

namespace {

const QString Type = QStringLiteral("_adisk._tcp");

struct Seen {
    QString what; // "found" or "removed"
    QString name;
    bool moreComing;
};

class Bonjour : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::SuiteDaemon::start(); }
    static void TearDownTestSuite() { test::SuiteDaemon::stop(); }
    void SetUp() override
    {
        PLENAR_REQUIRE_AVAHI_DAEMON();
        browser_ = std::make_unique<NetServiceBrowser>();
        // Connected before a test starts its search, so the first reports are not missed.
        QObject::connect(browser_.get(), &NetServiceBrowser::didFindService, [this](NetService *s, bool more) {
            seen_.push_back({QStringLiteral("found"), s->name(), more});
            // The map borrows the pointer and does not own it; the removal handler below drops the
            // entry so that it is not used afterwards.
            services_[s->name()] = s;
        });
        QObject::connect(browser_.get(), &NetServiceBrowser::didRemoveService, [this](NetService *s, bool more) {
            seen_.push_back({QStringLiteral("removed"), s->name(), more});
            services_.erase(s->name());
        });
        publisher_ = std::make_unique<test::ServicePublisher>();
    }
    void TearDown() override
    {
        // The browser goes first, so the services withdrawn with the publisher are no longer
        // reported to this fixture.
        browser_.reset();
        publisher_.reset();
        // Let the daemon forget the withdrawn services before the next case.
        waitFor([] { return false; }, 300);
    }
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
    // Counted after the extra 500 ms, so that a second report for the other address family would
    // have arrived and made this 2.
    EXPECT_EQ(count(QStringLiteral("found"), QStringLiteral("Capsule")), 1);
    EXPECT_FALSE(seen_.back().moreComing);

    NetService *s = services_[QStringLiteral("Capsule")];
    bool resolved = false, failed = false;
    QObject::connect(s, &NetService::didResolveAddress, [&] { resolved = true; });
    QObject::connect(s, &NetService::didNotResolve, [&] { failed = true; });
    s->resolveWithTimeout(5.0);
    // Waiting for either outcome ends the wait early on failure. The 6 s exceed the 5 s given to
    // the resolver, so its own timeout is reported first.
    ASSERT_TRUE(waitFor([&] { return resolved || failed; }, 6000));
    ASSERT_TRUE(resolved);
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
    // Published before the search starts, so that the browser meets the three services together as
    // one burst.
    for (const char *name : {"One", "Two", "Three"})
        ASSERT_TRUE(publisher_->publish(QString::fromLatin1(name), Type, 9, {"sys=waMa=0"}));
    browser_->searchForServices(Type, QString());
    ASSERT_TRUE(waitFor([&] { return services_.size() == 3; }, 5000));
    // Exactly three entries means no duplicate and no removal in between, and it makes the
    // indexing below valid.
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
    // Gives monitoring time to start before the record changes.
    waitFor([] { return false; }, 300);
    ASSERT_TRUE(publisher_->updateTXT(QStringLiteral("Changing"), Type,
                                      {"dk0=adVN=Old,adVF=0x81", "dk1=adVN=New,adVF=0x81"}));
    // An update may still carry the old record, so the wait goes on until the latest one has dk1.
    ASSERT_TRUE(waitFor([&] {
        return !updates.isEmpty() &&
               NetService::dictionaryFromTXTRecordData(updates.last()).contains(QStringLiteral("dk1"));
    }, 5000));
    // The service object must hold the new record too, beyond passing it along in the signal.
    EXPECT_EQ(NetService::dictionaryFromTXTRecordData(s->TXTRecordData()).value(QStringLiteral("dk1")),
              QByteArray("adVN=New,adVF=0x81"));
}

TEST(TXTRecord, DecodesKeysValuesAndOddEntries)
{
    const QByteArray data = NetService::dataFromTXTRecordStrings(
        {"sys=waMa=0,adVF=0x100", "flag", "", "=novalue", "dk0=adVN=A", "dk0=second", "empty="});
    const auto dict = NetService::dictionaryFromTXTRecordData(data);
    EXPECT_EQ(dict.value(QStringLiteral("sys")), QByteArray("waMa=0,adVF=0x100"));
    EXPECT_TRUE(dict.contains(QStringLiteral("flag")));
    EXPECT_EQ(dict.value(QStringLiteral("dk0")), QByteArray("adVN=A")); // first one counts
    EXPECT_TRUE(dict.contains(QStringLiteral("empty")));
    // Seven strings leave four keys: sys, flag, dk0 and empty. The empty string and the one
    // without a key are dropped, and the second dk0 is ignored.
    EXPECT_EQ(dict.size(), 4);
    // A length byte that runs past the end is cut, not read beyond.
    EXPECT_EQ(NetService::dictionaryFromTXTRecordData(QByteArray("\x09" "abc=d", 6)).value(QStringLiteral("abc")),
              QByteArray("d"));
}

} // namespace
