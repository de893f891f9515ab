// The selection's start-up and restore in the real main interface, against
// the real container monitor: a real avahi-daemon in a network namespace
// advertising the servers, the mounting test backend standing in for their
// shares, and real volumes (loop-mounted ext4 images, tmpfs) under a volume
// root of the test's own. The program runs in a mount namespace of its own,
// so the mounts of test programs beside it do not reach its lists.
//
// The monitor starts once per process, as it does in the application: each
// case needs a process of its own, which ctest gives it.
#include "app/MainWindow.h"
#include "app/QMRAppDelegate.h"
#include "app/selection/SelectionController.h"
#include "app/selection/SelectionModel.h"
#include "app/selection/StartPanel.h"
#include "containers/ContainerMonitor.h"
#include "containers/CredentialManager.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "containers/VXKeychain.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/ui/WidgetExtensions.h"
#include "platform/core/UserDefaults.h"
#include "platform/volumes/MountTable.h"

#include "AvahiNamespace.h"
#include "FixtureNetFS.h"
#include "KeyringSupport.h"
#include "SelectionFixtures.h"
#include "TestSupport.h"

#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardItemModel>
#include <QTimer>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace plenar;
using plenar::test::Mount;
using plenar::test::chooseEntry;
using plenar::test::entryTitles;
using plenar::test::waitFor;

