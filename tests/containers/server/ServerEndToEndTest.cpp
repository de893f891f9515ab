// From discovery to a finished copy against a real SMB server: smbd in the
// network namespace of a real avahi-daemon, the desktop's SMB client (GIO
// and the gvfs daemons of a session of the test's own), the container
// monitor, the mounting of a server volume, and a copy job onto a
// loop-mounted ext4 image. The unprivileged cases run as another user in a
// child process.
#include "containers/ContainerMonitor.h"
#include "containers/CredentialManager.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "containers/VXKeychain.h"
#include "engine/PathUtil.h"
#include "engine/Walker.h"
#include "kit/ApplicationXtras.h"
#include "kit/NotificationCenter.h"
#include "kit/TerminationSignals.h"
#include "platform/netfs/DesktopMounts.h"
#include "platform/netfs/NetFS.h"

#include "AvahiNamespace.h"
#include "BackupFixture.h"
#include "KeyringSupport.h"
#include "SambaServer.h"
#include "TestSupport.h"
#include "WalkerTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace plenar;
using test::waitFor;

namespace {

const QString Capsule = QStringLiteral("Capsule");
const QString SambasOwnName = QStringLiteral("PLENARTEST");

// Answers the credentials dialog from a script and counts every report.
struct ScriptedUser : CredentialPrompter {
    struct Answer {
        QString name, password;
        bool remember = false;
    };
    QList<Answer> answers;
    QStringList prompts; // "retry" or "first", per dialog shown
    QList<Error> mountFailures;
    bool getCredentials(const FileContainer &, bool isRetry, bool, QString *name, QString *password, bool *save,
                        QObject *) override
    {
        prompts.append(isRetry ? QStringLiteral("retry") : QStringLiteral("first"));
        if (answers.isEmpty())
            return false;
        const Answer a = answers.takeFirst();
        *name = a.name;
        *password = a.password;
        *save = a.remember;
        return true;
    }
    void reportRememberFailure(const FileContainer &, const Error &) override {}
    void reportMountFailure(const FileContainer &, const Error &e) override { mountFailures.append(e); }
};

struct Suite {
    std::unique_ptr<test::DesktopSession> session;
    std::unique_ptr<test::TempDir> files;
    std::string skip;
    std::string backups() const { return files->path() + "/backups"; }
    std::string privateShare() const { return files->path() + "/private"; }
};
Suite suite;

std::vector<std::string> bundleNames = {"/Mac_0017f2c3a4b5.sparsebundle"};

void makeShares()
{
    suite.files = std::make_unique<test::TempDir>();
    test::BackupShape shape;
    shape.topBundles = 1;
    shape.bandsPerBundle = 4;
    shape.smallFiles = 12;
    test::buildBackupVolume(suite.backups(), shape);
    QDir().mkpath(QString::fromStdString(suite.privateShare()));
    test::writeFile(suite.privateShare() + "/secret.txt", "private");
    test::makeReadableByServer(suite.files->qpath());
}

// The folder the server volume's files are read from.
QString sourceRoot(const TimeMachineVolumePtr &v)
{
    const DiscVolumePtr d = v ? v->afpMountedVolume() : nullptr;
    return d ? d->rootPath() : QString();
}

QStringList desktopMountPaths()
{
    QStringList paths;
    for (const netfs::DesktopShareMount &m : netfs::desktopShareMounts())
        paths.append(m.path);
    return paths;
}

// A copy job from the server volume to a folder; its status, bytes copied and error.
struct JobRun {
    int status = -1;
    quint64 bytesCopied = 0;
    Error error;
};

JobRun copy(const TimeMachineVolumePtr &source, const std::string &sourcePath, const std::string &dstRoot,
         const std::string &dstPath, Walker *given = nullptr)
{
    Walker own;
    Walker &w = given ? *given : own;
    WalkerSide s = test::sourceSide(sourcePath);
    s.identity = source->UUID();
    s.displayName = source->displayName();
    s.serverName = source->TMS_parent()->TMS_name();
    w.syncTM(s, test::destinationSide(dstRoot), dstPath, true, true, false, std::nullopt);
    w.waitUntilFinished();
    return {w.status(), w.bytesCopied(), w.getError()};
}

// The destination holds what the share's folder shows: names, kinds, sizes,
// contents, modes and times. What the folder cannot tell (hard links,
// extended attributes, ACLs, owners) is not there to compare.
std::vector<std::string> mirrorDifferences(const std::string &source, const std::string &dst)
{
    test::Tree expected = test::snapshot(source);
    test::Tree actual = test::snapshot(dst);
    test::dropArchiveRecord(actual);
    // Folders that hold bundles change when the bundles are made after them.
    for (const char *rel : {"", "/Images"})
        if (expected.count(rel) && actual.count(rel)) {
            expected[rel].mtimeSec = actual[rel].mtimeSec;
            expected[rel].mtimeNsec = actual[rel].mtimeNsec;
        }
    return test::differences(expected, actual);
}

class ServerEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (test::isTestChild())
            return;
        test::SuiteDaemon::start([]() -> std::string {
            if (!test::isRoot())
                return "needs root (smbd, mounts, a network namespace); CI runs as root";
            return {};
        });
        test::AvahiNamespace *ns = test::SuiteDaemon::get();
        if (!ns) {
            suite.skip = test::SuiteDaemon::skipReason();
            return;
        }
        if (!test::joinNetworkNamespace(ns->netns(), &suite.skip))
            return;
        suite.session = test::DesktopSession::start(&suite.skip);
        if (suite.session)
            makeShares();
    }
    static void TearDownTestSuite()
    {
        suite.session.reset();
        test::SuiteDaemon::stop();
        suite.files.reset();
    }

    void SetUp() override
    {
        if (test::isTestChild())
            GTEST_SKIP() << "runs in the parent";
        if (!suite.session)
            GTEST_SKIP() << suite.skip;
        PLENAR_REQUIRE_AVAHI_DAEMON();
        CredentialPrompter::install(&user_);
        roots_ = QString::fromStdString(dir_ / "roots");
        QDir().mkpath(roots_);
        rootsEnv_ = std::make_unique<test::ScopedEnv>("PLENAR_VOLUME_ROOTS", roots_.toUtf8());
        publisher_ = std::make_unique<test::ServicePublisher>();
    }
    void TearDown() override
    {
        if (!suite.session || test::isTestChild())
            return;
        if (monitor_) {
            monitor_->stop();
            for (const TimeMachineServerPtr &s : monitor_->Servers())
                s->goneAway();
        }
        for (const netfs::DesktopShareMount &m : netfs::desktopShareMounts())
            NetFSUnmount(m.path, m.recordFolder, true, 10000);
        // What a failed case left in the mount-point folder (records, empty folders).
        for (const netfs::DesktopMountRecord &r : netfs::desktopMountRecords()) {
            netfs::removeDesktopMountRecord(r.folder);
            QDir().rmdir(r.folder);
        }
        dest_.reset();
        server_.reset();
        publisher_.reset();
        CredentialPrompter::install(nullptr);
    }

    // smbd on the namespace's address, registering itself through avahi as
    // Samba does, and the backup server's own advertisement.
    bool serve(const QString &protocol = {})
    {
        server_.reset();
        test::SambaServer::Options o;
        o.address = QStringLiteral("169.254.10.1"); // the namespace's host: where its services resolve to
        o.protocol = protocol;
        o.advertise = true;
        o.netbiosName = SambasOwnName;
        o.shares = {{QStringLiteral("Backups"), suite.backups(), true, true},
                    {QStringLiteral("Private"), suite.privateShare(), false, true}};
        o.users = {{QStringLiteral("backup"), QStringLiteral("Right-Pass-4711")}};
        std::string why;
        server_ = test::SambaServer::start(o, &why);
        EXPECT_TRUE(server_) << why;
        // Samba advertises its Time Machine shares with the flags 0x82 (SMB
        // and Time Machine); a backup volume needs both bits of 0x81 here, so
        // the server's advertisement of its own is published beside Samba's.
        const bool published = publisher_->publish(
            Capsule, QStringLiteral("_adisk._tcp"), 9,
            {"sys=waMa=0,adVF=0x100", "dk0=adVN=Backups,adVF=0x81", "dk1=adVN=Private,adVF=0x81"});
        EXPECT_TRUE(published);
        return server_ && published;
    }
    TimeMachineServerPtr server(const QString &name) const
    {
        for (const TimeMachineServerPtr &s : monitor_->Servers())
            if (s->TMS_name() == name)
                return s;
        return nullptr;
    }
    // The monitor started, and the server volume once Bonjour has found it.
    TimeMachineVolumePtr discover(const QString &volume)
    {
        monitor_ = ContainerMonitor::sharedInstance();
        monitor_->start();
        TimeMachineVolumePtr found;
        waitFor([&] {
            if (const TimeMachineServerPtr s = server(Capsule))
                for (const FileContainerPtr &c : s->childEnumerator())
                    if (c->displayName() == volume)
                        found = std::dynamic_pointer_cast<TimeMachineVolume>(c);
            return found != nullptr;
        }, 20000);
        EXPECT_TRUE(found) << "no " << volume.toStdString() << " on " << Capsule.toStdString();
        return found;
    }
    // A loop-mounted ext4 image under the volume roots.
    std::string destination()
    {
        dest_ = test::Mount::loopImage("ext4", 64, dir_ / "dest.img", roots_.toStdString() + "/Dest");
        EXPECT_TRUE(dest_);
        return dest_ ? dest_->mountPoint() : std::string();
    }
    void quit()
    {
        NotificationCenter::defaultCenter().post(QStringLiteral("NSApplicationWillTerminateNotification"), nullptr);
    }

    test::TempDir dir_;
    QString roots_;
    std::unique_ptr<test::ScopedEnv> rootsEnv_;
    std::unique_ptr<test::ServicePublisher> publisher_;
    std::unique_ptr<test::SambaServer> server_;
    std::unique_ptr<test::Mount> dest_;
    ContainerMonitor *monitor_ = nullptr;
    ScriptedUser user_;
};

