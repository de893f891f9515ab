// The container monitor against a real avahi-daemon and real mounts. The
// program runs in a mount namespace of its own, so that the mounts of test
// programs running beside it neither reach its lists nor see its mounts.
#include "containers/ContainerMonitor.h"
#include "containers/SandboxBookmarks.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "kit/MacOSVersion.h"
#include "platform/volumes/MountTable.h"
#include "platform/volumes/MountWatcher.h"

#include "AvahiNamespace.h"
#include "FixtureNetFS.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

using namespace plenar;
using plenar::test::Mount;
using plenar::test::waitFor;

namespace {

const QString Type = QStringLiteral("_adisk._tcp");

QStringList rootPaths(const DiscVolumeList &list)
{
    QStringList paths;
    for (const DiscVolumePtr &v : list)
        paths.append(v->rootPath());
    return paths;
}

class MonitorRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test::SuiteDaemon::start(test::rootInOwnMountNamespace);
    }
    static void TearDownTestSuite() { test::SuiteDaemon::stop(); }

    void SetUp() override
    {
        PLENAR_REQUIRE_AVAHI_DAEMON();
        roots_ = QString::fromStdString(dir_ / "roots");
        QDir().mkpath(roots_);
        rootsEnv_ = std::make_unique<test::ScopedEnv>("PLENAR_VOLUME_ROOTS", roots_.toUtf8());
        // No keychain here: its lookups fail at once and mounts go as guest.
        const QByteArray noBus = QByteArray("unix:path=") + QByteArray::fromStdString(dir_ / "none");
        busEnv_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", noBus);
        QDir().mkpath(QString::fromStdString(dir_ / "share"));
        QDir().mkpath(QString::fromStdString(dir_ / "archive"));
        test::writeFile(dir_ / "share/backup.txt", "data");
        netfs_ = std::make_shared<test::FixtureNetFS>();
        netfs_->servers[QStringLiteral("Capsule")] = {true, {}, {}, {{QStringLiteral("Backups"), dir_ / "share"}}};
        setNetFSBackend(netfs_);
        publisher_ = std::make_unique<test::ServicePublisher>();

        monitor_ = ContainerMonitor::sharedInstance();
        auto &center = NotificationCenter::defaultCenter();
        for (const QString &name : {ContainerMonitor::VolumesDidChange, ContainerMonitor::ServersDidChange,
                                    ContainerMonitor::ServerVolumeDidChange})
            center.addObserver(name, nullptr, &context_, [this](const Notification &n) {
                ++posted_[n.name];
                if (n.name == ContainerMonitor::ServerVolumeDidChange)
                    changedServerVolumes_.append(n.object);
            });
    }
    void TearDown() override
    {
        if (!test::SuiteDaemon::get())
            return;
        monitor_->stop();
        // Whatever the monitor's servers still have mounted goes first.
        for (const TimeMachineServerPtr &server : monitor_->Servers())
            server->goneAway();
        mounts_.clear();
        for (const QString &path : std::as_const(standIns_))
            volumes::clearMountStandIn(path);
        setNetFSBackend(nullptr);
        netfs_.reset();
        publisher_.reset();
    }

    // A read-only bind mount of the archive folder under the volume root that
    // the mount table shows as the SMB share source ("//server/share").
    std::string afpMount(const QString &name, const QString &source)
    {
        const QString at = roots_ + QLatin1Char('/') + name;
        volumes::setMountStandIn(at, QStringLiteral("cifs"), source);
        standIns_.append(at);
        auto m = Mount::bindReadOnly(dir_ / "archive", at.toStdString());
        EXPECT_TRUE(m) << at.toStdString();
        mounts_[name] = std::move(m);
        return at.toStdString();
    }
    DiscVolumePtr volumeAt(const QString &path) const
    {
        for (const DiscVolumePtr &v : monitor_->Volumes())
            if (v->rootPath() == path)
                return v;
        return nullptr;
    }
    DiscVolumePtr waitForVolume(const QString &path) const
    {
        waitFor([&] { return volumeAt(path) != nullptr; }, 5000);
        return volumeAt(path);
    }
    TimeMachineServerPtr server(const QString &name) const
    {
        for (const TimeMachineServerPtr &s : monitor_->Servers())
            if (s->TMS_name() == name)
                return s;
        return nullptr;
    }
    QStringList serverNames() const
    {
        QStringList names;
        for (const TimeMachineServerPtr &s : monitor_->Servers())
            names.append(s->TMS_name());
        return names;
    }
    static QStringList childNames(const TimeMachineServerPtr &server)
    {
        QStringList names;
        if (server)
            for (const FileContainerPtr &c : server->childEnumerator())
                names.append(c->displayName());
        return names;
    }
    static std::shared_ptr<TimeMachineVolume> child(const TimeMachineServerPtr &server, const QString &name)
    {
        if (server)
            for (const FileContainerPtr &c : server->childEnumerator())
                if (c->displayName() == name)
                    return std::dynamic_pointer_cast<TimeMachineVolume>(c);
        return nullptr;
    }
    // Once the mount table is quiet the list is what a fresh scan finds.
    void expectVolumesAsScanned(const char *when) const
    {
        waitFor([&] { return rootPaths(monitor_->Volumes()) == rootPaths(DiscVolume::scanVolumes()); }, 5000);
        EXPECT_EQ(rootPaths(monitor_->Volumes()), rootPaths(DiscVolume::scanVolumes())) << when;
    }
    int posted(const QString &name) const { return posted_.value(name); }
    static void settle(int ms = 400)
    {
        waitFor([] { return false; }, ms);
    }

    test::TempDir dir_;
    QString roots_;
    std::unique_ptr<test::ScopedEnv> rootsEnv_, busEnv_;
    std::shared_ptr<test::FixtureNetFS> netfs_;
    std::unique_ptr<test::ServicePublisher> publisher_;
    std::map<QString, std::unique_ptr<Mount>> mounts_;
    QStringList standIns_;
    ContainerMonitor *monitor_ = nullptr;
    QObject context_;
    QMap<QString, int> posted_;
    QList<QObject *> changedServerVolumes_;
};