namespace {

const QString Type = QStringLiteral("_adisk._tcp");

QString nameOf(const FileContainerPtr &c)
{
    return c ? c->displayName() : QStringLiteral("none");
}

// The credentials dialog: fails the test unless it may be shown; when shown,
// a real window-modal dialog on the main window, with a nested loop, during
// which the test's action runs; then it is cancelled.
struct Dialog : CredentialPrompter {
    bool allowed = false;
    int shown = 0;
    std::function<void()> meanwhile; // run once, while the first dialog is up
    bool getCredentials(const FileContainer &server, bool, bool, QString *, QString *, bool *, QObject *) override
    {
        ++shown;
        if (!allowed) {
            ADD_FAILURE() << "the credentials dialog was shown for " << server.displayName().toStdString();
            return false;
        }
        QDialog dialog(QMRAppDelegate::sharedInstance()->window());
        dialog.setWindowModality(Qt::WindowModal);
        auto action = std::exchange(meanwhile, nullptr);
        QTimer::singleShot(0, &dialog, [&] {
            if (action)
                action();
            dialog.reject();
        });
        dialog.exec();
        return false;
    }
    void reportRememberFailure(const FileContainer &, const Error &) override {}
};

class StartupRun : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        test::SuiteDaemon::start(test::rootInOwnMountNamespace);
    }
    static void TearDownTestSuite() { test::SuiteDaemon::stop(); }

    void SetUp() override
    {
        PLENAR_REQUIRE_AVAHI_DAEMON();
        PLENAR_REQUIRE_TEST_KEYRING();
        static bool monitorStarted = false;
        if (std::exchange(monitorStarted, true))
            GTEST_SKIP() << "needs a process of its own (the monitor starts once per run): run it through ctest";
        roots_ = QString::fromStdString(dir_ / "roots");
        QDir().mkpath(roots_);
        rootsEnv_ = std::make_unique<test::ScopedEnv>("PLENAR_VOLUME_ROOTS", roots_.toUtf8());
        netfs_ = std::make_shared<test::FixtureNetFS>();
        setNetFSBackend(netfs_);
        publisher_ = std::make_unique<test::ServicePublisher>();
        CredentialPrompter::install(&dialog_);
        for (const char *key : {"RecentDst", "RecentSrc", "AllowRemoteDestination", "AllowForeignFilesystems"})
            UserDefaults::standard().removeObject(QString::fromLatin1(key));
        ASSERT_TRUE(QDir().mkpath(TimeMachineVolume::mountPointDirectory()));
    }
    void TearDown() override
    {
        if (!ui_.selectionModel)
            return;
        ui_.selectionModel->stop();
        for (const TimeMachineServerPtr &server : ContainerMonitor::sharedInstance()->Servers())
            server->goneAway();
        CredentialPrompter::install(nullptr);
        mounts_.clear();
        for (const QString &path : std::as_const(standIns_))
            volumes::clearMountStandIn(path);
        setNetFSBackend(nullptr);
    }

    // A share of a server: a folder with a file, mounted by the test backend
    // for guests until the server asks for a password.
    void serve(const QString &server, const QString &volume)
    {
        const std::string folder = dir_ / ("shares/" + server.toStdString() + "-" + volume.toStdString());
        QDir().mkpath(QString::fromStdString(folder));
        test::writeFile(folder + "/backup.txt", "data");
        auto &s = netfs_->servers[server];
        if (s.shares.isEmpty())
            s.guestAllowed = true;
        s.shares.insert(volume, folder);
    }
    void requirePassword(const QString &server, const QString &password)
    {
        auto &s = netfs_->servers[server];
        s.guestAllowed = false;
        s.user = QStringLiteral("ann");
        s.password = password;
    }
    void advertise(const QString &server, const QStringList &volumes)
    {
        QList<QByteArray> txt{"sys=waMa=0,adVF=0x100"};
        for (int i = 0; i < volumes.size(); ++i)
            txt << QStringLiteral("dk%1=adVN=%2,adVF=0x81").arg(i).arg(volumes[i]).toUtf8();
        ASSERT_TRUE(publisher_->publish(server, Type, 9, txt));
    }
    // A fresh ext4 image under the volume root; its volume UUID is that of the file system.
    std::string disc(const QString &name, bool readOnly = false)
    {
        const std::string at = (roots_ + "/" + name).toStdString();
        auto m = Mount::loopImage("ext4", 16, dir_ / (name.toStdString() + ".img"), at, readOnly ? "ro" : "");
        EXPECT_TRUE(m) << at;
        mounts_[name] = std::move(m);
        return at;
    }
    std::string scratch(const QString &name)
    {
        const std::string at = (roots_ + "/" + name).toStdString();
        auto m = Mount::tmpfs(4, at);
        EXPECT_TRUE(m) << at;
        mounts_[name] = std::move(m);
        return at;
    }
    static QString uuidAt(const std::string &mountPoint)
    {
        const auto info = volumes::volumeInfoAt(QString::fromStdString(mountPoint));
        return info ? info->uuid : QString();
    }
    static QVariantMap recentEntry(const QString &src, bool general, bool timeMachine,
                                   const QStringList &selected = {})
    {
        QVariantMap e{{"src", src}, {"incgen", general}, {"inctm", timeMachine}};
        if (!selected.isEmpty())
            e.insert("seltm", selected);
        return e;
    }
    // The recent jobs: destinations in order, each with its entries.
    static void setRecent(const QList<std::pair<QString, QVariantList>> &recent)
    {
        QStringList dsts;
        QVariantMap srcs;
        for (const auto &[dst, entries] : recent) {
            dsts << dst;
            srcs.insert(dst, entries);
        }
        UserDefaults::standard().setObject("RecentDst", dsts);
        UserDefaults::standard().setObject("RecentSrc", srcs);
    }

    void launch(int fallbackMs)
    {
        ui_ = loadMainInterface();
        ui_.selectionModel->setStartupFallbackInterval(fallbackMs);
        auto *dstModel = qobject_cast<QStandardItemModel *>(panel()->dstButton()->model());
        QObject::connect(dstModel, &QAbstractItemModel::rowsInserted, &context_,
                         [this](const QModelIndex &, int first, int) { dstBuilds_ += first == 4; });
        finishLaunching(ui_);
    }
    bool startedUp(int ms) { return waitFor([&] { return model()->startupFinished(); }, ms); }

    SelectionModel *model() const { return ui_.selectionModel.get(); }
    SelectionController *controller() const { return ui_.selectionController.get(); }
    StartPanel *panel() const { return ui_.startPanel; }
    static ContainerMonitor *monitor() { return ContainerMonitor::sharedInstance(); }
    static TimeMachineVolumePtr serverVolumeNamed(const QString &uuid)
    {
        for (const TimeMachineServerPtr &s : monitor()->Servers())
            for (const FileContainerPtr &c : s->childEnumerator())
                if (c->UUID() == uuid)
                    return std::static_pointer_cast<TimeMachineVolume>(c);
        return nullptr;
    }
    static DiscVolumePtr volumeAt(const std::string &path)
    {
        for (const DiscVolumePtr &v : monitor()->Volumes())
            if (v->rootPath() == QString::fromStdString(path))
                return v;
        return nullptr;
    }
    static bool serversListed(int count, int ms)
    {
        return waitFor([&] { return monitor()->Servers().size() == count; }, ms);
    }
    static QString logText()
    {
        QFile f(DebugLog::getLogFile());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    static bool isMountPoint(const QString &path)
    {
        return volumes::findMount(volumes::readMountTable(), path).has_value();
    }
    int rowOf(QComboBox *popup, const QString &title) const { return popup->findText(title); }

    test::TempDir dir_;
    QString roots_;
    std::unique_ptr<test::ScopedEnv> rootsEnv_;
    std::shared_ptr<test::FixtureNetFS> netfs_;
    std::unique_ptr<test::ServicePublisher> publisher_;
    std::map<QString, std::unique_ptr<Mount>> mounts_;
    QStringList standIns_;
    Dialog dialog_;
    QObject context_;
    int dstBuilds_ = 0;
    MainInterface ui_;
};