TEST_F(ServerEndToEnd, AFoundVolumeIsMountedByTheDesktopCopiedAndUnmountedAtQuit)
{
    ASSERT_TRUE(serve());
    const TimeMachineVolumePtr volume = discover(QStringLiteral("Backups"));
    ASSERT_TRUE(volume);
    // Samba's own advertisement names no backup volume under the 0x81 rule.
    waitFor([&] { return server(SambasOwnName) != nullptr; }, 10000);
    if (const TimeMachineServerPtr samba = server(SambasOwnName)) {
        EXPECT_EQ(samba->childCount(), 0u);
    }

    const Error e = volume->mount(false);
    ASSERT_FALSE(e) << "guest mount: " << e.fullDescription().toStdString();
    EXPECT_EQ(volume->mountKind(), quint64(MountKindInternal));
    EXPECT_EQ(QFileInfo(volume->mountPath()).path(), suite.session->fuseFolder());
    // The share's folder is this server volume's disc volume: linked by the
    // monitor, a remote AFP mount with the volume's identity, not offered.
    const DiscVolumePtr mounted = volume->afpMountedVolume();
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->rootPath(), volume->mountPath());
    EXPECT_EQ(mounted->afpServerVolume(), volume);
    EXPECT_EQ(mounted->UUID(), volume->UUID());
    EXPECT_TRUE(mounted->isRemoteMount());
    EXPECT_TRUE(mounted->isAFPMount());
    EXPECT_FALSE(mounted->isBrowsable());
    EXPECT_FALSE(mounted->supportsHardLinks());
    EXPECT_FALSE(mounted->supportsXAttrs());

    const std::string dst = destination();
    ASSERT_FALSE(dst.empty());
    const std::string archive = dst + "/Archive";
    const std::string source = mounted->rootPath().toStdString();
    JobRun r = copy(volume, source, dst, archive);
    ASSERT_EQ(r.status, WalkerStatusSuccessful) << r.error.fullDescription().toStdString();
    EXPECT_GT(r.bytesCopied, 0u);
    const auto diffs = mirrorDifferences(source, archive);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(archive + bundleNames[0] + "/token")));

    // A second run over the unchanged share copies nothing and changes nothing.
    test::Tree before = test::snapshot(archive);
    r = copy(volume, source, dst, archive);
    ASSERT_EQ(r.status, WalkerStatusSuccessful) << r.error.fullDescription().toStdString();
    EXPECT_EQ(r.bytesCopied, 0u);
    test::Tree after = test::snapshot(archive);
    test::dropArchiveRecord(before);
    test::dropArchiveRecord(after);
    test::CompareOptions same;
    same.inodes = true;
    EXPECT_TRUE(test::differences(before, after, same).empty())
        << ::testing::PrintToString(test::differences(before, after, same));

    // Quitting unmounts what the application mounted, and nothing is left behind.
    const QString folder = volume->mountPointFolder();
    quit();
    EXPECT_FALSE(volume->isMounted());
    EXPECT_TRUE(waitFor([] { return desktopMountPaths().isEmpty(); }, 10000)) << desktopMountPaths().join(' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(folder));
    // GIO's signal took the volume off the list.
    EXPECT_TRUE(waitFor([&] {
        for (const DiscVolumePtr &v : monitor_->Volumes())
            if (v == mounted)
                return false;
        return true;
    }, 10000));
}