TEST_F(MonitorRun, ListsFollowMountsUnmountsAndServiceChanges)
{
    const QString vd = ContainerMonitor::VolumesDidChange, sd = ContainerMonitor::ServersDidChange;

    // Three servers before the start: one burst. One AFP mount of a server
    // volume is there before its server is found.
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Capsule"), Type, 9,
                                    {"sys=waMa=0,adVF=0x100", "dk0=adVN=Backups,adVF=0x81"}));
    const QList<QByteArray> annexRecord{"dk0=adVN=Archive,adVF=0x83", "dk1=adVN=Media,adVF=0x82"};
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Annex"), Type, 9,
                                    annexRecord + QList<QByteArray>{"dk2=adVN=Retired,adVF=0x81"}));
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Spare"), Type, 9, {"dk0=adVN=Spare,adVF=0x81"}));
    const QString archiveA = QString::fromStdString(afpMount(QStringLiteral("ArchiveA"), "//Annex/Archive"));
    const QString retiredPath = QString::fromStdString(afpMount(QStringLiteral("Retired"), "//Annex/Retired"));

    monitor_->start();
    EXPECT_EQ(posted(vd), 1);
    EXPECT_EQ(posted(sd), 0);
    const DiscVolumePtr dvA = volumeAt(archiveA);
    ASSERT_TRUE(dvA);
    EXPECT_TRUE(dvA->isAFPMount());
    EXPECT_FALSE(dvA->afpServerVolume());

    // The burst, each service seen over IPv4 and IPv6: one server each, sorted.
    ASSERT_TRUE(waitFor([&] { return monitor_->Servers().size() == 3; }, 10000))
        << serverNames().join(' ').toStdString();
    settle(600);
    EXPECT_EQ(serverNames(), (QStringList{"Annex", "Capsule", "Spare"}));
    EXPECT_EQ(posted(sd), 1);
    const TimeMachineServerPtr annex = server(QStringLiteral("Annex"));
    ASSERT_TRUE(annex);
    EXPECT_TRUE(annex->TMS_address().endsWith(QStringLiteral(".local"))) << annex->TMS_address().toStdString();
    EXPECT_EQ(childNames(annex), (QStringList{"Archive", "Retired"}));
    EXPECT_EQ(childNames(server(QStringLiteral("Capsule"))), QStringList{"Backups"});
    const auto archive = child(annex, QStringLiteral("Archive"));
    const auto retired = child(annex, QStringLiteral("Retired"));
    ASSERT_TRUE(archive && retired);
    // The new server found the mounts that were waiting for it.
    EXPECT_EQ(dvA->afpServerVolume(), archive);
    EXPECT_EQ(archive->afpMountedVolume(), dvA);
    const DiscVolumePtr dvRetired = volumeAt(retiredPath);
    ASSERT_TRUE(dvRetired);
    EXPECT_EQ(dvRetired->afpServerVolume(), retired);
    EXPECT_EQ(retired->afpMountedVolume(), dvRetired);

    // TXT changes add and remove backup volumes.
    ASSERT_TRUE(publisher_->updateTXT(QStringLiteral("Capsule"), Type,
                                      {"dk0=adVN=Backups,adVF=0x81", "dk1=adVN=Second,adVF=0x81"}));
    EXPECT_TRUE(waitFor([&] { return childNames(server(QStringLiteral("Capsule"))).size() == 2; }, 5000));
    EXPECT_EQ(childNames(server(QStringLiteral("Capsule"))), (QStringList{"Backups", "Second"}));
    ASSERT_TRUE(publisher_->updateTXT(QStringLiteral("Capsule"), Type, {"dk0=adVN=Backups,adVF=0x81"}));
    EXPECT_TRUE(waitFor([&] { return childNames(server(QStringLiteral("Capsule"))).size() == 1; }, 5000));
    EXPECT_EQ(childNames(server(QStringLiteral("Capsule"))), QStringList{"Backups"});
    settle();
    EXPECT_EQ(posted(sd), 3);
    EXPECT_EQ(monitor_->Servers().size(), 3);

    // A plain volume comes and goes.
    int volumesPosts = posted(vd);
    {
        auto scratch = Mount::tmpfs(4, (dir_ / "roots/Scratch"));
        ASSERT_TRUE(scratch);
        const DiscVolumePtr dv = waitForVolume(roots_ + QStringLiteral("/Scratch"));
        ASSERT_TRUE(dv);
        EXPECT_TRUE(dv->isBrowsable());
        EXPECT_FALSE(dv->isAFPMount());
        EXPECT_EQ(posted(vd), ++volumesPosts);
        expectVolumesAsScanned("tmpfs mounted");
    }
    EXPECT_TRUE(waitFor([&] { return !volumeAt(roots_ + QStringLiteral("/Scratch")); }, 5000));
    EXPECT_EQ(posted(vd), ++volumesPosts);
    expectVolumesAsScanned("tmpfs unmounted");

    // A server volume mounted by the application: listed and linked both ways
    // before the mount returns; the mount table's own notice adds nothing.
    const auto backups = child(server(QStringLiteral("Capsule")), QStringLiteral("Backups"));
    ASSERT_TRUE(backups);
    ASSERT_FALSE(backups->mount(false)) << "fixture mount";
    ASSERT_EQ(backups->mountKind(), MountKindInternal);
    const QString backupsPath = backups->mountPath();
    const DiscVolumePtr dvBackups = volumeAt(backupsPath);
    ASSERT_TRUE(dvBackups);
    EXPECT_EQ(posted(vd), ++volumesPosts);
    EXPECT_TRUE(dvBackups->isAFPMount());
    EXPECT_FALSE(dvBackups->isBrowsable());
    EXPECT_EQ(dvBackups->afpServerVolume(), backups);
    EXPECT_EQ(backups->afpMountedVolume(), dvBackups);
    EXPECT_EQ(backups->associatedDiscVolume(), dvBackups);
    settle();
    NotificationCenter::workspaceCenter().post(volumes::MountWatcher::DidMountNotification, nullptr,
                                               {{volumes::MountWatcher::DevicePathKey, backupsPath}});
    EXPECT_EQ(posted(vd), volumesPosts);
    EXPECT_EQ(volumeAt(backupsPath), dvBackups);
    expectVolumesAsScanned("server volume mounted");

    // Two more mounts of the archive, one naming the server by its host name
    // in other letters: both point to the server volume, which keeps using
    // the first; losing that one makes it use the next.
    const QString archiveB = QString::fromStdString(afpMount(QStringLiteral("ArchiveB"), "//Annex/Archive"));
    const QString host = annex->TMS_address().chopped(int(strlen(".local")));
    const QString archiveC =
        QString::fromStdString(afpMount(QStringLiteral("ArchiveC"), "//" + host.toUpper() + ".local/Archive"));
    const DiscVolumePtr dvB = waitForVolume(archiveB), dvC = waitForVolume(archiveC);
    ASSERT_TRUE(dvB && dvC);
    EXPECT_EQ(dvB->afpServerVolume(), archive);
    EXPECT_EQ(dvC->afpServerVolume(), archive);
    EXPECT_EQ(archive->afpMountedVolume(), dvA);
    EXPECT_TRUE(changedServerVolumes_.isEmpty());

    mounts_.erase(QStringLiteral("ArchiveA"));
    EXPECT_TRUE(waitFor([&] { return !volumeAt(archiveA); }, 5000));
    EXPECT_FALSE(dvA->afpServerVolume());
    EXPECT_EQ(archive->afpMountedVolume(), dvB);
    EXPECT_EQ(changedServerVolumes_, QList<QObject *>{archive.get()});
    expectVolumesAsScanned("first archive mount gone");

    // A volume no longer advertised lets go of its mount, and the mount of it;
    // that mount going later changes no server volume.
    int serverPosts = posted(sd);
    ASSERT_TRUE(publisher_->updateTXT(QStringLiteral("Annex"), Type, annexRecord));
    EXPECT_TRUE(waitFor([&] { return childNames(annex) == QStringList{"Archive"}; }, 5000));
    EXPECT_EQ(posted(sd), ++serverPosts);
    EXPECT_FALSE(dvRetired->afpServerVolume());
    EXPECT_FALSE(retired->afpMountedVolume());
    mounts_.erase(QStringLiteral("Retired"));
    EXPECT_TRUE(waitFor([&] { return !volumeAt(retiredPath); }, 5000));
    EXPECT_EQ(changedServerVolumes_, QList<QObject *>{archive.get()});
    EXPECT_EQ(archive->afpMountedVolume(), dvB);

    // A server withdrawn: its mounts are unlinked.
    serverPosts = posted(sd);
    publisher_->withdraw(QStringLiteral("Annex"));
    EXPECT_TRUE(waitFor([&] { return !server(QStringLiteral("Annex")); }, 5000));
    EXPECT_EQ(serverNames(), (QStringList{"Capsule", "Spare"}));
    EXPECT_EQ(posted(sd), serverPosts + 1);
    EXPECT_FALSE(dvB->afpServerVolume());
    EXPECT_FALSE(dvC->afpServerVolume());
    EXPECT_FALSE(archive->afpMountedVolume());

    // Withdrawn, the server gives up the mount it made; published again, it
    // shows its new record only, never the one last seen for the old service.
    publisher_->withdraw(QStringLiteral("Capsule"));
    EXPECT_TRUE(waitFor([&] { return !server(QStringLiteral("Capsule")); }, 5000));
    EXPECT_TRUE(waitFor([&] { return !volumeAt(backupsPath); }, 5000));
    EXPECT_FALSE(QFileInfo::exists(backupsPath));
    EXPECT_EQ(backups->mountKind(), MountKindNone);
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Capsule"), Type, 9, {"dk0=adVN=Fresh,adVF=0x81"}));
    EXPECT_TRUE(waitFor([&] { return server(QStringLiteral("Capsule")) != nullptr; }, 10000));
    EXPECT_EQ(childNames(server(QStringLiteral("Capsule"))), QStringList{"Fresh"});
    EXPECT_EQ(serverNames(), (QStringList{"Capsule", "Spare"}));
    expectVolumesAsScanned("at the end");
}