TEST_F(StartupRun, TheMenusWaitForBothListsAndAreThenFilledFromThem)
{
    serve("Capsule", "Backups");
    advertise("Capsule", {"Backups"});
    const std::string discPath = disc("Disc");
    const int fallbackMs = 7000;
    QElapsedTimer clock;
    clock.start();
    launch(fallbackMs);

    // The volumes were seen at once, the servers not yet.
    EXPECT_TRUE(ui_.window->isVisible());
    EXPECT_FALSE(model()->startupFinished());
    EXPECT_FALSE(panel()->srcButton()->isEnabled());
    EXPECT_FALSE(panel()->dstButton()->isEnabled());

    // The first batch of servers starts it up, before the fallback.
    ASSERT_TRUE(startedUp(fallbackMs - 1000)) << "servers seen after " << clock.elapsed() << " ms";
    EXPECT_TRUE(panel()->srcButton()->isEnabled());
    EXPECT_TRUE(panel()->dstButton()->isEnabled());
    EXPECT_EQ(entryTitles(panel()->srcButton()), (QStringList{"Capsule", "Backups"}));
    EXPECT_EQ(entryTitles(panel()->dstButton()), QStringList{"Disc"});

    // The one backup volume and the one disc were chosen by themselves; the
    // volume is mounted (as a guest, without asking).
    const TimeMachineVolumePtr backups = serverVolumeNamed("Capsule:Backups");
    ASSERT_TRUE(backups);
    EXPECT_EQ(model()->srcContainer(), backups);
    EXPECT_EQ(backups->mountKind(), quint64(MountKindInternal));
    EXPECT_TRUE(isMountPoint(backups->mountPath()));
    EXPECT_EQ(model()->dstContainer(), volumeAt(discPath));
    EXPECT_TRUE(model()->selectionsValid());
    EXPECT_EQ(panel()->srcButton()->currentText(), QStringLiteral("Backups"));
    EXPECT_EQ(panel()->dstButton()->currentText(), QStringLiteral("Disc"));
    EXPECT_EQ(dialog_.shown, 0);

    // The fallback comes later and changes nothing.
    waitFor([&] { return false; }, int(fallbackMs + 500 - clock.elapsed()));
    EXPECT_FALSE(logText().contains("going on without waiting"));
    EXPECT_EQ(model()->srcContainer(), backups);
    EXPECT_EQ(backups->mountKind(), quint64(MountKindInternal));
}