TEST_F(ServerEndToEnd, PasswordsComeFromTheKeychainOrThePromptAndGvfsStoresNone)
{
    ASSERT_TRUE(serve());
    const TimeMachineVolumePtr volume = discover(QStringLiteral("Private"));
    ASSERT_TRUE(volume);
    // A stored password that the server refuses: the prompt asks again, the
    // right one mounts and is remembered in place of the wrong one.
    ASSERT_TRUE(test::seedNetworkPassword(VXKeychain::ItemLabel, Capsule, QStringLiteral("backup"),
                                          VXKeychain::Protocol, "Wrong-Pass-0815"));
    user_.answers = {{QStringLiteral("backup"), QStringLiteral("Right-Pass-4711"), true}};
    ASSERT_FALSE(volume->mount(true));
    EXPECT_EQ(user_.prompts, QStringList{QStringLiteral("retry")});
    EXPECT_TRUE(user_.mountFailures.isEmpty());
    EXPECT_EQ(test::readFile(sourceRoot(volume).toStdString() + "/secret.txt"), "private");
    volume->unmount();
    EXPECT_TRUE(waitFor([] { return desktopMountPaths().isEmpty(); }, 10000));

    // Now the keychain's password mounts without asking.
    volume->TMS_parent()->TMS_credentials()->forgetCredentials();
    user_.prompts.clear();
    ASSERT_FALSE(volume->mount(false));
    EXPECT_TRUE(user_.prompts.isEmpty());
    EXPECT_EQ(test::countItems(Capsule), 1);
    // gvfs kept no password of its own (it would be filed under the address).
    for (const QString &address : volume->TMS_parent()->TMS_addresses())
        EXPECT_EQ(test::countItems(address), 0) << address.toStdString();
}

