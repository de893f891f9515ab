// Mounting against a real smbd: through the desktop (GIO and the gvfs
// daemons of a session of the test's own), as root and as another user, and
// the kernel backend's choice of dialect.
#include "platform/netfs/DesktopMounts.h"
#include "platform/netfs/KernelSMB.h"
#include "platform/netfs/NetFS.h"
#include "platform/netfs/SmbProbe.h"
#include "kit/ApplicationXtras.h"
#include "kit/NotificationCenter.h"
#include "platform/volumes/MountWatcher.h"

#include "AvahiNamespace.h"
#include "KeyringSupport.h"
#include "SambaServer.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

using namespace plenar;
using test::waitFor;

namespace {

// The cases know the server by this name only inside the URL and in the mount's record. The
// address to connect to travels separately, under NetFSServerAddressesKey, so the name and the
// address can be varied independently.
const QString Server = QStringLiteral("Capsule");

QString shareURL(const QString &volume)
{
    return QStringLiteral("afp://%1._afpovertcp._tcp.local./%2").arg(Server, volume);
}

// What the cases share: the namespace, the session, the shares' files.
struct Suite {
    std::unique_ptr<test::NetworkNamespace> ns;
    std::unique_ptr<test::DesktopSession> session;
    std::unique_ptr<test::TempDir> files;
    // Why set-up stopped early. SetUp prints it as the reason for skipping when there is no
    // session.
    std::string skip;
};
Suite suite;

QString serverAddress()
{
    // The variable lets a child process be told which address the parent's server uses. Without
    // it, both the server and the mounts take the namespace's address(2).
    const QString given = qEnvironmentVariable("PLENAR_TEST_SMB_ADDRESS");
    return given.isEmpty() ? test::NetworkNamespace::address(2) : given;
}

// A folder for a mount, in the mount-point folder (where the records of the
// desktop's mounts are looked for), which only this user may write.
QString mountFolder(const QString &name)
{
    const QString base = applicationUserSupportDirectory();
    // One mkpath makes the base and the folder below it. The mode is then set on the base
    // explicitly, because the umask alone might leave it open to others.
    QDir().mkpath(base + QLatin1Char('/') + name);
    ::chmod(QFile::encodeName(base).constData(), 0700);
    return base + QLatin1Char('/') + name;
}

// The folder is the one handed to the mount call, while mountPoint is where the share really
// appeared. For a desktop mount the two differ, and NetFSUnmount is given both. The status stays
// -1 until a mount has been tried.
struct Mounted {
    int status = -1;
    QString mountPoint, detail, folder;
};

// Blocks until the mount has succeeded or failed. Leaving out user and password asks as a guest.
// The default address is worked out anew at each call. Callers that expect a failure remove the
// returned folder themselves, since mountFolder has created it before the attempt.
Mounted mountShare(const QString &volume, const QString &user = {}, const QString &password = {},
                   const QString &address = serverAddress(), const QString &folderName = QStringLiteral("Backups"))
{
    Mounted m;
    m.folder = mountFolder(folderName);
    QStringList points;
    m.status = NetFSMountURLSync(shareURL(volume), m.folder, user, password,
                                 {{NetFSServerAddressesKey, QStringList{address}}},
                                 {{QStringLiteral("MountFlags"), 0x1010001d}}, &points, &m.detail);
    // A failed mount may report no points; value(0) then gives an empty string instead of reading
    // past the end.
    m.mountPoint = points.value(0);
    return m;
}

bool desktopMountGone(const QString &path)
{
    for (const netfs::DesktopShareMount &m : netfs::desktopShareMounts())
        if (m.path == path)
            return false;
    return true;
}

// The suite's namespace, session and files are built once, while each case starts the server it
// needs through startServer. TearDown then puts back the process-wide settings and removes
// leftover mounts, so that cases do not depend on their order.
class DesktopMount : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (test::isTestChild())
            return;
        if (!test::isRoot()) {
            suite.skip = "needs root (smbd, a network namespace); CI runs as root";
            return;
        }
        suite.ns = test::NetworkNamespace::start(&suite.skip);
        // Joining has to come before the session starts: processes inherit the network namespace
        // of their parent, so daemons started earlier would not reach the server's address.
        if (!suite.ns || !test::joinNetworkNamespace(suite.ns->name(), &suite.skip))
            return;
        suite.session = test::DesktopSession::start(&suite.skip);
        if (!suite.session)
            return;
        // Created only once the session exists, so a non-null session also means that the shares'
        // files are there.
        suite.files = std::make_unique<test::TempDir>();
        const std::string f = suite.files->path();
        QDir().mkpath(QString::fromStdString(f + "/backups/Mac.sparsebundle"));
        QDir().mkpath(QString::fromStdString(f + "/private"));
        test::writeFile(f + "/backups/Mac.sparsebundle/token", "token");
        test::writeFile(f + "/backups/readme.txt", "backup");
        test::writeFile(f + "/private/secret.txt", "private");
        // Done last, when the whole tree has been written, so that it covers the files as well as
        // the folders.
        test::makeReadableByServer(QString::fromStdString(f));
    }
    static void TearDownTestSuite()
    {
        // Undone in reverse of the dependencies: the session's processes run inside the namespace,
        // so they go first.
        suite.session.reset();
        suite.ns.reset();
        suite.files.reset();
    }
    void SetUp() override
    {
        if (test::isTestChild())
            GTEST_SKIP() << "runs in the parent";
        // The session is the last part of set-up that can fail, so this one test covers a missing
        // root, namespace or session alike.
        if (!suite.session)
            GTEST_SKIP() << suite.skip;
    }
    // GoogleTest calls this even when SetUp has skipped, so nothing here may assume a session or a
    // server.
    void TearDown() override
    {
        // The replacement call may hold references to a case's local variables, which are gone by
        // now. It must not survive into the next case.
        netfs::setKernelMountCall(nullptr);
        setNetFSBackendChoice(NetFSBackendChoice::Automatic);
        // Whatever a failed case left mounted goes before its server.
        for (const netfs::DesktopShareMount &m : netfs::desktopShareMounts())
            NetFSUnmount(m.path, m.recordFolder, true, 10000);
        server_.reset();
    }
    // Usable several times within a case: the old server is stopped first because the new one
    // takes the same address. Backups admits guests, while Private needs the user listed below.
    bool startServer(const QString &protocol = {})
    {
        server_.reset();
        test::SambaServer::Options o;
        o.address = serverAddress();
        o.protocol = protocol;
        const std::string f = suite.files->path();
        o.shares = {{QStringLiteral("Backups"), f + "/backups", true, true},
                    {QStringLiteral("Private"), f + "/private", false, false}};
        o.users = {{QStringLiteral("backup"), QStringLiteral("Right-Pass-4711")}};
        std::string why;
        server_ = test::SambaServer::start(o, &why);
        // ASSERT macros work only in functions returning void, so the failure is recorded here and
        // the caller stops the case with ASSERT_TRUE on the result.
        EXPECT_TRUE(server_) << why;
        return server_ != nullptr;
    }

    std::unique_ptr<test::SambaServer> server_;
};