TEST_F(MonitorRun, AMountMakesPendingBookmarksActive)
{
    qputenv("APP_SANDBOX_CONTAINER_ID", "org.plenar.Plenar");
    MacOSVersion::redetectSandbox();
    SandboxBookmarks::initialize();
    ASSERT_TRUE(SandboxBookmarks::isEnabled());

    // A location granted on a volume that is not mounted at launch.
    QDir().mkpath(QString::fromStdString(dir_ / "granted"));
    const QString granted = roots_ + QStringLiteral("/Granted");
    auto mount = Mount::bindReadOnly(dir_ / "granted", granted.toStdString());
    ASSERT_TRUE(mount);
    SandboxBookmarks::addToCache(QUrl::fromLocalFile(granted));
    SandboxBookmarks::saveBookmarks();
    mount.reset();
    SandboxBookmarks::initialize();
    SandboxBookmarks::loadBookmarks();
    ASSERT_EQ(SandboxBookmarks::pendingStore().keys(), QStringList{granted});

    monitor_->start();
    mount = Mount::bindReadOnly(dir_ / "granted", granted.toStdString());
    ASSERT_TRUE(mount);
    ASSERT_TRUE(waitForVolume(granted));
    EXPECT_EQ(SandboxBookmarks::urlCache().keys(), QStringList{granted});
    EXPECT_TRUE(SandboxBookmarks::pendingStore().isEmpty());
}

} // namespace
