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
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

using namespace plenar;
using plenar::test::Mount;
using plenar::test::waitFor;

namespace {

// The DNS-SD service type under which Time Machine servers advertise. The TXT record has a dkN
// entry for each disc, with the volume name after adVN.
const QString Type = QStringLiteral("_adisk._tcp");

// Each volume by its place and the mount it was made from.
QStringList mounts(const DiscVolumeList &list)
{
    QStringList paths;
    for (const DiscVolumePtr &v : list) {
        const volumes::MountEntry &m = v->volumeInfo().mount;
        paths.append(QStringLiteral("%1 (%2 %3:%4 %5 %6)")
                         .arg(v->rootPath())
                         .arg(m.mountId)
                         .arg(m.devMajor)
                         .arg(m.devMinor)
                         .arg(m.root, m.mountOptions));
    }
    return paths;
}

// A mount whose server never answers, shown as an automount trigger: a FUSE
// mount whose requests nobody reads. Looking into it blocks until the
// watchdog cuts the connection, which it does after three seconds.
class HungTrigger {
public:
    bool make(const std::string &where)
    {
        where_ = where;
        QDir().mkpath(QString::fromStdString(where));
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0)
            return false;
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("plenar-trigger", where.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return false;
        volumes::setMountStandIn(QString::fromStdString(where), QStringLiteral("autofs"), QString());
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!stop_.wait_for(lock, std::chrono::seconds(3), [this] { return stopping_; })) {
                cut_ = true;
                ::close(std::exchange(fd_, -1));
            }
        });
        return true;
    }
    // Whether something looked into the mount and had to be cut loose.
    bool wasCut()
    {
        std::lock_guard lock(mutex_);
        return cut_;
    }
    ~HungTrigger()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        if (watchdog_.joinable())
            watchdog_.join();
        if (fd_ >= 0)
            ::close(fd_);
        if (!where_.empty()) {
            ::umount2(where_.c_str(), MNT_DETACH);
            volumes::clearMountStandIn(QString::fromStdString(where_));
        }
    }

private:
    std::string where_;
    int fd_ = -1;
    std::thread watchdog_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    bool cut_ = false;
};