TEST_F(DesktopMount, AGuestMountIsReadThroughTheDesktopsFolderAndUndone)
{
    ASSERT_TRUE(startServer());
    setNetFSBackendChoice(NetFSBackendChoice::Desktop);
    const Mounted m = mountShare(QStringLiteral("Backups"));
    ASSERT_EQ(m.status, 0) << m.detail.toStdString();
    // The share shows up below the session's FUSE folder, not in the folder that was passed in,
    // which serves for the record.
    EXPECT_EQ(QFileInfo(m.mountPoint).path(), suite.session->fuseFolder());
    EXPECT_EQ(test::readFile(m.mountPoint.toStdString() + "/readme.txt"), "backup");
    // The mount knows itself as ours, under the names it was asked for.
    const auto share = netfs::desktopShareMountAt(m.mountPoint);
    ASSERT_TRUE(share);
    EXPECT_TRUE(share->ours);
    EXPECT_EQ(share->serverName, Server);
    EXPECT_EQ(share->volumeName, QStringLiteral("Backups"));
    // The share's own name is in lower case, while volumeName keeps the spelling of the request.
    EXPECT_EQ(share->share, QStringLiteral("backups"));
    EXPECT_EQ(share->recordFolder, m.folder);
    EXPECT_TRUE(netfs::desktopMountRecordedHere(m.folder));
    // Mounted already: recognised, wherever it is asked for.
    const Mounted again = mountShare(QStringLiteral("BACKUPS"), {}, {}, serverAddress(), QStringLiteral("Other"));
    // Neither the capitals in BACKUPS nor the different folder makes it another share: the result
    // is EEXIST, not a second mount.
    EXPECT_EQ(again.status, EEXIST) << again.detail.toStdString();
    // Removes what mountFolder created for the refused attempt. QDir::rmdir takes only an empty
    // folder, so it cannot delete contents.
    QDir().rmdir(again.folder);

    EXPECT_EQ(NetFSUnmount(m.mountPoint, m.folder), 0);
    EXPECT_TRUE(desktopMountGone(m.mountPoint));
    EXPECT_FALSE(QFileInfo::exists(m.folder)); // its record went with it
}