TEST_F(ServerEndToEnd, AServerThatGoesAwayMidCopyFailsTheJobAndDeletesNothing)
{
    ASSERT_TRUE(serve());
    const TimeMachineVolumePtr volume = discover(QStringLiteral("Backups"));
    ASSERT_TRUE(volume);
    ASSERT_FALSE(volume->mount(false));
    const std::string dst = destination();
    const std::string archive = dst + "/Archive";
    const std::string source = sourceRoot(volume).toStdString();
    ASSERT_EQ(copy(volume, source, dst, archive).status, WalkerStatusSuccessful);
    // On the server: a large new file among the general files, copied first;
    // a band gone from the bundle, which only a later phase would delete.
    test::writeRandomFile(suite.backups() + "/Documents/large.bin", 48 << 20, 7);
    ::chmod((suite.backups() + "/Documents/large.bin").c_str(), 0644);
    const std::string band = archive + bundleNames[0] + "/bands/3";
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(band)));
    ASSERT_EQ(::unlink((suite.backups() + bundleNames[0] + "/bands/3").c_str()), 0);

    Walker w;
    std::thread job([&] { copy(volume, source, dst, archive, &w); });
    // Once the large file is on its way, the server is switched off.
    const bool copying = waitFor([&] { return w.bytesCopied() > 0 || w.isFinished(); }, 30000);
    server_->kill();
    job.join();
    EXPECT_TRUE(copying);
    EXPECT_EQ(w.status(), WalkerStatusFailed);
    EXPECT_FALSE(w.getError().isNull());
    EXPECT_FALSE(w.getError().fullDescription().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(band))) << "deleted after the server had gone";
    // The share as it was, for the cases after this one.
    QFile::remove(QString::fromStdString(suite.backups() + "/Documents/large.bin"));
    test::writeRandomFile(suite.backups() + bundleNames[0] + "/bands/3", 16 * 1024, 3);
}