// The bytes of a name in a DNS message: each label with its length, then 0.
int encodedNameSize(const QString &name)
{
    int size = 1;
    for (const QString &label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts))
        size += 1 + int(label.toUtf8().size());
    return size;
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
        // Set before the monitor starts and held by the fixture, so the first scan and the later
        // ones use the same root.
        rootsEnv_ = std::make_unique<test::ScopedEnv>("PLENAR_VOLUME_ROOTS", roots_.toUtf8());
        // No keychain here: its lookups fail at once and mounts go as guest.
        const QByteArray noBus = QByteArray("unix:path=") + QByteArray::fromStdString(dir_ / "none");
        busEnv_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", noBus);
        QDir().mkpath(QString::fromStdString(dir_ / "share"));
        QDir().mkpath(QString::fromStdString(dir_ / "archive"));
        test::writeFile(dir_ / "share/backup.txt", "data");
        netfs_ = std::make_shared<test::FixtureNetFS>();
        // The names have to match what the test publishes, "Capsule" with "Backups", because the
        // volume found in the TXT record is mounted through this backend.
        netfs_->servers[QStringLiteral("Capsule")] = {true, {}, {}, {{QStringLiteral("Backups"), dir_ / "share"}}};
        setNetFSBackend(netfs_);
        publisher_ = std::make_unique<test::ServicePublisher>();

        monitor_ = ContainerMonitor::sharedInstance();
        auto &center = NotificationCenter::defaultCenter();
        for (const QString &name : {ContainerMonitor::VolumesDidChange, ContainerMonitor::ServersDidChange,
                                    ContainerMonitor::ServerVolumeDidChange})
            center.addObserver(name, nullptr, &context_, [this](const Notification &n) {
                // The counts are never reset within a test, so the tests compare running totals or
                // take the current value first.
                ++posted_[n.name];
                if (n.name == ContainerMonitor::ServerVolumeDidChange)
                    changedServerVolumes_.append(n.object);
            });
    }
    void TearDown() override
    {
        // gtest calls TearDown even when SetUp has skipped the test. Without a daemon monitor_ is
        // still null and there is nothing to take down.
        if (!test::SuiteDaemon::get())
            return;
        // Stopped before the unmounting below, and the servers give up their mounts while the
        // backend that made them is still installed.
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
        waitFor([&] { return mounts(monitor_->Volumes()) == mounts(DiscVolume::scanVolumes()); }, 5000);
        EXPECT_EQ(mounts(monitor_->Volumes()), mounts(DiscVolume::scanVolumes())) << when;
    }
    std::shared_ptr<TimeMachineVolume> waitForServerVolume(const QString &server, const QString &volume) const
    {
        waitFor([&] { return child(this->server(server), volume) != nullptr; }, 10000);
        return child(this->server(server), volume);
    }
    static bool isMountPoint(const QString &path)
    {
        return volumes::findMount(volumes::readMountTable(), path).has_value();
    }
    int posted(const QString &name) const { return posted_.value(name); }
    static void settle(int ms = 400)
    {
        waitFor([] { return false; }, ms);
    }

    // Declared first and so destroyed last, after the mounts and the environment settings that
    // refer to folders in it.
    test::TempDir dir_;
    QString roots_;
    std::unique_ptr<test::ScopedEnv> rootsEnv_, busEnv_;
    std::shared_ptr<test::FixtureNetFS> netfs_;
    std::unique_ptr<test::ServicePublisher> publisher_;
    std::map<QString, std::unique_ptr<Mount>> mounts_;
    QStringList standIns_;
    // The shared instance, not owned here; null until SetUp has got past the check for the daemon.
    ContainerMonitor *monitor_ = nullptr;
    QObject context_;
    QMap<QString, int> posted_;
    // Compared by address only; the pointers do not keep the volumes alive.
    QList<QObject *> changedServerVolumes_;
};