TEST_F(DesktopMount, LoginsAreAnsweredWithOurCredentialsAndNoneIsStored)
{
    ASSERT_TRUE(startServer());
    setNetFSBackendChoice(NetFSBackendChoice::Desktop);
    // Times the wrong password alone. Handing the same password back each time gvfs asks would
    // drag the attempt out, which the limit below would catch.
    QElapsedTimer t;
    t.start();
    Mounted m = mountShare(QStringLiteral("Private"), QStringLiteral("backup"), QStringLiteral("Wrong-Pass-0815"));
    EXPECT_EQ(m.status, EACCES) << m.detail.toStdString();
    EXPECT_LT(t.elapsed(), 15000); // asked again by gvfs, declined at once
    m = mountShare(QStringLiteral("Private"));
    EXPECT_EQ(m.status, EACCES) << "guest on a share for users only: " << m.detail.toStdString();
    // The correct login comes after two refusals on purpose: neither may leave anything behind
    // that spoils a later attempt on the same share.
    m = mountShare(QStringLiteral("Private"), QStringLiteral("backup"), QStringLiteral("Right-Pass-4711"));
    ASSERT_EQ(m.status, 0) << m.detail.toStdString();
    EXPECT_EQ(test::readFile(m.mountPoint.toStdString() + "/secret.txt"), "private");
    // gvfs kept no password of its own in the keyring.
    EXPECT_EQ(test::countItems(serverAddress()), 0);
    EXPECT_EQ(NetFSUnmount(m.mountPoint, m.folder), 0);
}

TEST_F(DesktopMount, RefusalsNameTheirCause)
{
    ASSERT_TRUE(startServer());
    setNetFSBackendChoice(NetFSBackendChoice::Desktop);
    struct Case {
        const char *what;
        QString volume, address;
        int status;
    };
    const Case cases[] = {
        {"no such share", QStringLiteral("Nope"), serverAddress(), ENOENT},
        {"no server listening there", QStringLiteral("Backups"), test::NetworkNamespace::address(1), EHOSTUNREACH},
        {"no host at the address", QStringLiteral("Backups"), QStringLiteral("169.254.20.9"), EHOSTUNREACH},
    };
    for (const Case &c : cases) {
        const Mounted m = mountShare(c.volume, {}, {}, c.address);
        EXPECT_EQ(m.status, c.status) << c.what << ": " << m.detail.toStdString();
        EXPECT_FALSE(m.detail.isEmpty()) << c.what;
        QDir().rmdir(m.folder);
    }
}

TEST_F(DesktopMount, AnNT1OnlyServerIsNamedAndReachedWhereTheClientAllows)
{
    ASSERT_TRUE(startServer(QStringLiteral("NT1")));
    setNetFSBackendChoice(NetFSBackendChoice::Desktop);
    Mounted m = mountShare(QStringLiteral("Backups"));
    EXPECT_EQ(m.status, EPROTONOSUPPORT) << m.detail.toStdString();
    // The status alone would not tell the user what to change, so the text has to name the old
    // protocol.
    EXPECT_TRUE(m.detail.contains(QLatin1String("SMB1"))) << m.detail.toStdString();
    // The desktop's client takes SMB1 once the user's own configuration allows it.
    const QString conf = suite.session->home() + QStringLiteral("/.smb/smb.conf");
    QDir().mkpath(QFileInfo(conf).path());
    test::writeFile(conf.toStdString(), "[global]\n  client min protocol = NT1\n");
    m = mountShare(QStringLiteral("Backups"));
    EXPECT_EQ(m.status, 0) << m.detail.toStdString();
    // Removed before the result is looked at, because later cases share this home and would
    // otherwise accept SMB1 too. For the same reason the check above is an EXPECT, which does not
    // leave the case early.
    QFile::remove(conf);
    if (m.status == 0) {
        EXPECT_EQ(test::readFile(m.mountPoint.toStdString() + "/readme.txt"), "backup");
        EXPECT_EQ(NetFSUnmount(m.mountPoint, m.folder), 0);
    }
}

