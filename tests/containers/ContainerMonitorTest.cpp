#include "containers/ContainerMonitor.h"
#include "containers/NetServiceTXTRecord.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "kit/DebugLog.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

TEST(ServerMatchesAfpServer, BonjourNameExactlyOrHostWithALocalEnding)
{
    const struct {
        const char *name;
        const char *address;
        const char *afp;
        bool matches;
    } cases[] = {
        {"Capsule", "capsule-host.local.", "Capsule", true},
        {"Capsule", "capsule-host.local.", "capsule", false}, // the Bonjour name counts only exactly
        {"Capsule", "capsule-host.local.", "capsule-host.local", true},
        {"Capsule", "capsule-host.local.", "capsule-host.local.", true},
        {"Capsule", "capsule-host.local.", "Capsule-Host.local", true},
        {"Capsule", "capsule-host.local", "CAPSULE-HOST.local.", true},
        {"Capsule", "capsule-host.local", "CAPSULE-HOST.LOCAL", true},
        {"Capsule", "capsule-host.local.", "capsule-host", false}, // neither ending
        {"Capsule", "capsule-host.local.", "capsule-host.example.org", false},
        {"Capsule", "capsule-host.local.", "other.local", false},
        {"Capsule", "capsule-host", "capsule-host.local", true}, // an address without the ending
        {"Capsule", "", ".local", false},                        // no host names no server
        {"Capsule", ".local.", ".local", false},
        {"Capsule", "capsule-host.local.", "", false},
        {"Cap.sule", "x.local.", "Cap.sule", true},
        {"Tom@Home", "x.local.", "Tom@Home", true},
    };
    for (const auto &c : cases) {
        const TimeMachineServerPtr server =
            TimeMachineServer::newWithName(QString::fromUtf8(c.name), QString::fromUtf8(c.address));
        EXPECT_EQ(serverMatchesAfpServer(*server, QString::fromUtf8(c.afp)), c.matches)
            << c.name << " / " << c.address << " against " << c.afp;
    }
}

QByteArray txt(const QList<QByteArray> &strings) { return NetService::dataFromTXTRecordStrings(strings); }

QStringList childNames(const TimeMachineServerPtr &server)
{
    QStringList names;
    for (const FileContainerPtr &c : server->childEnumerator())
        names.append(c->displayName());
    return names;
}

// The monitor driven through its delegate side, without a Bonjour daemon (the
// system bus points nowhere). Every case runs in a process of its own, with
// the shared monitor fresh.
class Monitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray::fromStdString(dir_ / "no-bus"));
        monitor_ = ContainerMonitor::sharedInstance();
        auto &center = NotificationCenter::defaultCenter();
        for (const QString &name : {ContainerMonitor::VolumesDidChange, ContainerMonitor::ServersDidChange})
            center.addObserver(name, nullptr, &context_, [this](const Notification &n) { ++posted_[n.name]; });
    }
    void TearDown() override
    {
        monitor_->stop();
        qDeleteAll(services_);
    }
    NetService *service(const char *name, const QList<QByteArray> &record = {})
    {
        auto *s = new NetService(QString::fromLatin1(name), QStringLiteral("_adisk._tcp."), QStringLiteral("local."));
        const QByteArray data = txt(record);
        setTrackedTXTRecordData(s, &data);
        services_.append(s);
        return s;
    }
    int posted(const QString &name) const { return posted_.value(name); }
    QStringList serverNames() const
    {
        QStringList names;
        for (const TimeMachineServerPtr &s : monitor_->Servers())
            names.append(s->TMS_name());
        return names;
    }
    static QString logText()
    {
        QFile f(DebugLog::getLogFile());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    test::TempDir dir_;
    ContainerMonitor *monitor_ = nullptr;
    QObject context_;
    QMap<QString, int> posted_;
    QList<NetService *> services_;
};