// One long run in which each step builds on the servers, mounts and counts left by the one before,
// so steps cannot be moved or dropped without adjusting the numbers that follow.
TEST_F(MonitorRun, ListsFollowMountsUnmountsAndServiceChanges)
{
    const QString vd = ContainerMonitor::VolumesDidChange, sd = ContainerMonitor::ServersDidChange;

    // Three servers before the start: one burst. One AFP mount of a server
    // volume is there before its server is found.
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Capsule"), Type, 9,
                                    {"sys=waMa=0,adVF=0x100", "dk0=adVN=Backups,adVF=0x81"}));
    // Kept apart from "Retired" so that publishing this record alone later withdraws that volume.
    // "Media" is advertised too but is not among the children expected below.
    const QList<QByteArray> annexRecord{"dk0=adVN=Archive,adVF=0x83", "dk1=adVN=Media,adVF=0x82"};
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Annex"), Type, 9,
                                    annexRecord + QList<QByteArray>{"dk2=adVN=Retired,adVF=0x81"}));
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Spare"), Type, 9, {"dk0=adVN=Spare,adVF=0x81"}));
    const QString archiveA = QString::fromStdString(afpMount(QStringLiteral("ArchiveA"), "//Annex/Archive"));
    const QString retiredPath = QString::fromStdString(afpMount(QStringLiteral("Retired"), "//Annex/Retired"));

    monitor_->start();
    // Checked without waiting: the first scan is done and posted once before start() returns,
    // while servers are only found later.
    EXPECT_EQ(posted(vd), 1);
    EXPECT_EQ(posted(sd), 0);
    const DiscVolumePtr dvA = volumeAt(archiveA);
    ASSERT_TRUE(dvA);
    EXPECT_TRUE(dvA->isAFPMount());
    // The mount is recognised by its type, but there is no server yet to link it to.
    EXPECT_FALSE(dvA->afpServerVolume());

    // The burst, each service seen over IPv4 and IPv6: one server each, sorted.
    ASSERT_TRUE(waitFor([&] { return monitor_->Servers().size() == 3; }, 10000))
        << serverNames().join(' ').toStdString();
    // The third server may have only just arrived; waiting on lets a duplicate from the other
    // address family or a second post show itself.
    settle(600);
    EXPECT_EQ(serverNames(), (QStringList{"Annex", "Capsule", "Spare"}));
    // Three servers found together make one post, not three.
    EXPECT_EQ(posted(sd), 1);
    const TimeMachineServerPtr annex = server(QStringLiteral("Annex"));
    ASSERT_TRUE(annex);
    // The address is a host name; it is used further down to name the same server in another way.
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
    // One post for the burst, one for "Second" being added and one for it being removed.
    EXPECT_EQ(posted(sd), 3);
    EXPECT_EQ(monitor_->Servers().size(), 3);

    // A plain volume comes and goes.
    int volumesPosts = posted(vd);
    {
        // Lives only to the end of this block; leaving it unmounts the volume, which the checks
        // after the block wait for.
        auto scratch = Mount::tmpfs(4, (dir_ / "roots/Scratch"));
        ASSERT_TRUE(scratch);
        const DiscVolumePtr dv = waitForVolume(roots_ + QStringLiteral("/Scratch"));
        ASSERT_TRUE(dv);
        EXPECT_TRUE(dv->isBrowsable());
        EXPECT_FALSE(dv->isAFPMount());
        // Raises the expected count in place, so exactly one post is allowed for the mount and one
        // more for the unmount.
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
    // A false result means that no error came back; everything after this relies on the mount
    // being there.
    ASSERT_FALSE(backups->mount(false)) << "fixture mount";
    ASSERT_EQ(backups->mountKind(), MountKindInternal);
    const QString backupsPath = backups->mountPath();
    // Looked up without waiting, since the volume has to be in the list by the time mount()
    // returns.
    const DiscVolumePtr dvBackups = volumeAt(backupsPath);
    ASSERT_TRUE(dvBackups);
    EXPECT_EQ(posted(vd), ++volumesPosts);
    EXPECT_TRUE(dvBackups->isAFPMount());
    // Mounted by the application for its own use, so it is listed but not browsable, unlike the
    // tmpfs above.
    EXPECT_FALSE(dvBackups->isBrowsable());
    EXPECT_EQ(dvBackups->afpServerVolume(), backups);
    EXPECT_EQ(backups->afpMountedVolume(), dvBackups);
    EXPECT_EQ(backups->associatedDiscVolume(), dvBackups);
    settle();
    // Sends a second notice for a path already listed. It must add no entry, make no post and
    // leave the same volume object in place.
    NotificationCenter::workspaceCenter().post(volumes::MountWatcher::DidMountNotification, nullptr,
                                               {{volumes::MountWatcher::DevicePathKey, backupsPath}});
    EXPECT_EQ(posted(vd), volumesPosts);
    EXPECT_EQ(volumeAt(backupsPath), dvBackups);
    expectVolumesAsScanned("server volume mounted");

    // Two more mounts of the archive, one naming the server by its host name
    // in other letters: both point to the server volume, which keeps using
    // the first; losing that one makes it use the next.
    const QString archiveB = QString::fromStdString(afpMount(QStringLiteral("ArchiveB"), "//Annex/Archive"));
    // Cuts the six characters of ".local", so "box.local" becomes "box" and the source below
    // "//BOX.local/Archive".
    const QString host = annex->TMS_address().chopped(int(strlen(".local")));
    const QString archiveC =
        QString::fromStdString(afpMount(QStringLiteral("ArchiveC"), "//" + host.toUpper() + ".local/Archive"));
    // Waiting for B and then for C lets both be linked before the checks, which do not wait
    // themselves.
    const DiscVolumePtr dvB = waitForVolume(archiveB), dvC = waitForVolume(archiveC);
    ASSERT_TRUE(dvB && dvC);
    EXPECT_EQ(dvB->afpServerVolume(), archive);
    EXPECT_EQ(dvC->afpServerVolume(), archive);
    EXPECT_EQ(archive->afpMountedVolume(), dvA);
    // The archive still uses its first mount, so further mounts of it are no change to the server
    // volume.
    EXPECT_TRUE(changedServerVolumes_.isEmpty());

    mounts_.erase(QStringLiteral("ArchiveA"));
    EXPECT_TRUE(waitFor([&] { return !volumeAt(archiveA); }, 5000));
    // The test holds its own reference, so the volume can still be asked after it has left the
    // list.
    EXPECT_FALSE(dvA->afpServerVolume());
    // Of the two that are left the earlier mount takes over: B, not C.
    EXPECT_EQ(archive->afpMountedVolume(), dvB);
    // Exactly one post, sent for the archive, whose mount in use has changed.
    EXPECT_EQ(changedServerVolumes_, QList<QObject *>{archive.get()});
    expectVolumesAsScanned("first archive mount gone");

    // A volume no longer advertised lets go of its mount, and the mount of it;
    // that mount going later changes no server volume.
    int serverPosts = posted(sd);
    ASSERT_TRUE(publisher_->updateTXT(QStringLiteral("Annex"), Type, annexRecord));
    EXPECT_TRUE(waitFor([&] { return childNames(annex) == QStringList{"Archive"}; }, 5000));
    EXPECT_EQ(posted(sd), ++serverPosts);
    // The mount itself is still there at this point; only the links between it and the withdrawn
    // volume are cut, on both sides.
    EXPECT_FALSE(dvRetired->afpServerVolume());
    EXPECT_FALSE(retired->afpMountedVolume());
    mounts_.erase(QStringLiteral("Retired"));
    EXPECT_TRUE(waitFor([&] { return !volumeAt(retiredPath); }, 5000));
    // Still the single entry from the loss of ArchiveA, so the unmount of an unlinked volume has
    // posted nothing.
    EXPECT_EQ(changedServerVolumes_, QList<QObject *>{archive.get()});
    EXPECT_EQ(archive->afpMountedVolume(), dvB);

    // A server withdrawn: its mounts are unlinked.
    serverPosts = posted(sd);
    publisher_->withdraw(QStringLiteral("Annex"));
    EXPECT_TRUE(waitFor([&] { return !server(QStringLiteral("Annex")); }, 5000));
    EXPECT_EQ(serverNames(), (QStringList{"Capsule", "Spare"}));
    EXPECT_EQ(posted(sd), serverPosts + 1);
    // Both mounts lose their link, the one in use and the one that was only pointing to the
    // archive.
    EXPECT_FALSE(dvB->afpServerVolume());
    EXPECT_FALSE(dvC->afpServerVolume());
    EXPECT_FALSE(archive->afpMountedVolume());

    // Withdrawn, the server gives up the mount it made; published again, it
    // shows its new record only, never the one last seen for the old service.
    publisher_->withdraw(QStringLiteral("Capsule"));
    EXPECT_TRUE(waitFor([&] { return !server(QStringLiteral("Capsule")); }, 5000));
    // Nothing in the test unmounts this one: the withdrawn server does it, and the folder it was
    // mounted on goes as well.
    EXPECT_TRUE(waitFor([&] { return !volumeAt(backupsPath); }, 5000));
    EXPECT_FALSE(QFileInfo::exists(backupsPath));
    // The test's own reference keeps the volume alive after its server has left the list.
    EXPECT_EQ(backups->mountKind(), MountKindNone);
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Capsule"), Type, 9, {"dk0=adVN=Fresh,adVF=0x81"}));
    EXPECT_TRUE(waitFor([&] { return server(QStringLiteral("Capsule")) != nullptr; }, 10000));
    // Checked as soon as the server is there, so the first record shown must be the new one;
    // "Backups" would mean an old record was used again.
    EXPECT_EQ(childNames(server(QStringLiteral("Capsule"))), QStringList{"Fresh"});
    EXPECT_EQ(serverNames(), (QStringList{"Capsule", "Spare"}));
    expectVolumesAsScanned("at the end");
}