TEST_F(StartupRun, WithoutServersTheFallbackStartsItAndChangesDuringAQuestionWait)
{
    AppPreferences::setBool(true, "AllowForeignFilesystems");
    launch(1500);
    ASSERT_TRUE(startedUp(6000));
    EXPECT_TRUE(logText().contains("going on without waiting"));
    EXPECT_TRUE(panel()->srcButton()->isEnabled());
    EXPECT_EQ(panel()->srcButton()->currentIndex(), int(SelectionController::NoEntriesItem));
    EXPECT_TRUE(entryTitles(panel()->srcButton()).isEmpty());

    // A server found later fills the menu; its one volume is chosen by itself
    // and mounted, which asks for a password. While the question is open two
    // discs appear: one rebuild, after the question.
    serve("Vault", "Secure");
    requirePassword("Vault", "Vault-Pass-77");
    dialog_.allowed = true;
    int buildsWhileAsked = -1;
    dialog_.meanwhile = [&] {
        dstBuilds_ = 0;
        const std::string a = scratch("ScratchA");
        const std::string b = scratch("ScratchB");
        EXPECT_TRUE(waitFor([&] { return volumeAt(a) && volumeAt(b); }, 5000));
        waitFor([] { return false; }, 300);
        buildsWhileAsked = dstBuilds_;
    };
    advertise("Vault", {"Secure"});
    ASSERT_TRUE(waitFor([&] { return dialog_.shown > 0; }, 10000));
    EXPECT_EQ(entryTitles(panel()->srcButton()), (QStringList{"Vault", "Secure"}));
    EXPECT_EQ(buildsWhileAsked, 0);
    EXPECT_TRUE(waitFor([&] { return dstBuilds_ > 0; }, 3000));
    waitFor([] { return false; }, 500);
    EXPECT_EQ(dstBuilds_, 1);
    EXPECT_EQ(entryTitles(panel()->dstButton()), (QStringList{"ScratchA", "ScratchB"}));
    // Cancelled: the volume was refused and nothing is chosen.
    EXPECT_FALSE(model()->srcContainer());
    EXPECT_EQ(panel()->srcButton()->currentIndex(), int(SelectionController::PromptItem));
    EXPECT_FALSE(serverVolumeNamed("Vault:Secure")->isMounted());
}

