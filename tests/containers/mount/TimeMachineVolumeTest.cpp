#include "containers/CredentialManager.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "containers/VXKeychain.h"
#include "kit/DebugLog.h"
#include "platform/volumes/MountTable.h"

#include "FixtureNetFS.h"
#include "KeyringSupport.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace plenar;

namespace {

// Answers the credentials dialog from a script, counting how often it is shown.
struct ScriptedDialog : CredentialPrompter {
    // One reaction of the user, used up by one dialog. With connect false the user cancels, and
    // the name and password given here are ignored.
    struct Answer {
        bool connect;
        QString name, password;
        bool remember = false;
    };
    QList<Answer> answers;
    int shown = 0;
    int rememberFailures = 0;
    // An exhausted script behaves like a cancel, but the dialog is still counted, so a case that
    // expects none notices it. On a scripted cancel the name and password are blanked while *save
    // keeps what the caller put there.
    bool getCredentials(const FileContainer &, bool, bool, QString *name, QString *password, bool *save,
                        QObject *) override
    {
        ++shown;
        if (answers.isEmpty())
            return false;
        const Answer a = answers.takeFirst();
        *name = a.connect ? a.name : QString();
        *password = a.connect ? a.password : QString();
        if (a.connect)
            *save = a.remember;
        return a.connect;
    }
    void reportRememberFailure(const FileContainer &, const Error &) override { ++rememberFailures; }
    // Whole errors are kept, not a count, so that a case can compare the text shown to the user
    // with the one mount() returned.
    QList<Error> mountFailures;
    void reportMountFailure(const FileContainer &, const Error &e) override { mountFailures.append(e); }
};

// Holds one server, "Capsule", with one volume, "Backups", both created anew for every case. The
// mounts are real ones in the system's mount table, hence the need for root.
class ServerVolumeMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLENAR_REQUIRE_ROOT();
        PLENAR_REQUIRE_TEST_KEYRING();
        QDir().mkpath(QString::fromStdString(dir_ / "share"));
        // A single file with known content: reading it back through the mount point proves that
        // this share is mounted there, not just that a folder exists.
        test::writeFile(dir_ / "share/Mac.sparsebundle", "bundle");
        backend_ = std::make_shared<test::FixtureNetFS>();
        setNetFSBackend(backend_);
        CredentialPrompter::install(&dialog_);
        server_ = TimeMachineServer::newWithName(QStringLiteral("Capsule"), QStringLiteral("capsule.local."));
        server_->addVolume(QStringLiteral("Backups"));
        // The volume added on the line above is the server's first child. The cast is unchecked
        // and relies on that child being a TimeMachineVolume.
        volume_ = std::static_pointer_cast<TimeMachineVolume>(server_->childAt(0));
        // Registered under context_, which is the handle TearDown uses to remove it. The lambda
        // captures this fixture, so it must not stay registered after the case.
        NotificationCenter::workspaceCenter().addObserver(
            QStringLiteral("NSWorkspaceDidMountNotification"), nullptr, &context_,
            [this](const Notification &n) { mounts_.append(n.userInfo.value(QStringLiteral("NSDevicePath")).toString()); });
    }
    void TearDown() override
    {
        // Unmounting comes first, while the backend that made the mount is still installed. The
        // pointer is null if SetUp ended early, because TearDown runs even then.
        if (volume_)
            volume_->unmount();
        // The observer and the dialog were registered as pointers into this fixture. Left
        // registered, they would dangle once the case's object is destroyed.
        NotificationCenter::workspaceCenter().removeObserver(&context_);
        CredentialPrompter::install(nullptr);
        setNetFSBackend(nullptr);
    }
    // Sets what the server offers: the one share, open to guests or to the given login. A later
    // call replaces the earlier settings, since the entry is stored under the server's name.
    void serve(bool guest, const QString &user = {}, const QString &password = {})
    {
        backend_->servers[QStringLiteral("Capsule")] = {guest, user, password,
                                                        {{QStringLiteral("Backups"), dir_ / "share"}}};
    }
    static bool isMountPoint(const QString &path)
    {
        // The table is read anew on every call, so the answer reflects the system at that moment,
        // whatever the volume believes about itself.
        const auto table = volumes::readMountTable();
        return volumes::findMount(table, path).has_value();
    }

    // Declared before backend_ and therefore destroyed after it, as members go in reverse order:
    // the shared folder still exists while the backend drops its mounts.
    test::TempDir dir_;
    // Unmounts whatever it mounted when the case ends, however it ends.
    std::shared_ptr<test::FixtureNetFS> backend_;
    ScriptedDialog dialog_;
    TimeMachineServerPtr server_;
    TimeMachineVolumePtr volume_;
    QObject context_;
    QStringList mounts_;
};