TEST_F(MonitorRun, AShareMountedAgainBeforeItsUnmountIsHeardKeepsItsNewMount)
{
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Capsule"), Type, 9, {"dk0=adVN=Backups,adVF=0x81"}));
    monitor_->start();
    const auto backups = waitForServerVolume(QStringLiteral("Capsule"), QStringLiteral("Backups"));
    ASSERT_TRUE(backups);
    ASSERT_FALSE(backups->mount(false)) << "fixture mount";
    const QString path = backups->mountPath();
    ASSERT_TRUE(volumeAt(path));
    ASSERT_EQ(backups->afpMountedVolume(), volumeAt(path));

    // Before the mount table is looked at again: unmounted, another mount
    // takes the freed mount id and device number, and the share is mounted
    // again at the same folder.
    backups->unmount();
    EXPECT_FALSE(backups->afpMountedVolume()); // it went with its mount
    auto other = Mount::tmpfs(1, dir_ / "other");
    ASSERT_TRUE(other);
    ASSERT_FALSE(backups->mount(false)) << "fixture mount";
    ASSERT_EQ(backups->mountPath(), path);
    const DiscVolumePtr again = volumeAt(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(backups->afpMountedVolume(), again);

    // The late notices of the unmount and the mounts change nothing of it.
    expectVolumesAsScanned("after the late notices");
    EXPECT_TRUE(isMountPoint(path));
    EXPECT_EQ(backups->mountKind(), MountKindInternal);
    EXPECT_EQ(backups->afpMountedVolume(), volumeAt(path));
    EXPECT_TRUE(backups->associatedDiscVolume());
    EXPECT_EQ(test::readFile(path.toStdString() + "/backup.txt"), "data");
    EXPECT_TRUE(changedServerVolumes_.isEmpty()); // it never lost the mount it uses

    // Unmounted for good: once the unmount is heard of, the mount it used is gone.
    backups->unmount();
    EXPECT_TRUE(waitFor([&] { return !volumeAt(path); }, 5000));
    EXPECT_EQ(changedServerVolumes_, QList<QObject *>{backups.get()});
}

TEST_F(MonitorRun, AShareMountedAndUnmountedBetweenTwoLooksLeavesNoVolume)
{
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Capsule"), Type, 9, {"dk0=adVN=Backups,adVF=0x81"}));
    monitor_->start();
    const auto backups = waitForServerVolume(QStringLiteral("Capsule"), QStringLiteral("Backups"));
    ASSERT_TRUE(backups);
    // Mounted and unmounted again in one go, as a restore does with the
    // sources it tried and did not keep: the mount table never showed it
    // between two looks.
    ASSERT_FALSE(backups->mount(false)) << "fixture mount";
    const QString path = backups->mountPath();
    ASSERT_TRUE(volumeAt(path)); // announced at once
    backups->unmount();
    EXPECT_TRUE(waitFor([&] { return !volumeAt(path); }, 5000));
    expectVolumesAsScanned("after the mount and unmount");
    EXPECT_EQ(changedServerVolumes_, QList<QObject *>{backups.get()});
}

TEST_F(MonitorRun, StackedMountsShowTheTopOneAndThenTheOneBelowAgain)
{
    monitor_->start();
    const QString place = roots_ + QStringLiteral("/Stack");
    const quint64 MiB = 1024 * 1024;
    auto totalAt = [&] {
        const DiscVolumePtr v = volumeAt(place);
        return v ? v->totalBytes() : 0;
    };
    auto lower = Mount::tmpfs(4, place.toStdString());
    ASSERT_TRUE(lower);
    EXPECT_TRUE(waitFor([&] { return totalAt() == 4 * MiB; }, 5000)) << totalAt();
    auto upper = Mount::tmpfs(8, place.toStdString());
    ASSERT_TRUE(upper);
    EXPECT_TRUE(waitFor([&] { return totalAt() == 8 * MiB; }, 5000)) << totalAt();
    expectVolumesAsScanned("with the upper one");
    upper.reset();
    EXPECT_TRUE(waitFor([&] { return totalAt() == 4 * MiB; }, 5000)) << totalAt();
    expectVolumesAsScanned("the lower one again");
    lower.reset();
    EXPECT_TRUE(waitFor([&] { return !volumeAt(place); }, 5000));
}

TEST_F(MonitorRun, AMountReplacedBetweenTwoLooksIsTheNewOne)
{
    monitor_->start();
    // Two folders of one file system, bound in turn at one place: the new
    // mount differs from the old only in the folder it shows (the kernel
    // hands the freed mount id out again).
    const std::string tree = dir_ / "tree";
    auto fs = Mount::tmpfs(1, tree);
    ASSERT_TRUE(fs);
    QDir().mkpath(QString::fromStdString(tree + "/one"));
    QDir().mkpath(QString::fromStdString(tree + "/two"));
    const QString place = roots_ + QStringLiteral("/Swapped");
    auto m = Mount::bindReadOnly(tree + "/one", place.toStdString());
    ASSERT_TRUE(m);
    ASSERT_TRUE(waitForVolume(place));
    settle();
    m.reset();
    m = Mount::bindReadOnly(tree + "/two", place.toStdString());
    ASSERT_TRUE(m);
    expectVolumesAsScanned("after the swap");
    ASSERT_TRUE(volumeAt(place));
    EXPECT_EQ(volumeAt(place)->volumeInfo().mount.root, QStringLiteral("/two"));
}

TEST_F(MonitorRun, AnAutomountTriggerIsNeverLookedInto)
{
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        GTEST_SKIP() << "no /dev/fuse here";
    monitor_->start();
    const QString place = roots_ + QStringLiteral("/Automount");
    int noticed = 0;
    QObject context;
    NotificationCenter::workspaceCenter().addObserver(volumes::MountWatcher::DidMountNotification, nullptr, &context,
                                                      [&](const Notification &n) {
                                                          noticed += n.userInfo.value(volumes::MountWatcher::DevicePathKey)
                                                                         .toString() == place;
                                                      });
    HungTrigger trigger;
    ASSERT_TRUE(trigger.make(place.toStdString())) << std::strerror(errno);
    ASSERT_TRUE(waitFor([&] { return noticed > 0; }, 5000));
    settle();
    EXPECT_FALSE(trigger.wasCut()) << "the mount notice looked into the trigger and hung";
    EXPECT_FALSE(volumeAt(place));
    NotificationCenter::workspaceCenter().removeObserver(&context);
}

TEST_F(MonitorRun, AnAwkwardServerNameKeepsItsIdentityThroughTheMount)
{
    // Characters the mount table escapes, "@", an apostrophe and a dot.
    const QString name = QStringLiteral("Tom's Capsule @ Home\\2.0");
    netfs_->servers[name] = {true, {}, {}, {{QStringLiteral("Backups"), dir_ / "share"}}};
    ASSERT_TRUE(publisher_->publish(name, Type, 9, {"dk0=adVN=Backups,adVF=0x81"}));
    monitor_->start();
    const auto backups = waitForServerVolume(name, QStringLiteral("Backups"));
    ASSERT_TRUE(backups);
    ASSERT_FALSE(backups->mount(false)) << "fixture mount";
    // The kernel's table holds the name in its escaped form.
    EXPECT_TRUE(volumes::readMountInfoText().contains("//Tom's\\040Capsule\\040%40\\040Home\\1342.0/Backups"))
        << volumes::readMountInfoText().toStdString();
    const DiscVolumePtr dv = volumeAt(backups->mountPath());
    ASSERT_TRUE(dv);
    EXPECT_EQ(dv->afpServerName(), name);
    EXPECT_EQ(dv->UUID(), backups->UUID());
    EXPECT_EQ(dv->afpServerVolume(), backups);
    EXPECT_EQ(backups->associatedDiscVolume(), dv);
}

TEST_F(MonitorRun, AServerAdvertisingManyVolumesAppearsWithAllOfThem)
{
    // A hundred volumes (some kilobytes), and as many long-named ones as the
    // largest TXT record Avahi carries holds: one packet of the link's MTU
    // (65535 here) less the IPv6 and UDP headers (48), the DNS header (12),
    // the record's name and its type, class, time to live and length (10).
    QList<QByteArray> many;
    QStringList manyNames;
    for (int i = 0; i < 100; ++i) {
        manyNames.append(QStringLiteral("Volume %1").arg(i, 3, 10, QLatin1Char('0')));
        many.append(QStringLiteral("dk%1=adVN=%2,adVF=0x81").arg(i).arg(manyNames.last()).toUtf8());
    }
    const QString largest = QStringLiteral("Largest");
    const int room = 65535 - 48 - 12 - encodedNameSize(largest + QStringLiteral("._adisk._tcp.local")) - 10;
    QList<QByteArray> record;
    QStringList largestNames;
    int size = 0;
    for (int i = 0;; ++i) {
        const QString volume = QStringLiteral("Volume %1 ").arg(i, 3, 10, QLatin1Char('0')).leftJustified(230, QLatin1Char('x'));
        const QByteArray entry = QStringLiteral("dk%1=adVN=%2,adVF=0x81").arg(i).arg(volume).toUtf8();
        if (size + 1 + entry.size() > room - 2)
            break;
        record.append(entry);
        largestNames.append(volume);
        size += 1 + int(entry.size());
    }
    record.append("pad=" + QByteArray(room - size - 1 - 4, 'p'));
    ASSERT_EQ(NetService::dataFromTXTRecordStrings(record).size(), room);
    ASSERT_TRUE(publisher_->publish(QStringLiteral("Many"), Type, 9, many));
    ASSERT_TRUE(publisher_->publish(largest, Type, 9, record));

    monitor_->start();
    ASSERT_TRUE(waitFor([&] { return server(QStringLiteral("Many")) && server(largest); }, 15000))
        << serverNames().join(' ').toStdString();
    std::sort(largestNames.begin(), largestNames.end());
    EXPECT_EQ(childNames(server(QStringLiteral("Many"))), manyNames);
    EXPECT_EQ(childNames(server(largest)), largestNames);
    EXPECT_GT(largestNames.size(), 250);
}

TEST_F(MonitorRun, AMountMakesPendingBookmarksActive)
{
    qputenv("APP_SANDBOX_CONTAINER_ID", "org.plenar.Plenar");
    MacOSVersion::redetectSandbox();
    SandboxBookmarks::initialize();
    // The switch is read from the environment by redetectSandbox(), so setting the variable alone
    // would not be enough.
    ASSERT_TRUE(SandboxBookmarks::isEnabled());

    // A location granted on a volume that is not mounted at launch.
    QDir().mkpath(QString::fromStdString(dir_ / "granted"));
    const QString granted = roots_ + QStringLiteral("/Granted");
    // The volume has to be mounted while the location is granted and saved, because its data is
    // made from the folder found at that path.
    auto mount = Mount::bindReadOnly(dir_ / "granted", granted.toStdString());
    ASSERT_TRUE(mount);
    SandboxBookmarks::addToCache(QUrl::fromLocalFile(granted));
    SandboxBookmarks::saveBookmarks();
    // Unmounted before the new run loads its bookmarks, so the granted folder is not found and its
    // data stays pending.
    mount.reset();
    SandboxBookmarks::initialize();
    SandboxBookmarks::loadBookmarks();
    ASSERT_EQ(SandboxBookmarks::pendingStore().keys(), QStringList{granted});

    monitor_->start();
    // A bind mount of the same folder shows the same directory object, so the stored data fits it
    // again.
    mount = Mount::bindReadOnly(dir_ / "granted", granted.toStdString());
    ASSERT_TRUE(mount);
    ASSERT_TRUE(waitForVolume(granted));
    // The test has not called loadBookmarks() since the mount; the monitor has resolved the
    // pending entry by the time the volume is listed.
    EXPECT_EQ(SandboxBookmarks::urlCache().keys(), QStringList{granted});
    EXPECT_TRUE(SandboxBookmarks::pendingStore().isEmpty());
}

} // namespace