TEST_F(ServerEndToEnd, AnNT1OnlyServerNamesTheCauseAndIsReachedWhereTheClientAllows)
{
    ASSERT_TRUE(serve(QStringLiteral("NT1")));
    const TimeMachineVolumePtr volume = discover(QStringLiteral("Backups"));
    ASSERT_TRUE(volume);
    const Error e = volume->mount(true);
    EXPECT_EQ(e.code, EPROTONOSUPPORT);
    EXPECT_TRUE(e.description.contains(QLatin1String("NT1"))) << e.description.toStdString();
    EXPECT_TRUE(e.description.contains(QLatin1String("client min protocol"))) << e.description.toStdString();
    EXPECT_TRUE(user_.prompts.isEmpty()) << "not a login failure";
    ASSERT_EQ(user_.mountFailures.size(), 1) << "the user is told";
    EXPECT_EQ(user_.mountFailures[0].description, e.description);

    const QString conf = suite.session->home() + QStringLiteral("/.smb/smb.conf");
    QDir().mkpath(QFileInfo(conf).path());
    test::writeFile(conf.toStdString(), "[global]\n  client min protocol = NT1\n");
    EXPECT_FALSE(volume->mount(false));
    QFile::remove(conf);
    ASSERT_TRUE(volume->isMounted());
    const std::string dst = destination();
    const JobRun r = copy(volume, sourceRoot(volume).toStdString(), dst, dst + "/Archive");
    EXPECT_EQ(r.status, WalkerStatusSuccessful) << r.error.fullDescription().toStdString();
}

TEST_F(ServerEndToEnd, AShareMountedAlreadyIsRecognisedAndEjected)
{
    ASSERT_TRUE(serve());
    const TimeMachineVolumePtr volume = discover(QStringLiteral("Backups"));
    ASSERT_TRUE(volume);
    // The user mounted the share by its address with the desktop's own tool.
    auto userMount = [] {
        QString out;
        return test::run(QStringLiteral("gio"), {QStringLiteral("mount"), QStringLiteral("-a"),
                                                 QStringLiteral("smb://169.254.10.1/backups")},
                         &out) == 0;
    };
    ASSERT_TRUE(userMount());
    // GIO's signal brings it into the list, linked to the server volume.
    ASSERT_TRUE(waitFor([&] { return volume->afpMountedVolume() != nullptr; }, 10000));
    const QString theirs = volume->afpMountedVolume()->rootPath();
    EXPECT_TRUE(volume->afpMountedVolume()->isBrowsable()) << "the user's own volume";
    // Ejected, and mounted again the application's way.
    const Error e = volume->mount(false);
    ASSERT_FALSE(e) << e.fullDescription().toStdString();
    EXPECT_EQ(volume->mountKind(), quint64(MountKindInternal));
    ASSERT_TRUE(volume->afpMountedVolume());
    EXPECT_EQ(volume->afpMountedVolume()->displayName(), QStringLiteral("Backups on Capsule"));
    volume->unmount();
    // Both mounts leave the list as GIO reports them gone.
    auto shareVolumes = [&] {
        int n = 0;
        for (const DiscVolumePtr &v : monitor_->Volumes())
            n += v->isAFPMount();
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return desktopMountPaths().isEmpty() && shareVolumes() == 0; }, 10000));

    // gvfs gives up a mount of its own even while files of it are open: a
    // desktop mount is always ejected. (A mount that cannot be ejected, and is
    // used as it is, is a kernel one of another user's: see the mount tests.)
    ASSERT_TRUE(userMount());
    ASSERT_TRUE(waitFor([&] { return volume->afpMountedVolume() && volume->afpMountedVolume()->isBrowsable(); }, 10000));
    QFile open(volume->afpMountedVolume()->rootPath() + QStringLiteral("/Readme.txt"));
    ASSERT_TRUE(waitFor([&] { return open.open(QIODevice::ReadOnly); }, 5000));
    const Error again = volume->mount(false);
    ASSERT_FALSE(again) << again.fullDescription().toStdString();
    EXPECT_EQ(volume->mountKind(), quint64(MountKindInternal));
    ASSERT_TRUE(volume->afpMountedVolume());
    EXPECT_EQ(volume->afpMountedVolume()->rootPath(), theirs); // the same folder, a mount of ours now
    EXPECT_FALSE(volume->afpMountedVolume()->isBrowsable());
}