TEST_F(ServerVolumeMount, GuestMountIsReadOnlyAnnouncedAndUndone)
{
    serve(true);
    ASSERT_FALSE(volume_->mount(false)) << "guest mount";
    EXPECT_EQ(volume_->mountKind(), quint64(MountKindInternal));
    const QString path = volume_->mountPath();
    EXPECT_EQ(path, TimeMachineVolume::mountPointDirectory() + QStringLiteral("/Backups"));
    EXPECT_TRUE(isMountPoint(path));
    // No event loop runs between mount() and this check, so the notification has to be delivered
    // before mount() returns, and exactly once.
    EXPECT_EQ(mounts_, QStringList{path});
    ASSERT_EQ(backend_->requests.size(), 1);
    EXPECT_EQ(backend_->requests[0].user, QStringLiteral("guest"));
    EXPECT_TRUE(backend_->requests[0].password.isEmpty());
    EXPECT_EQ(test::readFile(path.toStdString() + "/Mac.sparsebundle"), "bundle");
    EXPECT_EQ(dialog_.shown, 0);

    EXPECT_FALSE(volume_->mount(true)); // mounted already: nothing more
    EXPECT_EQ(backend_->requests.size(), 1);

    // Its own mount's volume, as the monitor offers it, goes with the mount.
    volume_->setAfpMountedVolume(DiscVolume::newWithPath(path));
    // The volume must accept the disc volume first; otherwise the check after unmount() that it is
    // gone would prove nothing.
    ASSERT_TRUE(volume_->afpMountedVolume());
    volume_->unmount();
    EXPECT_FALSE(volume_->afpMountedVolume());
    EXPECT_EQ(volume_->mountKind(), quint64(MountKindNone));
    EXPECT_FALSE(isMountPoint(path));
    EXPECT_FALSE(QFileInfo::exists(path)); // its folder went too
}

TEST_F(ServerVolumeMount, KeychainCredentialsAreUsedWithoutAsking)
{
    serve(false, QStringLiteral("ann"), QStringLiteral("s3cret"));
    // The item is filed under the server's name and the user the server accepts. As the mount
    // below may not show a dialog, the keychain is the only source for this login.
    ASSERT_TRUE(test::seedNetworkPassword(VXKeychain::ItemLabel, QStringLiteral("Capsule"), QStringLiteral("ann"),
                                          VXKeychain::Protocol, "s3cret"));
    ASSERT_FALSE(volume_->mount(false));
    EXPECT_TRUE(volume_->isMounted());
    // Only the last request counts here: it is the one that succeeded, and earlier tries with
    // other credentials do not matter.
    EXPECT_EQ(backend_->requests.last().user, QStringLiteral("ann"));
    EXPECT_EQ(dialog_.shown, 0);
}