TEST_F(DesktopMount, TheProbeTellsWhichDialectsAServerSpeaks)
{
    // The first value is the protocol given to the server, the second what the probe must make of
    // it. An empty protocol sets no restriction from the test's side.
    const std::pair<QString, netfs::SmbDialects> cases[] = {
        {QString(), netfs::SmbDialects::Smb2OrLater},
        {QStringLiteral("SMB2_02"), netfs::SmbDialects::Smb2Only},
        {QStringLiteral("NT1"), netfs::SmbDialects::Smb1Only},
    };
    for (const auto &[protocol, expected] : cases) {
        ASSERT_TRUE(startServer(protocol));
        QString detail;
        EXPECT_EQ(netfs::probeSmbDialects(serverAddress(), 445, 3000, &detail), expected)
            << protocol.toStdString() << ": " << detail.toStdString();
    }
    // The address remains in the namespace but nothing listens there any more, which the probe
    // must report as Unreachable, not as some dialect.
    server_.reset();
    EXPECT_EQ(netfs::probeSmbDialects(serverAddress(), 445, 3000), netfs::SmbDialects::Unreachable);
}

TEST_F(DesktopMount, TheKernelBackendFallsBackToTheDialectTheServerSpeaks)
{
    QList<QByteArray> options;
    QList<int> answers;
    // Stands in for the kernel's mount: it notes the options of each attempt and returns the next
    // scripted errno. Once the script is used up it returns 0, so an attempt too many looks like
    // success here and is caught by the count of options below. Appending copies the text, which
    // therefore outlives the call.
    netfs::setKernelMountCall([&](const char *, const char *, const char *o) {
        options.append(o);
        return answers.isEmpty() ? 0 : answers.takeFirst();
    });
    setNetFSBackendChoice(NetFSBackendChoice::Kernel);
    struct Case {
        QString protocol;
        QList<int> answers;
        int status;
        QList<QByteArray> dialects;
    };
    // Each row gives the server's protocol, the scripted answers, the final status and the
    // dialects expected in order. In the first, "vers=default" gets ECONNRESET, the server turns
    // out to speak NT1, and "vers=1.0" gets 0, so the status is 0 after two attempts. With an
    // unrestricted server the same ECONNRESET ends after one attempt as EHOSTUNREACH.
    const Case cases[] = {
        // Refused the newest dialects: then the oldest that the server speaks.
        {QStringLiteral("NT1"), {ECONNRESET, 0}, 0, {"vers=default", "vers=1.0"}},
        {QStringLiteral("SMB2_02"), {EHOSTDOWN, 0}, 0, {"vers=default", "vers=2.0"}},
        // The client itself refuses SMB1: said as such.
        {QStringLiteral("NT1"), {ECONNRESET, EINVAL}, EPROTONOSUPPORT, {"vers=default", "vers=1.0"}},
        // A server of today that failed for another reason is not asked again.
        {QString(), {ECONNRESET}, EHOSTUNREACH, {"vers=default"}},
        {QString(), {EACCES}, EACCES, {"vers=default"}},
    };
    for (const Case &c : cases) {
        // Only the mount call is simulated. The server is real, because the fallback depends on
        // what it speaks.
        ASSERT_TRUE(startServer(c.protocol));
        options.clear();
        answers = c.answers;
        const Mounted m = mountShare(QStringLiteral("Backups"));
        EXPECT_EQ(m.status, c.status) << c.protocol.toStdString() << ": " << m.detail.toStdString();
        // Has to be an ASSERT: the loop below uses one index for both lists and would run past the
        // shorter one.
        ASSERT_EQ(options.size(), c.dialects.size()) << c.protocol.toStdString();
        for (qsizetype i = 0; i < options.size(); ++i)
            EXPECT_TRUE(options[i].contains(c.dialects[i])) << options[i].constData();
        if (c.status) {
            EXPECT_FALSE(m.detail.isEmpty());
        }
        // Nothing was really mounted, even where the status is 0, so the folder is simply removed
        // without an unmount.
        QDir().rmdir(m.folder);
    }
}

TEST_F(DesktopMount, TheAutomaticChoiceMountsThroughTheDesktopWhenTheKernelCannot)
{
    // With cifs available, root's mount would succeed in the kernel and never reach the desktop,
    // so the check on the FUSE folder would fail.
    if (test::kernelHasFileSystem(QStringLiteral("cifs")))
        GTEST_SKIP() << "this kernel has cifs: root mounts with it";
    ASSERT_TRUE(startServer());
    // No backend is chosen here: the case relies on Automatic, which TearDown restores after each
    // case.
    const Mounted m = mountShare(QStringLiteral("Backups"));
    ASSERT_EQ(m.status, 0) << m.detail.toStdString();
    EXPECT_EQ(QFileInfo(m.mountPoint).path(), suite.session->fuseFolder());
    EXPECT_EQ(NetFSUnmount(m.mountPoint, m.folder), 0);
}