TEST_F(StartupRun, TheRecentPairIsRestoredSilentlyAfterLeftoversAreCleanedUp)
{
    // A password from the keychain, never shown in the log.
    const QByteArray secret = "Restore-Secret-93";
    serve("Capsule", "Backups");
    serve("Capsule", "Other");
    requirePassword("Capsule", QString::fromLatin1(secret));
    advertise("Capsule", {"Backups", "Other"});
    ASSERT_TRUE(test::seedNetworkPassword(VXKeychain::ItemLabel, "Capsule", "ann", VXKeychain::Protocol, secret));
    const std::string discPath = disc("Disc");
    disc("Spare");
    setRecent({{uuidAt(discPath),
                {recentEntry("Capsule:Backups", false, true, {"/Mac.sparsebundle"}),
                 recentEntry("Capsule:Other", true, true)}}});

    // Mounts an earlier run left in the mount-point folder: one with a file
    // under its mount point, one still in use.
    const QString folder = TimeMachineVolume::mountPointDirectory();
    QDir().mkpath(folder + "/Stale");
    test::writeFile((folder + "/Stale/keep.txt").toStdString(), "under the mount");
    mounts_["Stale"] = Mount::tmpfs(1, (folder + "/Stale").toStdString());
    mounts_["Busy"] = Mount::tmpfs(1, (folder + "/Busy").toStdString());
    ASSERT_TRUE(mounts_["Stale"] && mounts_["Busy"]);
    test::writeFile((folder + "/Busy/open.txt").toStdString(), "open");
    const int busy = ::open((folder + "/Busy/open.txt").toLocal8Bit().constData(), O_RDONLY);
    ASSERT_GE(busy, 0);

    launch(8000);
    ASSERT_TRUE(startedUp(8000));
    ::close(busy);

    EXPECT_FALSE(isMountPoint(folder + "/Stale"));
    EXPECT_EQ(test::readFile((folder + "/Stale/keep.txt").toStdString()), "under the mount");
    EXPECT_TRUE(isMountPoint(folder + "/Busy"));
    const QString log = logText();
    EXPECT_TRUE(log.contains("Leftover removed: " + folder + "/Stale\n"));
    EXPECT_TRUE(log.contains("Leftover: " + folder + "/Busy\n"));

    const TimeMachineVolumePtr backups = serverVolumeNamed("Capsule:Backups");
    ASSERT_TRUE(backups);
    EXPECT_EQ(model()->srcContainer(), backups);
    EXPECT_EQ(model()->dstContainer(), volumeAt(discPath));
    EXPECT_EQ(backups->mountKind(), quint64(MountKindInternal));
    EXPECT_EQ(netfs_->requests.last().user, QStringLiteral("ann"));
    EXPECT_EQ(dialog_.shown, 0);
    EXPECT_FALSE(serverVolumeNamed("Capsule:Other")->isMounted());
    EXPECT_EQ(panel()->srcButton()->currentText(), QStringLiteral("Backups"));
    EXPECT_EQ(panel()->dstButton()->currentText(), QStringLiteral("Disc"));
    EXPECT_TRUE(model()->includeTimeMachine());
    EXPECT_FALSE(model()->includeGeneral());
    EXPECT_EQ(model()->selectedBackups(), QStringList{"/Mac.sparsebundle"});
    EXPECT_TRUE(log.contains("restored: src <TimeMachineVolume: Backups (Capsule:Backups)"));
    EXPECT_FALSE(log.contains(QString::fromLatin1(secret)));
    EXPECT_FALSE(log.contains("afp://ann"));
}