TEST_F(ServerVolumeMount, ARefusedLoginAsksAgainUntilItWorksAndRemembers)
{
    serve(false, QStringLiteral("ann"), QStringLiteral("Right-Pass-4711"));
    // The first answer is refused and the second fits, which makes two dialogs. Only the second
    // asks to be remembered, so one keychain item is expected afterwards.
    dialog_.answers = {{true, QStringLiteral("ann"), QStringLiteral("Wrong-Pass-0815")},
                       {true, QStringLiteral("ann"), QStringLiteral("Right-Pass-4711"), true}};
    ASSERT_FALSE(volume_->mount(true));
    EXPECT_EQ(dialog_.shown, 2);
    EXPECT_TRUE(volume_->isMounted());
    EXPECT_EQ(test::countItems(QStringLiteral("Capsule")), 1); // remembered
    // Neither password reached the log.
    QFile log(DebugLog::getLogFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // Shows that this is the right log and that the mount wrote to it. Without this line the two
    // checks below would also pass on an empty file.
    EXPECT_TRUE(text.contains("mounting Backups from Capsule"));
    // Searching for the tail of a password also catches a log line that holds only part of it.
    EXPECT_FALSE(text.contains("Pass-4711"));
    EXPECT_FALSE(text.contains("Pass-0815"));
}

TEST_F(ServerVolumeMount, CancellingTheDialogAnswersTheRefusal)
{
    serve(false, QStringLiteral("ann"), QStringLiteral("right"));
    dialog_.answers = {{false, {}, {}}};
    const Error e = volume_->mount(true);
    EXPECT_EQ(e.domain, QStringLiteral("NSOSStatusErrorDomain"));
    // A cancel has no code of its own: the caller gets the refusal that led to the dialog.
    EXPECT_EQ(e.code, EACCES);
    EXPECT_EQ(dialog_.shown, 1);
    EXPECT_FALSE(volume_->isMounted());
    EXPECT_FALSE(server_->TMS_credentials()->haveCredentials());
    // The unused mount point is gone.
    EXPECT_TRUE(QDir(TimeMachineVolume::mountPointDirectory()).entryList(QDir::NoDotAndDotDot | QDir::Dirs).isEmpty());
}

TEST_F(ServerVolumeMount, WithoutInteractionNoDialogIsShown)
{
    serve(false, QStringLiteral("ann"), QStringLiteral("right"));
    EXPECT_EQ(volume_->mount(false).code, EACCES);
    EXPECT_EQ(dialog_.shown, 0);
}

TEST_F(ServerVolumeMount, AnUnreachableServerIsAnErrorNotAnEndlessLoginPrompt)
{
    // No such server behind the stand-in: the dialog is never shown.
    dialog_.answers = {{true, QStringLiteral("ann"), QStringLiteral("x")}};
    EXPECT_EQ(volume_->mount(true).code, EHOSTUNREACH);
    EXPECT_EQ(dialog_.shown, 0);
}

TEST_F(ServerVolumeMount, ATakenFolderNameGetsANumber)
{
    serve(true);
    const QString base = TimeMachineVolume::mountPointDirectory() + QStringLiteral("/Backups");
    // Takes the plain name before the mount, so the volume has to fall back to "Backups-1".
    QDir().mkpath(base);
    ASSERT_FALSE(volume_->mount(false));
    EXPECT_EQ(volume_->mountPath(), base + QStringLiteral("-1"));
    volume_->unmount();
    EXPECT_TRUE(QFileInfo(base).isDir()); // the folder that was there stays
}

TEST_F(ServerVolumeMount, AnAlreadyMountedShareWithoutAKnownMountFails)
{
    serve(true);
    // The share is mounted elsewhere already (not linked to this volume).
    QDir().mkpath(QString::fromStdString(dir_ / "elsewhere"));
    // Goes straight to the mount function, past the volume, which therefore never learns of this
    // mount. The function returns 0 on success and an error number otherwise.
    ASSERT_EQ(NetFSMountURLSync(QStringLiteral("afp://Capsule._afpovertcp._tcp.local./Backups"),
                                QString::fromStdString(dir_ / "elsewhere"), QString(), QString(), {}, {}, nullptr),
              0);
    // The share cannot be mounted twice, and no disc volume is linked that could be ejected or
    // used instead, so the error reaches the caller.
    EXPECT_EQ(volume_->mount(false).code, EEXIST);
    EXPECT_FALSE(volume_->isMounted());
}

TEST_F(ServerVolumeMount, AnExistingMountIsEjectedAndMountedAgainOurOwnWay)
{
    serve(true);
    QDir().mkpath(QString::fromStdString(dir_ / "elsewhere"));
    const QString elsewhere = QString::fromStdString(dir_ / "elsewhere");
    ASSERT_EQ(NetFSMountURLSync(QStringLiteral("afp://Capsule._afpovertcp._tcp.local./Backups"), elsewhere,
                                QString(), QString(), {}, {}, nullptr),
              0);
    // The monitor would have linked that mount: a browsable one.
    test::ScopedEnv env("PLENAR_VOLUME_ROOTS", dir_.qpath().toUtf8());
    DiscVolumePtr existing = DiscVolume::newWithPath(elsewhere);
    ASSERT_TRUE(existing);
    ASSERT_TRUE(existing->isAFPMount());
    // The link has to be in place before mount() is called: it is what tells the volume which
    // existing mount to eject. Without it the result is EEXIST, as in the case above.
    volume_->setAfpMountedVolume(existing);
    ASSERT_EQ(volume_->afpMountedVolume(), existing);
    ASSERT_FALSE(volume_->mount(false));
    EXPECT_EQ(volume_->mountKind(), quint64(MountKindInternal));
    EXPECT_FALSE(isMountPoint(elsewhere));
    EXPECT_TRUE(isMountPoint(volume_->mountPath()));
}

TEST_F(ServerVolumeMount, AnExistingMountThatCannotBeEjectedIsUsedAndLeftAlone)
{
    serve(true);
    const QString elsewhere = QString::fromStdString(dir_ / "elsewhere");
    QDir().mkpath(elsewhere);
    ASSERT_EQ(NetFSMountURLSync(QStringLiteral("afp://Capsule._afpovertcp._tcp.local./Backups"), elsewhere,
                                QString(), QString(), {}, {}, nullptr),
              0);
    // A file held open keeps the existing mount busy: the eject is refused.
    QFile busy(elsewhere + QStringLiteral("/Mac.sparsebundle"));
    ASSERT_TRUE(busy.open(QIODevice::ReadOnly));
    test::ScopedEnv env("PLENAR_VOLUME_ROOTS", dir_.qpath().toUtf8());
    DiscVolumePtr existing = DiscVolume::newWithPath(elsewhere);
    ASSERT_TRUE(existing);
    volume_->setAfpMountedVolume(existing);
    ASSERT_FALSE(volume_->mount(false));
    // The mount succeeds although nothing new was mounted: the volume settles for the linked one
    // and marks it as external.
    EXPECT_EQ(volume_->mountKind(), quint64(MountKindExternal));
    // An external mount has no mount path of its own; the files are reached through
    // afpMountedVolume(). The folder prepared for the volume's own mount must be gone as well.
    EXPECT_TRUE(volume_->mountPath().isEmpty());
    EXPECT_EQ(volume_->afpMountedVolume(), existing);
    EXPECT_TRUE(QDir(TimeMachineVolume::mountPointDirectory()).entryList(QDir::NoDotAndDotDot | QDir::Dirs).isEmpty());
    volume_->unmount();
    EXPECT_TRUE(isMountPoint(elsewhere)); // someone else's mount is only forgotten
    busy.close();
}

TEST_F(ServerVolumeMount, DetachingAVolumeHeardOfLateLeavesTheMountNowAtItsFolder)
{
    serve(true);
    ASSERT_FALSE(volume_->mount(false));
    const QString path = volume_->mountPath();
    // Describes the mount that is at the folder now. It keeps standing for that one, even after
    // another mount has taken the same path.
    const DiscVolumePtr first = DiscVolume::newWithPath(path);
    ASSERT_TRUE(first);
    volume_->setAfpMountedVolume(first);
    ASSERT_EQ(volume_->afpMountedVolume(), first);

    // Unmounted behind its back, and the share mounted at the folder again
    // before the unmount is heard of. The first mount lingers, detached, while
    // a folder of it is open: the kernel cannot hand its mount id and device
    // number to the new one (as it would otherwise, unless another program's
    // mount took them first), and so the two differ.
    const int held = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    // A failed ASSERT returns from the test at once, so the descriptor is closed by a destructor;
    // otherwise the detached mount would linger on.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closeHeld{held};
    // MNT_DETACH takes the mount out of the tree at once even though a folder of it is open; a
    // plain unmount would fail as busy.
    ASSERT_EQ(umount2(path.toLocal8Bit().constData(), MNT_DETACH), 0);
    ASSERT_EQ(NetFSMountURLSync(QStringLiteral("afp://Capsule._afpovertcp._tcp.local./Backups"), path, QString(),
                                QString(), {}, {}, nullptr),
              0);
    // Withdraws the first disc volume while the second mount sits at the same path. Going by the
    // path alone would unmount the wrong one, so mount and kind must both survive.
    volume_->setAfpMountedVolume(nullptr);
    EXPECT_FALSE(volume_->afpMountedVolume());
    EXPECT_TRUE(isMountPoint(path));
    EXPECT_EQ(volume_->mountKind(), quint64(MountKindInternal));

    // The mount there now, offered and withdrawn, goes.
    const DiscVolumePtr second = DiscVolume::newWithPath(path);
    ASSERT_TRUE(second);
    // This disc volume does match the mount at the folder, so withdrawing it ends that mount,
    // removes the folder and leaves the volume unmounted.
    volume_->setAfpMountedVolume(second);
    ASSERT_EQ(volume_->afpMountedVolume(), second);
    volume_->setAfpMountedVolume(nullptr);
    EXPECT_FALSE(isMountPoint(path));
    EXPECT_FALSE(volume_->isMounted());
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(ServerVolumeMount, UnmountAfterTheSystemDidStillRemovesTheFolder)
{
    serve(true);
    ASSERT_FALSE(volume_->mount(false));
    const QString path = volume_->mountPath();
    // Removes the mount only: the empty folder stays behind, and unmount() still has to delete it
    // although there is nothing left to unmount.
    ASSERT_EQ(umount2(path.toLocal8Bit().constData(), 0), 0);
    volume_->unmount();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(volume_->isMounted());
}

TEST_F(ServerVolumeMount, EveryFailedMountSaysWhyAndTellsTheUserWhenTheyDidNotChooseIt)
{
    // One failing mount. With serve false there is no server at all, with guest false a login is
    // demanded, and told says whether the user must get a failure report besides the returned
    // error.
    struct Case {
        const char *what;
        bool serve, guest;
        QString volume;
        bool interactive;
        QList<ScriptedDialog::Answer> answers;
        int status;
        bool told;
    };
    // For example, "Other" is requested from a guest server that offers only "Backups": the login
    // passes, the share is missing, and ENOENT is both returned and reported. The two refused
    // logins are returned but not reported.
    const Case cases[] = {
        {"no such server", false, true, QStringLiteral("Backups"), true, {}, EHOSTUNREACH, true},
        {"no such share", true, true, QStringLiteral("Other"), true, {}, ENOENT, true},
        {"login refused, not interactive", true, false, QStringLiteral("Backups"), false, {}, EACCES, false},
        {"login refused, the user cancels", true, false, QStringLiteral("Backups"), true, {{false, {}, {}}}, EACCES,
         false},
    };
    for (const Case &c : cases) {
        // The rows share one server and one dialog, so whatever a row leaves behind is cleared
        // before the next.
        backend_->servers.clear();
        if (c.serve)
            serve(c.guest, QStringLiteral("ann"), QStringLiteral("right"));
        // A login kept from an earlier row could otherwise be tried in this one and change its
        // outcome.
        server_->TMS_credentials()->forgetCredentials();
        dialog_.answers = c.answers;
        dialog_.mountFailures.clear();
        // "Backups" exists since SetUp; only a different name is added, so the lookup below finds
        // a volume for every row.
        if (c.volume != volume_->TMS_volume())
            server_->addVolume(c.volume);
        TimeMachineVolumePtr v;
        for (const FileContainerPtr &child : server_->childEnumerator())
            if (child->displayName() == c.volume)
                v = std::static_pointer_cast<TimeMachineVolume>(child);
        const Error e = v->mount(c.interactive);
        EXPECT_EQ(e.code, c.status) << c.what;
        EXPECT_EQ(e.domain, QStringLiteral("NSOSStatusErrorDomain")) << c.what;
        EXPECT_TRUE(e.description.contains(QStringLiteral("Capsule"))) << c.what << ": " << e.description.toStdString();
        EXPECT_FALSE(e.failureReason.isEmpty()) << c.what;
        // Checks for exactly one report, so telling the user twice about the same failure is wrong
        // too.
        EXPECT_EQ(dialog_.mountFailures.size(), c.told ? 1 : 0) << c.what;
        if (c.told && !dialog_.mountFailures.isEmpty()) {
            EXPECT_EQ(dialog_.mountFailures[0].description, e.description) << c.what;
        }
    }
    // Every status has a text of its own, never the key or an empty one.
    QSet<QString> texts;
    for (int status : {EACCES, EHOSTUNREACH, ETIMEDOUT, EPROTONOSUPPORT, EPERM, ENODEV, ENOENT, EEXIST, -54, EIO}) {
        const Error e = TimeMachineVolume::mountError(status, QStringLiteral("Capsule"), QStringLiteral("Backups"), {});
        EXPECT_FALSE(e.description.isEmpty()) << status;
        EXPECT_FALSE(e.description.startsWith(QStringLiteral("MountError"))) << status;
        EXPECT_FALSE(e.failureReason.isEmpty()) << status;
        texts.insert(e.description);
    }
    // Ten statuses went in and a set drops duplicates, so a size of ten means that no two share a
    // description.
    EXPECT_EQ(texts.size(), 10);
}

TEST(ServerVolumeMountPoint, TheMountPointFolderIsOnlyTheUsersToWrite)
{
    PLENAR_REQUIRE_ROOT();
    const QString folder = TimeMachineVolume::mountPointDirectory();
    // lstat looks at the entry itself, so a link would show its own mode and not its target's. A
    // failed call gives 0, which can never pass for 0700.
    auto modeOf = [](const QString &path) {
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    // Made, or found looser than that, it is the user's alone.
    const QString a = TimeMachineVolume::createTemporaryMountPoint(QStringLiteral("A"));
    ASSERT_FALSE(a.isEmpty());
    EXPECT_EQ(modeOf(folder), 0700u);
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    // The folder exists by now and was just opened to everybody, so this call has to tighten it
    // again, not merely create it with the right mode.
    const QString b = TimeMachineVolume::createTemporaryMountPoint(QStringLiteral("B"));
    EXPECT_FALSE(b.isEmpty());
    EXPECT_EQ(modeOf(folder), 0700u);
    QDir().rmdir(a);
    QDir().rmdir(b);
    // One that belongs to another user, or is a link, is not used.
    ::chown(QFile::encodeName(folder).constData(), 65534, 65534);
    Error e;
    EXPECT_TRUE(TimeMachineVolume::createTemporaryMountPoint(QStringLiteral("C"), &e).isEmpty());
    EXPECT_EQ(e.code, EPERM);
    ::chown(QFile::encodeName(folder).constData(), 0, 0);
    test::TempDir elsewhere;
    // The link will lead to the real folder, which has its owner and its 0700 mode back, so being
    // a link is the only reason left to refuse it.
    const QString moved = folder + QStringLiteral(".real");
    ASSERT_TRUE(QDir().rename(folder, moved));
    ASSERT_EQ(::symlink(QFile::encodeName(moved).constData(), QFile::encodeName(folder).constData()), 0);
    EXPECT_TRUE(TimeMachineVolume::createTemporaryMountPoint(QStringLiteral("D"), &e).isEmpty());
    EXPECT_EQ(e.code, EPERM);
    // Deletes the link, not the folder behind it. It has to go first, because the rename back
    // needs the name to be free; later cases use the same folder.
    QFile::remove(folder);
    QDir().rename(moved, folder);
}

TEST(ServerVolumeMountPoint, NamesFromTheNetworkCannotLeaveTheMountFolder)
{
    // Names that are empty, that mean the folder itself or its parent, or that contain a slash:
    // each would lead to a path other than a new direct child of the mount folder.
    for (const char *bad : {"", ".", "..", "a/b", "../x"}) {
        Error e;
        EXPECT_TRUE(TimeMachineVolume::createTemporaryMountPoint(QString::fromUtf8(bad), &e).isEmpty()) << bad;
        EXPECT_EQ(e.code, EINVAL) << bad;
    }
    Error e;
    // System calls take a path only up to its first zero character, so this name would silently
    // become "a".
    EXPECT_TRUE(TimeMachineVolume::createTemporaryMountPoint(QStringLiteral("a") + QChar(0) + QStringLiteral("b"), &e)
                    .isEmpty());
    // The counterpart to the refusals: a space is an ordinary character, and the folder is created
    // directly inside the mount-point directory.
    const QString ok = TimeMachineVolume::createTemporaryMountPoint(QStringLiteral("Data Disk"), &e);
    EXPECT_EQ(QFileInfo(ok).absolutePath(), QFileInfo(TimeMachineVolume::mountPointDirectory()).absoluteFilePath());
    QDir().rmdir(ok);
}

TEST(MountKind, Names)
{
    EXPECT_EQ(mountKindName(MountKindNone), QStringLiteral("None"));
    EXPECT_EQ(mountKindName(MountKindInternal), QStringLiteral("Internal"));
    EXPECT_EQ(mountKindName(MountKindExternal), QStringLiteral("External"));
    // A value without a name still gives readable text that carries its number, here 7.
    EXPECT_EQ(mountKindName(7), QStringLiteral("MountKind[7]"));
}

} // namespace