// Mounts and unmounts through GIO, waiting for the workspace's notifications
// of both; true when they came, on the main thread, with the share's folder.
bool mountSignalsArrive(std::string *why)
{
    // The result is whether why is still empty at the end, so callers must pass an empty string.
    QStringList mounted, unmounted;
    bool onMain = true;
    // Declared after the lists and the flag that the observers capture by reference, so it is
    // destroyed before them. It is the context the observers are registered with.
    QObject context;
    auto &center = NotificationCenter::workspaceCenter();
    for (const QString &name : {volumes::MountWatcher::DidMountNotification, volumes::MountWatcher::DidUnmountNotification})
        center.addObserver(name, nullptr, &context, [&](const Notification &n) {
            // Once false it stays false, so a single notification on a wrong thread is enough to
            // fail.
            onMain = onMain && QThread::currentThread() == QCoreApplication::instance()->thread();
            (n.name == volumes::MountWatcher::DidMountNotification ? mounted : unmounted)
                .append(n.userInfo.value(volumes::MountWatcher::DevicePathKey).toString());
        });
    // Brought up before the mount, so that it is already watching when the share appears.
    netfs::DesktopMountWatcher::shared();
    setNetFSBackendChoice(NetFSBackendChoice::Desktop);
    const Mounted m = mountShare(QStringLiteral("Backups"));
    if (m.status != 0) {
        *why = "mount: " + m.detail.toStdString();
        return false;
    }
    // The mount table does not change for a desktop mount: only GIO says so.
    if (!waitFor([&] { return mounted.contains(m.mountPoint); }, 10000))
        *why = "no mount notification for " + m.mountPoint.toStdString();
    // Runs even if the mount notification never came, so the share is not left mounted for whoever
    // runs next.
    NetFSUnmount(m.mountPoint, m.folder);
    // Skipped after an earlier failure, which keeps the first reason and saves another ten seconds
    // of waiting.
    if (why->empty() && !waitFor([&] { return unmounted.contains(m.mountPoint); }, 10000))
        *why = "no unmount notification for " + m.mountPoint.toStdString();
    if (why->empty() && !onMain)
        *why = "a notification came on another thread";
    return why->empty();
}

TEST_F(DesktopMount, GIOsMountSignalsArriveOnTheMainThreadWithOrWithoutQtsGlibDispatcher)
{
    ASSERT_TRUE(startServer());
    // Qt runs GLib's main context itself: its GLib event dispatcher is in use.
    EXPECT_TRUE(netfs::qtDispatchesGlibMainContext());
    std::string why;
    EXPECT_TRUE(mountSignalsArrive(&why)) << why;
    // Without it (QT_NO_GLIB), a timer runs the context instead.
    QString output;
    // This needs a process of its own: Qt picks its event dispatcher when the application object
    // is set up, so setting QT_NO_GLIB here would come too late. The child gets this session's
    // bus, home and runtime folder and so talks to the same gvfs. The run above has unmounted the
    // share by then, otherwise the child would meet EEXIST.
    const int code = test::runTestsAsUser(
        QString(), QStringLiteral("DesktopChild.MountSignalsWithoutQtsGlibDispatcher"),
        {{QStringLiteral("QT_NO_GLIB"), QStringLiteral("1")},
         {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), suite.session->busAddress()},
         {QStringLiteral("HOME"), suite.session->home()},
         {QStringLiteral("XDG_RUNTIME_DIR"), suite.session->runtimeDir()}},
        &output);
    EXPECT_EQ(code, 0) << output.toStdString();
}