TEST_F(Monitor, StartPostsVolumesAtOnceAndServersOnlyWithTheFirstBatch)
{
    EXPECT_EQ(ContainerMonitor::new_(), monitor_);
    EXPECT_EQ(ContainerMonitor::init(), monitor_);
    monitor_->start();
    EXPECT_EQ(posted(ContainerMonitor::VolumesDidChange), 1);
    EXPECT_EQ(posted(ContainerMonitor::ServersDidChange), 0);
    EXPECT_TRUE(monitor_->Servers().isEmpty());
    for (const DiscVolumePtr &v : monitor_->Volumes())
        EXPECT_NE(v->rootPath(), QStringLiteral("/"));

    monitor_->addServers({service("Zeta", {"dk0=adVN=Z,adVF=0x81"}), service("Alpha", {"dk0=adVN=A,adVF=0x81"})});
    EXPECT_EQ(posted(ContainerMonitor::ServersDidChange), 1);
    EXPECT_EQ(serverNames(), (QStringList{"Alpha", "Zeta"})); // sorted once per batch

    // A second start empties the server list.
    monitor_->stop();
    monitor_->start();
    EXPECT_EQ(posted(ContainerMonitor::ServersDidChange), 2);
    EXPECT_EQ(posted(ContainerMonitor::VolumesDidChange), 2);
    EXPECT_TRUE(monitor_->Servers().isEmpty());
}

TEST_F(Monitor, OneServiceReportedTwiceIsOneServer)
{
    monitor_->start();
    int willChange = 0, changed = 0;
    QObject::connect(monitor_, &ContainerMonitor::serversWillChange, &context_, [&] { ++willChange; });
    QObject::connect(monitor_, &ContainerMonitor::serversChanged, &context_, [&] { ++changed; });
    // Within one batch and across batches: the second report brings its
    // record's volumes into the one server.
    monitor_->addServers({service("Capsule", {"dk0=adVN=Backups,adVF=0x81"}),
                          service("Capsule", {"dk0=adVN=Backups,adVF=0x81", "dk1=adVN=More,adVF=0x83"})});
    monitor_->addServers({service("Capsule", {"dk0=adVN=Backups,adVF=0x81"}), service("Other")});
    EXPECT_EQ(serverNames(), (QStringList{"Capsule", "Other"}));
    EXPECT_EQ(childNames(monitor_->Servers().at(0)), QStringList{"Backups"});
    EXPECT_EQ(willChange, 2);
    EXPECT_EQ(changed, 2);
}

TEST_F(Monitor, ABatchMakesTheAdvertisedBackupVolumes)
{
    monitor_->start();
    monitor_->addServers({service("Capsule", {"sys=waMa=0,adVF=0x100", "dk0=adVN=Backups,adVF=0x81",
                                              "dk1=adVN=Media,adVF=0x82", "dk2=adVN=Work\\, Home,adVF=0x83",
                                              "dk3=adVN=Odd,adVF=zz"})});
    ASSERT_EQ(monitor_->Servers().size(), 1);
    const TimeMachineServerPtr server = monitor_->Servers().at(0);
    EXPECT_EQ(childNames(server), (QStringList{"Backups", "Work, Home"}));
    for (const FileContainerPtr &c : server->childEnumerator()) {
        auto v = std::dynamic_pointer_cast<TimeMachineVolume>(c);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->TMS_parent(), server);
    }
}

TEST_F(Monitor, VolumeNamesThatCanNeverBeMountedAreLeftOutAndLoggedOnce)
{
    monitor_->start();
    const QList<QByteArray> record{"dk0=adVN=,adVF=0x81",      "dk1=adVN=.,adVF=0x81", "dk2=adVN=..,adVF=0x81",
                                   "dk3=adVN=a/b,adVF=0x81",   "dk4=adVN=/,adVF=0x81", "dk5=adVN=Backups,adVF=0x81",
                                   "dk6=adVN=...,adVF=0x81"};
    NetService *capsule = service("Capsule", record);
    monitor_->addServers({capsule});
    ASSERT_EQ(monitor_->Servers().size(), 1);
    EXPECT_EQ(childNames(monitor_->Servers().at(0)), (QStringList{"...", "Backups"}));
    // The same record again, as a TXT change: nothing new, nothing logged again.
    const QByteArray data = txt(record + QList<QByteArray>{"dk7=adVN=More,adVF=0x81"});
    setTrackedTXTRecordData(capsule, &data);
    monitor_->updateServer(capsule);
    EXPECT_EQ(childNames(monitor_->Servers().at(0)), (QStringList{"...", "Backups", "More"}));
    const QString log = logText();
    for (const char *name : {"", ".", "..", "a/b", "/"}) {
        const QString line = QStringLiteral("server: Capsule, volume name \"%1\" cannot be mounted: left out")
                                 .arg(QString::fromUtf8(name));
        EXPECT_EQ(log.count(line), 1) << name;
    }
}