TEST_F(ServerEndToEnd, LeftoversAreCleanedExactlyWhenTheApplicationMadeThem)
{
    ASSERT_TRUE(serve());
    // An earlier run (a process of its own) left a mount of the private share.
    QString output;
    const int code = test::runTestsAsUser(
        QString(), QStringLiteral("ServerChild.LeavesAMountBehind"),
        {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), suite.session->busAddress()},
         {QStringLiteral("HOME"), suite.session->home()},
         {QStringLiteral("XDG_RUNTIME_DIR"), suite.session->runtimeDir()},
         {QStringLiteral("XDG_DATA_HOME"), qEnvironmentVariable("XDG_DATA_HOME")},
         {QStringLiteral("PLENAR_TEST_KEEP_XDG"), QStringLiteral("1")}},
        &output);
    ASSERT_EQ(code, 0) << output.toStdString();
    // The user's own mount of the other share.
    ASSERT_EQ(test::run(QStringLiteral("gio"), {QStringLiteral("mount"), QStringLiteral("-a"),
                                                QStringLiteral("smb://169.254.10.1/backups")}),
              0);
    // (A share mounted again at the folder it had a moment ago answers after a second.)
    ASSERT_TRUE(waitFor([] {
        for (const netfs::DesktopShareMount &m : netfs::desktopShareMounts())
            if (!QFileInfo(m.path).isDir())
                return false;
        return netfs::desktopShareMounts().size() == 2;
    }, 5000));
    // That run also left the record of a mount that went after it had ended.
    const QString stale = TimeMachineVolume::mountPointDirectory() + QStringLiteral("/Gone");
    ASSERT_TRUE(QFileInfo::exists(stale));

    monitor_ = ContainerMonitor::sharedInstance();
    monitor_->start();
    QStringList leftovers, kept;
    for (const DiscVolumePtr &v : monitor_->Volumes()) {
        if (!v->isAFPMount())
            continue;
        if (TimeMachineVolume::isLeftoverMount(*v)) {
            leftovers.append(v->afpVolumeName());
            EXPECT_TRUE(TimeMachineVolume::removeLeftoverMount(*v));
        } else {
            kept.append(v->afpVolumeName());
        }
    }
    EXPECT_EQ(leftovers, QStringList{QStringLiteral("Private")});
    EXPECT_EQ(kept, QStringList{QStringLiteral("backups")});
    TimeMachineVolume::removeStaleMountRecords();
    EXPECT_FALSE(QFileInfo::exists(stale));
    EXPECT_EQ(desktopMountPaths().size(), 1);
    EXPECT_TRUE(QDir(TimeMachineVolume::mountPointDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(ServerEndToEnd, ABundleTokenLockOfAnotherClientIsNotSeenThroughTheDesktopsFolder)
{
    ASSERT_TRUE(serve());
    const TimeMachineVolumePtr volume = discover(QStringLiteral("Backups"));
    ASSERT_TRUE(volume);
    ASSERT_FALSE(volume->mount(false));
    const std::string bundle = sourceRoot(volume).toStdString() + bundleNames[0];
    int fd = -1;
    ASSERT_EQ(tryLockBundle(bundle, fd), BundleLocked);
    // The lock stays on this computer: the server holds no lock for the token
    // (the share is open without any deny mode, and no byte range is locked)...
    QString locks;
    test::run(QStringLiteral("smbstatus"), {QStringLiteral("-s"), server_->configFile(), QStringLiteral("-B")}, &locks);
    for (const QString &line : locks.split(QLatin1Char('\n')))
        if (line.contains(QLatin1String("sparsebundle/token"))) {
            EXPECT_TRUE(line.contains(QLatin1String("DENY_NONE"))) << line.toStdString();
        }
    const qsizetype ranges = locks.indexOf(QLatin1String("Byte range locks"));
    EXPECT_TRUE(ranges < 0 || !locks.mid(ranges).contains(QLatin1String("token"))) << locks.toStdString();
    // ...and another client of the share, with a lock of its own on the
    // token, sees it free too.
    QString output;
    EXPECT_EQ(test::runTestsAsUser(QStringLiteral("nobody"), QStringLiteral("ServerChild.LocksTheTokenAsAnotherClient"),
                                   {{QStringLiteral("PLENAR_TEST_CHILD_SESSION"), QStringLiteral("1")}}, &output),
              0)
        << output.toStdString();
    ::close(fd);
}

TEST_F(ServerEndToEnd, AnOrdinaryUserMountsCopiesAndUnmounts)
{
    ASSERT_TRUE(serve());
    const TimeMachineVolumePtr volume = discover(QStringLiteral("Backups"));
    ASSERT_TRUE(volume);
    QString output;
    EXPECT_EQ(test::runTestsAsUser(QStringLiteral("nobody"), QStringLiteral("ServerChild.CopiesAsAnOrdinaryUser"),
                                   {{QStringLiteral("PLENAR_TEST_CHILD_SESSION"), QStringLiteral("1")},
                                    {QStringLiteral("PLENAR_TEST_SERVER_ADDRESSES"),
                                     volume->TMS_parent()->TMS_addresses().join(QLatin1Char(' '))}},
                                   &output),
              0)
        << output.toStdString();
}

TEST_F(ServerEndToEnd, ALogoutsSignalUnmountsAsQuittingDoes)
{
    ASSERT_TRUE(serve());
    for (const char *signal : {"TERM", "HUP"}) {
        QString output;
        const int code = test::runTestsAsUser(
            QString(), QStringLiteral("ServerChild.EndsBySignal"),
            {{QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), suite.session->busAddress()},
             {QStringLiteral("HOME"), suite.session->home()},
             {QStringLiteral("XDG_RUNTIME_DIR"), suite.session->runtimeDir()},
             {QStringLiteral("XDG_DATA_HOME"), qEnvironmentVariable("XDG_DATA_HOME")},
             {QStringLiteral("PLENAR_TEST_KEEP_XDG"), QStringLiteral("1")},
             {QStringLiteral("PLENAR_TEST_SIGNAL"), QString::fromLatin1(signal)}},
            &output);
        EXPECT_EQ(code, -1) << signal << ": ended by the signal\n" << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String("mounted, now the signal"))) << output.toStdString();
        EXPECT_TRUE(waitFor([] { return desktopMountPaths().isEmpty(); }, 10000)) << signal;
        EXPECT_TRUE(
            QDir(TimeMachineVolume::mountPointDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty())
            << signal;
    }
}