TEST_F(DesktopMount, AnUnmountDoesNotWaitForAServerThatHasGoneSilent)
{
    ASSERT_TRUE(startServer());
    setNetFSBackendChoice(NetFSBackendChoice::Desktop);
    const Mounted m = mountShare(QStringLiteral("Backups"));
    ASSERT_EQ(m.status, 0) << m.detail.toStdString();
    // Frozen only after the mount has succeeded, so that the unmount is the first thing to meet
    // the silence.
    server_->freeze();
    QElapsedTimer t;
    t.start();
    // The call may wait 2000 ms, then has to give up with EINPROGRESS. The limit of 5000 ms leaves
    // room for a slow machine while still telling a bounded wait from an endless one.
    const int status = NetFSUnmount(m.mountPoint, m.folder, false, 2000);
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(status, EINPROGRESS);
    // The folder has to stay while the unmount is unfinished, since it holds the mount's record.
    EXPECT_TRUE(QFileInfo::exists(m.folder));
    server_->thaw();
    // The unmount goes on by itself, and takes its folder along when done.
    EXPECT_TRUE(waitFor([&] { return desktopMountGone(m.mountPoint) && !QFileInfo::exists(m.folder); }, 60000));
    // With the mount and its folder gone, no unmount may still be counted as pending.
    EXPECT_TRUE(NetFSWaitForUnmounts(1000));
}

TEST_F(DesktopMount, AnOrdinaryUserMountsThroughTheDesktop)
{
    ASSERT_TRUE(startServer());
    QString output;
    // The two runs differ in PLENAR_TEST_CHILD_SESSION: with it the child is expected to mount
    // through a desktop, without it to find none. Both use this case's server, whose address they
    // get through the environment. A failed check in the child shows as a non-zero exit code, and
    // its output is printed here.
    EXPECT_EQ(test::runTestsAsUser(QStringLiteral("nobody"), QStringLiteral("DesktopChild.MountsAsAnOrdinaryUser"),
                                   {{QStringLiteral("PLENAR_TEST_CHILD_SESSION"), QStringLiteral("1")},
                                    {QStringLiteral("PLENAR_TEST_SMB_ADDRESS"), serverAddress()}},
                                   &output),
              0)
        << output.toStdString();
    EXPECT_EQ(test::runTestsAsUser(QStringLiteral("nobody"), QStringLiteral("DesktopChild.WithoutADesktopNoneCanMount"),
                                   {{QStringLiteral("PLENAR_TEST_SMB_ADDRESS"), serverAddress()}}, &output),
              0)
        << output.toStdString();
}

// --- the cases that the parent runs in a child process

class DesktopChild : public test::ChildCases {
protected:
    // WithoutADesktopNoneCanMount sets no backend itself and counts on Automatic being in force.
    void TearDown() override { setNetFSBackendChoice(NetFSBackendChoice::Automatic); }
};

TEST_F(DesktopChild, MountsAsAnOrdinaryUser)
{
    // As root the kernel would not refuse for lack of privilege, and the EPERM expected below
    // would prove nothing.
    ASSERT_NE(geteuid(), 0u);
    setNetFSBackendChoice(NetFSBackendChoice::Kernel);
    Mounted m = mountShare(QStringLiteral("Backups"));
    EXPECT_EQ(m.status, EPERM) << "the kernel refuses this user";
    EXPECT_FALSE(m.detail.isEmpty());
    // The automatic choice: the kernel says no, the desktop mounts.
    setNetFSBackendChoice(NetFSBackendChoice::Automatic);
    // The same share and folder as in the refused attempt, which must not stand in the way of this
    // one.
    m = mountShare(QStringLiteral("Backups"));
    ASSERT_EQ(m.status, 0) << m.detail.toStdString();
    EXPECT_EQ(test::readFile(m.mountPoint.toStdString() + "/readme.txt"), "backup");
    EXPECT_EQ(NetFSUnmount(m.mountPoint, m.folder), 0);
    EXPECT_TRUE(desktopMountGone(m.mountPoint));
}

TEST_F(DesktopChild, WithoutADesktopNoneCanMount)
{
    const Mounted m = mountShare(QStringLiteral("Backups"));
    EXPECT_EQ(m.status, EPERM);
    // Both ways were tried and failed, so the text must give both reasons: the missing privilege
    // for the kernel and the missing gvfs for the desktop.
    EXPECT_TRUE(m.detail.contains(QLatin1String("no privilege"))) << m.detail.toStdString();
    EXPECT_TRUE(m.detail.contains(QLatin1String("gvfs"))) << m.detail.toStdString();
}

TEST_F(DesktopChild, MountSignalsWithoutQtsGlibDispatcher)
{
    // Confirms that QT_NO_GLIB took effect; otherwise this would merely repeat what the parent has
    // already tested.
    EXPECT_FALSE(netfs::qtDispatchesGlibMainContext());
    std::string why;
    EXPECT_TRUE(mountSignalsArrive(&why)) << why;
}

} // namespace