TEST_F(Monitor, TXTChangesMergeIntoTheirServerAndPostOnlyWhenVolumesChange)
{
    monitor_->start();
    NetService *capsule = service("Capsule", {"dk0=adVN=Backups,adVF=0x81"});
    NetService *other = service("Other", {"dk0=adVN=Keep,adVF=0x81"});
    monitor_->addServers({capsule, other});
    const int before = posted(ContainerMonitor::ServersDidChange);

    const struct {
        QList<QByteArray> record;
        QStringList children;
        bool posts;
    } steps[] = {
        {{"dk0=adVN=Backups,adVF=0x81", "dk1=adVN=Second,adVF=0x81"}, {"Backups", "Second"}, true},
        {{"dk1=adVN=Second,adVF=0x81", "dk0=adVN=Backups,adVF=0x81"}, {"Backups", "Second"}, false},
        {{"dk1=adVN=Second,adVF=0x81", "sys=adVF=0x100"}, {"Second"}, true},
        {{"dk1=adVN=Second,adVF=0x80"}, {}, true},
    };
    int expected = before;
    for (const auto &step : steps) {
        const QByteArray data = txt(step.record);
        setTrackedTXTRecordData(capsule, &data);
        monitor_->updateServer(capsule);
        expected += step.posts;
        EXPECT_EQ(childNames(monitor_->Servers().at(0)), step.children) << step.record.join(' ').constData();
        EXPECT_EQ(posted(ContainerMonitor::ServersDidChange), expected) << step.record.join(' ').constData();
    }
    EXPECT_EQ(childNames(monitor_->Servers().at(1)), QStringList{"Keep"}); // the other record is its own
}

TEST_F(Monitor, ATXTChangeForAnUnknownServerOnlyLogs)
{
    monitor_->start();
    monitor_->addServers({service("Capsule", {"dk0=adVN=Backups,adVF=0x81"})});
    const int before = posted(ContainerMonitor::ServersDidChange);
    monitor_->updateServer(service("Stranger", {"dk0=adVN=New,adVF=0x81"}));
    EXPECT_EQ(posted(ContainerMonitor::ServersDidChange), before);
    EXPECT_EQ(serverNames(), QStringList{"Capsule"});
    EXPECT_EQ(childNames(monitor_->Servers().at(0)), QStringList{"Backups"});
    EXPECT_TRUE(logText().contains(QStringLiteral("updateServer - server doesn't exist!")));
}

TEST_F(Monitor, AVanishedServiceWithoutHostNameRemovesTheLastServerOfItsName)
{
    monitor_->start();
    // Two servers of one name on different hosts (the address is set here, as
    // these services never resolve).
    monitor_->addServers({service("Capsule", {"dk0=adVN=First,adVF=0x81"})});
    monitor_->Servers().at(0)->setTMS_address(QStringLiteral("first.local."));
    monitor_->addServers({service("Capsule", {"dk0=adVN=Second,adVF=0x81"}), service("Other")});
    monitor_->Servers().at(1)->setTMS_address(QStringLiteral("second.local."));
    ASSERT_EQ(serverNames(), (QStringList{"Capsule", "Capsule", "Other"}));
    const int before = posted(ContainerMonitor::ServersDidChange);

    monitor_->removeServer(service("Nobody"));
    EXPECT_EQ(monitor_->Servers().size(), 3);
    EXPECT_EQ(posted(ContainerMonitor::ServersDidChange), before);

    monitor_->removeServer(service("Capsule"));
    ASSERT_EQ(serverNames(), (QStringList{"Capsule", "Other"}));
    EXPECT_EQ(monitor_->Servers().at(0)->TMS_address(), QStringLiteral("first.local."));
    EXPECT_EQ(posted(ContainerMonitor::ServersDidChange), before + 1);
}

TEST_F(Monitor, AServiceWithdrawnWhileBeingResolvedNeverBecomesAServer)
{
    monitor_->start();
    NetResolver *resolver = monitor_->resolver();
    NetService *a = service("Capsule", {"dk0=adVN=Backups,adVF=0x81"});
    resolver->netServiceBrowserDidFindService(a, false);
    resolver->netServiceBrowserDidRemoveService(a, false);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    resolver->netServiceDidResolveAddress(a); // a late answer
    EXPECT_TRUE(monitor_->Servers().isEmpty());
    EXPECT_EQ(posted(ContainerMonitor::ServersDidChange), 0);
}

} // namespace