// --- cases that the parent runs in a child process

class ServerChild : public test::ChildCases {
protected:
    void SetUp() override
    {
        test::ChildCases::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        CredentialPrompter::install(&user_);
        QStringList addresses = qEnvironmentVariable("PLENAR_TEST_SERVER_ADDRESSES").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (addresses.isEmpty())
            addresses = {QStringLiteral("169.254.10.1")};
        server_ = TimeMachineServer::newWithName(Capsule, QStringLiteral("vm.local."));
        server_->setTMS_addresses(addresses);
        server_->addVolume(QStringLiteral("Backups"));
        server_->addVolume(QStringLiteral("Private"));
    }
    void TearDown() override { CredentialPrompter::install(nullptr); }
    TimeMachineVolumePtr volume(const QString &name) const
    {
        for (const FileContainerPtr &c : server_->childEnumerator())
            if (c->displayName() == name)
                return std::dynamic_pointer_cast<TimeMachineVolume>(c);
        return nullptr;
    }
    // Without the monitor, the mount's own notification links it.
    void linkMounts()
    {
        context_ = std::make_unique<QObject>();
        NotificationCenter::workspaceCenter().addObserver(
            QStringLiteral("NSWorkspaceDidMountNotification"), nullptr, context_.get(), [this](const Notification &n) {
                const QString path = n.userInfo.value(QStringLiteral("NSDevicePath")).toString();
                if (DiscVolumePtr v = DiscVolume::newWithPath(path))
                    cross_link(v, server_);
            });
    }
    TimeMachineServerPtr server_;
    ScriptedUser user_;
    std::unique_ptr<QObject> context_;
};