TEST_F(StartupRun, WithoutAUsablePairTheFallbacksAreTakenAndTheUnusedMountsUndone)
{
    serve("Capsule", "Backups");
    serve("Capsule", "Media");
    serve("Annex", "Archive");
    advertise("Capsule", {"Backups", "Media"});
    advertise("Annex", {"Archive", "Locked"});
    const QString readOnly = uuidAt(disc("Frozen", true)); // present, but cannot be written
    const QString writable = uuidAt(disc("Disc"));
    const QString absent = QStringLiteral("0badc0de-absent");
    launch(8000);
    ASSERT_TRUE(startedUp(8000));
    ASSERT_TRUE(serversListed(2, 5000));
    const FileContainerList servers = containerList(monitor()->Servers());
    const FileContainerList volumes = containerList(monitor()->Volumes());
    const auto entries = [](std::initializer_list<const char *> srcs) {
        QVariantList list;
        for (const char *s : srcs)
            list << recentEntry(s, true, true);
        return list;
    };

    struct Case {
        const char *what;
        QList<std::pair<QString, QVariantList>> recent;
        const char *src, *dst;     // restored ("none")
        QStringList mountedAfter;  // of Backups, Media, Archive
    } cases[] = {
        {"the first present, writable destination with a source that mounts",
         {{absent, entries({"Capsule:Media"})}, {writable, entries({"Annex:Locked", "Annex:Archive"})}}, "Archive",
         "Disc", {"Annex:Archive"}},
        {"a source kept for an unwritable destination is undone when a full pair follows",
         {{readOnly, entries({"Capsule:Backups"})}, {writable, entries({"Annex:Archive"})}}, "Archive", "Disc",
         {"Annex:Archive"}},
        {"the same source found again for the restored destination stays mounted",
         {{readOnly, entries({"Capsule:Backups"})}, {writable, entries({"Capsule:Backups"})}}, "Backups", "Disc",
         {"Capsule:Backups"}},
        {"no source of the writable destination mounts: the one of the unwritable one",
         {{readOnly, entries({"Capsule:Media"})}, {writable, entries({"Annex:Locked"})}}, "Media", "Disc",
         {"Capsule:Media"}},
        {"else one recorded for an absent destination",
         {{writable, entries({"Annex:Locked"})}, {absent, entries({"Capsule:Backups"})}}, "Backups", "Disc",
         {"Capsule:Backups"}},
        {"nothing usable at all", {{absent, entries({"Annex:Locked"})}}, "none", "none", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing mounted, and the monitor has seen it.
        for (const char *uuid : {"Capsule:Backups", "Capsule:Media", "Annex:Archive"}) {
            const auto v = serverVolumeNamed(uuid);
            const QString path = v->mountPath();
            v->unmount();
            EXPECT_TRUE(path.isEmpty() || waitFor([&] { return !volumeAt(path.toStdString()); }, 5000)) << uuid;
        }
        setRecent(c.recent);
        model()->setSelectionsFromRecent(servers, volumes);
        EXPECT_EQ(nameOf(model()->srcContainer()), QString(c.src));
        EXPECT_EQ(nameOf(model()->dstContainer()), QString(c.dst));
        QStringList mounted;
        for (const char *uuid : {"Capsule:Backups", "Capsule:Media", "Annex:Archive"})
            if (serverVolumeNamed(uuid)->isMounted())
                mounted << uuid;
        EXPECT_EQ(mounted, c.mountedAfter);
        // What is still mounted is what the mount table shows.
        for (const char *uuid : {"Capsule:Backups", "Capsule:Media", "Annex:Archive"}) {
            const auto v = serverVolumeNamed(uuid);
            EXPECT_EQ(v->isMounted(), v->isMounted() && isMountPoint(v->mountPath())) << uuid;
        }
        // The mount table's own notices of this case's mounts arrive before
        // the next: the monitor lists a volume in the mount folder for each
        // server volume mounted, and none for those it mounted and undid.
        EXPECT_TRUE(waitFor([&] {
            QStringList listed, mountedAt;
            for (const DiscVolumePtr &v : monitor()->Volumes())
                if (QFileInfo(v->rootPath()).path() == TimeMachineVolume::mountPointDirectory())
                    listed << v->rootPath();
            for (const char *uuid : {"Capsule:Backups", "Capsule:Media", "Annex:Archive"})
                if (const auto v = serverVolumeNamed(uuid); v->isMounted())
                    mountedAt << v->mountPath();
            listed.sort();
            mountedAt.sort();
            return listed == mountedAt;
        }, 5000));
    }
    EXPECT_EQ(dialog_.shown, 0);
}

TEST_F(StartupRun, AChosenSourceJudgesTheDestinationsAtOnceAndStopEndsIt)
{
    AppPreferences::setBool(true, "AllowForeignFilesystems");
    serve("Capsule", "Backups");
    serve("Capsule", "Second");
    advertise("Capsule", {"Backups", "Second"});
    disc("Disc");
    // A stick without links, extended attributes or ACLs: a real vfat image
    // where the kernel has vfat, else a volume that the mount table shows as one.
    const std::string stickPath = (roots_ + "/Stick").toStdString();
    if (test::kernelHasFileSystem("vfat")) {
        mounts_["Stick"] = Mount::loopImage("vfat", 16, dir_ / "stick.img", stickPath);
    } else {
        volumes::setMountStandIn(QString::fromStdString(stickPath), "vfat", "/dev/fixture-stick");
        standIns_ << QString::fromStdString(stickPath);
        mounts_["Stick"] = Mount::tmpfs(4, stickPath);
    }
    ASSERT_TRUE(mounts_["Stick"]);
    // Someone else has Second mounted, writable, under the volume root, and keeps it busy.
    const QString elsewhere = roots_ + "/Second";
    QDir().mkpath(elsewhere);
    const std::string share = dir_ / "shares/Capsule-Second";
    ASSERT_EQ(::mount(share.c_str(), elsewhere.toLocal8Bit().constData(), nullptr, MS_BIND, nullptr), 0);
    volumes::setMountStandIn(elsewhere, "cifs", "//Capsule/Second");
    standIns_ << elsewhere;
    QFile held(elsewhere + "/backup.txt");
    ASSERT_TRUE(held.open(QIODevice::ReadOnly));

    launch(8000);
    ASSERT_TRUE(startedUp(8000));
    QComboBox *src = panel()->srcButton(), *dst = panel()->dstButton();
    EXPECT_EQ(src->currentIndex(), int(SelectionController::PromptItem)); // two to choose from
    EXPECT_EQ(entryTitles(dst), (QStringList{"Disc", "Stick"}));
    EXPECT_EQ(numberOfVisibleEnabledItems(dst), 2); // no source yet

    // Chosen and mounted by the application: the disc that cannot keep what
    // the source holds is disabled at once.
    chooseEntry(src, rowOf(src, "Backups"));
    const TimeMachineVolumePtr backups = serverVolumeNamed("Capsule:Backups");
    ASSERT_EQ(model()->srcContainer(), backups);
    EXPECT_EQ(backups->mountKind(), quint64(MountKindInternal));
    const int stick = rowOf(dst, "Stick");
    EXPECT_FALSE(isItemEnabled(dst, stick));
    QString why;
    ASSERT_FALSE(model()->canBackupFrom(backups, volumeAt(stickPath), &why));
    EXPECT_EQ(dst->itemData(stick, Qt::ToolTipRole).toString(), why);
    EXPECT_TRUE(isItemEnabled(dst, rowOf(dst, "Disc")));

    // Network destinations allowed: the other mount of the share is listed at once.
    AppPreferences::setBool(true, "AllowRemoteDestination");
    EXPECT_EQ(entryTitles(dst), (QStringList{"Disc", "Second", "Stick"}));
    EXPECT_TRUE(isItemEnabled(dst, rowOf(dst, "Second")));

    // Chosen while mounted by someone else who keeps it: that mount is used
    // and disabled as a destination at once; the previous source is let go.
    const QString backupsMount = backups->mountPath();
    chooseEntry(src, rowOf(src, "Second"));
    const TimeMachineVolumePtr second = serverVolumeNamed("Capsule:Second");
    ASSERT_EQ(model()->srcContainer(), second);
    EXPECT_EQ(second->mountKind(), quint64(MountKindExternal));
    EXPECT_FALSE(isItemEnabled(dst, rowOf(dst, "Second")));
    EXPECT_EQ(dst->itemData(rowOf(dst, "Second"), Qt::ToolTipRole).toString(),
              appLocalizedString("SameVolumeAsSource"));
    EXPECT_FALSE(backups->isMounted());
    EXPECT_FALSE(isMountPoint(backupsMount));

    // That mount goes away: the source is cleared.
    held.close();
    ASSERT_EQ(umount2(elsewhere.toLocal8Bit().constData(), 0), 0);
    EXPECT_TRUE(waitFor([&] { return !model()->srcContainer(); }, 5000));
    EXPECT_EQ(src->currentIndex(), int(SelectionController::PromptItem));
    EXPECT_FALSE(model()->selectionsValid());
    chooseEntry(src, rowOf(src, "Backups"));
    ASSERT_EQ(model()->srcContainer(), backups);

    // A job starts: the menus are disabled and no longer follow anything.
    model()->stop();
    EXPECT_FALSE(src->isEnabled() || dst->isEnabled());
    const int builds = dstBuilds_;
    const QStringList before = entryTitles(dst);
    const std::string late = scratch("Late");
    AppPreferences::setBool(false, "AllowRemoteDestination");
    waitFor([] { return false; }, 800);
    EXPECT_EQ(dstBuilds_, builds);
    EXPECT_EQ(entryTitles(dst), before);
    EXPECT_EQ(model()->srcContainer(), backups);
}

} // namespace