TEST_F(ServerChild, LeavesAMountBehind)
{
    user_.answers = {{QStringLiteral("backup"), QStringLiteral("Right-Pass-4711")}};
    const TimeMachineVolumePtr v = volume(QStringLiteral("Private"));
    ASSERT_FALSE(v->mount(true));
    ASSERT_TRUE(v->isMounted());
    const QString gone = TimeMachineVolume::mountPointDirectory() + QStringLiteral("/Gone");
    QDir().mkpath(gone);
    netfs::DesktopShareMount record;
    record.path = session() ? session()->fuseFolder() : qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/gvfs");
    record.path += QStringLiteral("/smb-share:server=169.254.10.1,share=gone");
    ASSERT_TRUE(netfs::writeDesktopMountRecord(gone, record));
    // Ends without unmounting, as a crash would.
    std::fflush(stdout);
    ::_exit(0);
}

TEST_F(ServerChild, LocksTheTokenAsAnotherClient)
{
    ASSERT_NE(geteuid(), 0u);
    const TimeMachineVolumePtr v = volume(QStringLiteral("Backups"));
    linkMounts();
    ASSERT_FALSE(v->mount(false));
    int fd = -1;
    EXPECT_EQ(tryLockBundle(sourceRoot(v).toStdString() + bundleNames[0], fd), BundleLocked)
        << "another client's lock is not seen here";
    ::close(fd);
    v->unmount();
}

TEST_F(ServerChild, CopiesAsAnOrdinaryUser)
{
    ASSERT_NE(geteuid(), 0u);
    const TimeMachineVolumePtr v = volume(QStringLiteral("Backups"));
    linkMounts();
    ASSERT_FALSE(v->mount(false)) << "the kernel refuses this user; the desktop mounts";
    ASSERT_EQ(QFileInfo(v->mountPath()).path(), session()->fuseFolder());
    test::TempDir dst;
    const std::string archive = dst / "Archive";
    const std::string source = sourceRoot(v).toStdString();
    ASSERT_FALSE(source.empty());
    JobRun r = copy(v, source, dst.path(), archive);
    ASSERT_EQ(r.status, WalkerStatusSuccessful) << r.error.fullDescription().toStdString();
    const auto diffs = mirrorDifferences(source, archive);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    r = copy(v, source, dst.path(), archive);
    EXPECT_EQ(r.status, WalkerStatusSuccessful);
    EXPECT_EQ(r.bytesCopied, 0u);
    NotificationCenter::defaultCenter().post(QStringLiteral("NSApplicationWillTerminateNotification"), nullptr);
    EXPECT_TRUE(waitFor([] { return desktopMountPaths().isEmpty(); }, 10000));
}

TEST_F(ServerChild, EndsBySignal)
{
    const TimeMachineVolumePtr v = volume(QStringLiteral("Backups"));
    ASSERT_FALSE(v->mount(false));
    installTerminationSignalHandlers();
    std::printf("mounted, now the signal\n");
    std::fflush(stdout);
    ::kill(getpid(), qEnvironmentVariable("PLENAR_TEST_SIGNAL") == QLatin1String("HUP") ? SIGHUP : SIGTERM);
    waitFor([] { return false; }, 10000);
    ADD_FAILURE() << "still running";
}

} // namespace
