/*
 * Mounts one share of a network backup server and tracks the disc volume that shows its files.
 * mount() makes a private folder, tries the share there, asks for credentials again on a login
 * failure, and may fall back to a mount that exists already. The listed volume arrives separately
 * through setAfpMountedVolume(), so a successful mount can be without one for a while. mountKind_
 * decides ownership: an Internal mount was made here and is undone by unmount(), an External one
 * is only used and left in place. Static helpers clear away mounts and records left behind by
 * other runs.
 */
#include "TimeMachineVolume.h"

#include "AFP_URLUtility.h"
#include "SandboxUtil.h"
#include "TimeMachineServer.h"
#include "kit/ApplicationXtras.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "platform/netfs/DesktopMounts.h"
#include "platform/netfs/NetFS.h"
#include "platform/volumes/MountTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

static const QString OSStatusDomain = QStringLiteral("NSOSStatusErrorDomain");
static constexpr int StatusAlreadyMounted = EEXIST; // 17
static constexpr int StatusAFPAlreadyMounted = -5062;
static constexpr int StatusAccessRefused = -54;

QString mountKindName(quint64 kind)
{
    switch (kind) {
    case MountKindNone:
        return QStringLiteral("None");
    case MountKindInternal:
        return QStringLiteral("Internal");
    case MountKindExternal:
        return QStringLiteral("External");
    default:
        return QStringLiteral("MountKind[%1]").arg(kind);
    }
}

TimeMachineVolumePtr TimeMachineVolume::newWithParent(const std::shared_ptr<TimeMachineServer> &server,
                                                      const QString &volume)
{
    return TimeMachineVolumePtr(new TimeMachineVolume(server, volume));
}

// The identifier joins server and volume name: server "Attic" with volume "Backups" gives
// "Attic:Backups". Without a server the part before the colon is empty.
TimeMachineVolume::TimeMachineVolume(const std::shared_ptr<TimeMachineServer> &server, const QString &volume)
    : uuid_(QStringLiteral("%1:%2").arg(server ? server->TMS_name() : QString(), volume)),
      volume_(volume),
      parent_(server)
{
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("NSApplicationWillTerminateNotification"), nullptr,
                                                    this, [this](const Notification &) { applicationWillTerminate(); });
}

TimeMachineVolume::~TimeMachineVolume()
{
    // The observer's callback captures this, so it has to be removed before the object is gone.
    NotificationCenter::defaultCenter().removeObserver(this);
    cleanUp();
}

QVariant TimeMachineVolume::icon() const
{
    ContainerIconProvider *p = ContainerIconProvider::installed();
    return p ? p->iconNamed(QStringLiteral("folder-remote")) : QVariant();
}

QString TimeMachineVolume::mountPointDirectory() { return applicationUserSupportDirectory(); }

// The name comes from the network: it must name one folder inside the
// mount-point folder, nothing else.
bool TimeMachineVolume::isMountableVolumeName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// True only when this call made the folder itself. A name already in use, even by an empty folder
// or a dangling link, gives false and leaves the error untouched, which lets the caller go on to
// the next name.
static bool makeFolder(const QString &path, Error *error)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (::lstat(p.constData(), &st) == 0)
        return false; // taken
    if (::mkdir(p.constData(), 0777) == 0)
        return true;
    if (error)
        *error = Error::fromErrno(errno, path);
    return false;
}

// The folder that holds the mount points: a real folder of this user's that
// no one else may write, so that no one can swap a mount point for a link or
// a folder of theirs between its making and the mount.
static int secureMountPointDirectory(const QString &folder)
{
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return EACCES;
    const QByteArray p = QFile::encodeName(folder);
    struct stat st;
    // lstat() does not follow links, so a symbolic link in place of the folder fails the directory
    // test below.
    if (::lstat(p.constData(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return EPERM;
    // The mask picks out the group and other bits. Mode 0755 leaves 055 and is tightened to 0700;
    // mode 0700 leaves 0 and needs no change.
    if ((st.st_mode & 077) && ::chmod(p.constData(), 0700) != 0)
        return errno;
    return 0;
}

// Returns a folder that did not exist before, or an empty string. The caller owns the folder and
// must hand it to removeMountPoint() if nothing gets mounted there.
QString TimeMachineVolume::createTemporaryMountPoint(const QString &volumeName, Error *error)
{
    if (!isMountableVolumeName(volumeName)) {
        if (error)
            *error = Error::fromErrno(EINVAL, volumeName);
        return {};
    }
    const QString folder = mountPointDirectory();
    if (const int err = secureMountPointDirectory(folder)) {
        if (error)
            *error = Error::fromErrno(err, folder);
        return {};
    }
    const QString base = folder + QLatin1Char('/') + volumeName;
    if (makeFolder(base, error))
        return base;
    // If "Backups" is taken, "Backups-1" is tried, then "Backups-2", up to MountPointAttempts. If
    // every name is taken, the result is empty and the error stays unset.
    for (unsigned n = 1; n <= MountPointAttempts; ++n) {
        const QString candidate = QStringLiteral("%1-%2").arg(base).arg(n);
        if (makeFolder(candidate, error))
            return candidate;
    }
    return {};
}

void TimeMachineVolume::removeMountPoint(const QString &path)
{
    // Only ever an empty folder: never a recursive delete of what may be a mount.
    if (!path.isEmpty())
        ::rmdir(QFile::encodeName(path).constData());
}

// The plain form is interactive: it may ask for credentials and show a failure.
Error TimeMachineVolume::mount() { return mount(true); }

// Only the log line uses this form ("nas.local" becomes "nas\.local"); URLs are built from the
// unescaped name.
static QString escapedServerName(const QString &name)
{
    QString s = name;
    return s.replace(QLatin1Char('.'), QStringLiteral("\\."));
}

namespace {

struct MountAttempt {
    int status = 0;
    QString mountPoint; // where the share's files are
    QString detail;     // what the backend said on a failure
};

MountAttempt mountShare(const TimeMachineServer &server, const QString &url, const QString &mountPoint,
                        const QString &user, const QString &password)
{
    // The server's address is known from its resolution: the mount (and every
    // retry) goes there without resolving the name again.
    const QVariantMap openOptions{{QStringLiteral("UIOption"), QStringLiteral("NoUI")},
                                  {NetFSServerAddressesKey, server.TMS_addresses()},
                                  {NetFSServerHostKey, server.TMS_address()}};
    const QVariantMap mountOptions{{QStringLiteral("MountAtMountDir"), true},
                                   {QStringLiteral("MountFlags"), 0x1010001d}};
    QStringList mountpoints;
    MountAttempt a;
    a.status = NetFSMountURLSync(url, mountPoint, user, password, openOptions, mountOptions, &mountpoints, &a.detail);
    // value(0) gives an empty string when no mount point was reported; mount() then falls back to
    // the folder it asked for.
    a.mountPoint = mountpoints.value(0);
    DebugLog::logWithFormat("mount result: %d | mountpoints: (%s)", a.status, qUtf8Printable(mountpoints.join(", ")));
    if (a.status != 0)
        DebugLog::logWithFormat("mount failure: %s", qUtf8Printable(a.detail));
    return a;
}

// Every "%@" of the text in turn.
QString withArguments(QString text, const QStringList &arguments)
{
    qsizetype at = 0;
    for (const QString &a : arguments) {
        at = text.indexOf(QLatin1String("%@"), at);
        if (at < 0)
            break;
        text.replace(at, 2, a);
        // The search resumes behind the inserted text, so a "%@" inside a server or volume name is
        // not taken for a placeholder. With "%@: %@" and the arguments "a%@" and "b", the search
        // goes on from position 3 and the result is "a%@: b".
        at += a.size();
    }
    return text;
}

} // namespace

// The status picks the localized sentence shown to the user, while the reason carries the
// technical detail. The status itself becomes the error code, so callers can still tell the cases
// apart.
Error TimeMachineVolume::mountError(int status, const QString &server, const QString &volume, const QString &detail)
{
    QString key;
    switch (status) {
    case EACCES:
        key = QStringLiteral("MountErrorLoginRefused");
        break;
    case EHOSTUNREACH:
        key = QStringLiteral("MountErrorUnreachable");
        break;
    case ETIMEDOUT:
        key = QStringLiteral("MountErrorTimedOut");
        break;
    case EPROTONOSUPPORT:
        key = QStringLiteral("MountErrorOldDialect");
        break;
    case EPERM:
        key = QStringLiteral("MountErrorNoPrivilege");
        break;
    case ENODEV:
        key = QStringLiteral("MountErrorNoClient");
        break;
    case ENOENT:
        key = QStringLiteral("MountErrorNoShare");
        break;
    case StatusAlreadyMounted:
    case StatusAFPAlreadyMounted:
        key = QStringLiteral("MountErrorMountedElsewhere");
        break;
    case StatusAccessRefused:
        key = QStringLiteral("MountErrorAccessRefused");
        break;
    default:
        key = QStringLiteral("MountErrorOther");
        break;
    }
    QString reason = detail;
    // Without a detail from the backend the reason is derived from the status. Positive values are
    // errno codes and go to strerror(); negative ones are not, so they get a fixed text or, for
    // example, "status -70".
    if (reason.isEmpty())
        reason = status > 0                          ? QString::fromLocal8Bit(std::strerror(status))
                 : status == StatusAccessRefused     ? QStringLiteral("access to the mount there already was refused")
                 : status == StatusAFPAlreadyMounted ? QStringLiteral("the share is mounted already")
                                                     : QStringLiteral("status %1").arg(status);
    return Error::make(OSStatusDomain, status, withArguments(appLocalizedString(key), {server, volume}), reason);
}

// Returns an empty Error on success, including when a mount is in place already. Any path that
// does not end with a mount of its own at the new folder must remove that folder again.
Error TimeMachineVolume::mount(bool interactive)
{
    if (isMounted())
        return {};
    // The server owns the credentials object used below, so this shared pointer must be held for
    // the whole call, prompts and retries included.
    std::shared_ptr<TimeMachineServer> server = TMS_parent();
    if (!server)
        return mountError(EINVAL, QString(), volume_, QStringLiteral("the volume has no server"));
    CredentialManager *credentials = server->TMS_credentials();
    const QString logServer = escapedServerName(server->TMS_name());
    // The error is returned in each case; the user is shown it only in an interactive mount and
    // when tell is set.
    auto failed = [&](int status, const QString &detail, bool tell) {
        const Error e = mountError(status, server->TMS_name(), volume_, detail);
        if (tell && interactive)
            if (CredentialPrompter *p = CredentialPrompter::installed())
                p->reportMountFailure(*this, e);
        return e;
    };

    // With no existing credentials the share is tried as guest, with a URL that names no user.
    QString user = QStringLiteral("guest");
    QString password;
    QString url;
    if (credentials->getExistingCredentials(interactive)) {
        user = credentials->name();
        password = credentials->password();
        url = AFP_URLUtility::constructAfpURLWithUser(user, password, server->TMS_name(), volume_);
    } else {
        url = AFP_URLUtility::constructAfpURLWithServer(server->TMS_name(), volume_);
    }

    Error folderError;
    const QString mountPoint = createTemporaryMountPoint(volume_, &folderError);
    if (mountPoint.isEmpty()) {
        DebugLog::logWithFormat("no mount point for %s: %s", qUtf8Printable(volume_),
                                qUtf8Printable(folderError.description));
        // The code is 0 when every candidate name was taken, since makeFolder() sets no error for
        // that; EINVAL then stands in, so the result is not mistaken for success.
        return failed(folderError.code ? int(folderError.code) : EINVAL,
                      QStringLiteral("no folder to mount at: %1").arg(folderError.description), true);
    }
    DebugLog::logWithFormat("mounting %s from %s", qUtf8Printable(volume_), qUtf8Printable(logServer));
    MountAttempt attempt = mountShare(*server, url, mountPoint, user, password);
    int status = attempt.status;
    bool userCancelled = false;

    bool mounted = status == 0;
    // The two "already mounted" answers are not login problems and are dealt with further down,
    // without asking for a password.
    if (!mounted && status != StatusAlreadyMounted && status != StatusAFPAlreadyMounted) {
        if (interactive && !NetFSStatusIsNotALoginFailure(status)) {
            DebugLog::logWithFormat("credentials error %d", status);
            // Each round asks once and mounts once, at the same folder. The loop ends on success,
            // on an already mounted share, on a failure that is no login failure, or when the user
            // gives up.
            while (status != 0 && status != StatusAlreadyMounted && status != StatusAFPAlreadyMounted) {
                if (!credentials->getCredentialsAgain()) {
                    credentials->forgetCredentials();
                    // Keeps the failure from being shown to a user who has just cancelled; the
                    // caller still gets the error.
                    userCancelled = true;
                    break;
                }
                user = credentials->name();
                password = credentials->password();
                url = AFP_URLUtility::constructAfpURLWithUser(user, password, server->TMS_name(), volume_);
                attempt = mountShare(*server, url, mountPoint, user, password);
                status = attempt.status;
                DebugLog::logWithFormat("retry, result %d", status);
                if (status == 0) {
                    // Stored only after the server has accepted them, so a mistyped password is
                    // not remembered.
                    credentials->rememberCredentialsInKeychain();
                    mounted = true;
                } else if (NetFSStatusIsNotALoginFailure(status)) {
                    break; // the server went away or the share is in use: asking again cannot help
                }
            }
        } else if (!interactive) {
            credentials->forgetCredentials();
        }
    }
    password.fill(QLatin1Char(' '));
    url.fill(QLatin1Char(' '));

    if (mounted) {
        releasedVolume_.reset();
        mountKind_ = MountKindInternal;
        // The backend may place the files elsewhere than the folder asked for. Both paths are
        // kept, because unmount() needs the one to unmount and the other to name the folder.
        mountPath_ = attempt.mountPoint.isEmpty() ? mountPoint : attempt.mountPoint;
        mountPointFolder_ = mountPoint;
        // Posted after the fields are set, so an observer that reacts by offering the new volume
        // finds mountPath_ in place.
        NotificationCenter::workspaceCenter().post(QStringLiteral("NSWorkspaceDidMountNotification"), this,
                                                   {{QStringLiteral("NSDevicePath"), mountPath_}});
        return {};
    }

    // The share is mounted already and its volume is known. Ejecting that mount is tried first, to
    // make room for one of our own; if that is refused, the existing mount is used, provided it
    // can be read. With no known volume the status is reported as a failure.
    if ((status == StatusAlreadyMounted || status == StatusAFPAlreadyMounted) && afpMountedVolume_) {
        DebugLog::log(QStringLiteral("already mounted"));
        const QString existing = afpMountedVolume_->rootPath();
        const Error ejectRefused = NetFSUnmountAndEject(existing);
        if (ejectRefused) {
            DebugLog::log(QStringLiteral("try to use existing mount"));
            if (SandboxUtil::checkAndConfirmAccess(existing, true)) {
                mountKind_ = MountKindExternal;
                // An external mount has no path of its own here, which makes setAfpMountedVolume()
                // go on choosing among the browsable volumes.
                mountPath_.clear();
                mountPointFolder_.clear();
                removeMountPoint(mountPoint);
                return {};
            }
            status = StatusAccessRefused;
            // The user has already had the chance to answer for this location, so no failure is
            // shown on top.
            userCancelled = true;
        } else {
            DebugLog::log(QStringLiteral("recurse mount"));
            // Detaching comes before the new try: if the share is again reported as mounted, the
            // branch above is skipped and the call ends in an error, unless a volume was attached
            // meanwhile.
            setAfpMountedVolume(nullptr);
            // Freed first, so that the repeated mount can get the same folder name again.
            removeMountPoint(mountPoint);
            return mount(interactive);
        }
    }
    removeMountPoint(mountPoint);
    return failed(status, attempt.detail, !userCancelled);
}

void TimeMachineVolume::unmount()
{
    // An external mount is not ours, so it stays mounted and only the fields below are reset.
    if (mountKind_ == MountKindInternal) {
        // A server that has gone does not hold the window up: its unmount
        // goes on by itself and removes the folder when it is done.
        // A kernel mount's folder is its mount path.
        const int status = NetFSUnmount(mountPath_, mountPointFolder_.isEmpty() ? mountPath_ : mountPointFolder_);
        // EINVAL and EINPROGRESS count as released too: there is nothing left to wait for here.
        // With any other status the volume stays attached and the failure is logged.
        if (status == 0 || status == EINVAL || status == EINPROGRESS) {
            // The volume of that mount went with it: a mount made later at
            // the same folder is another volume, offered when it is listed.
            releasedVolume_ = std::exchange(afpMountedVolume_, nullptr);
        } else {
            DebugLog::logWithFormat("unmount errno: %d\n", status);
        }
    }
    // Reset whatever the status was, so even a failed unmount leaves no path behind.
    mountKind_ = MountKindNone;
    mountPath_.clear();
    mountPointFolder_.clear();
}

// Two kinds count: a mount lying directly in our mount-point folder, such as "Backups-1" there,
// and a desktop share that is marked as ours but was not recorded by this run.
bool TimeMachineVolume::isLeftoverMount(const DiscVolume &volume)
{
    const QString root = volume.rootPath();
    if (QFileInfo(root).path() == mountPointDirectory())
        return true;
    const auto share = netfs::desktopShareMountAt(root);
    return share && share->ours && !netfs::desktopMountRecordedHere(share->recordFolder);
}

bool TimeMachineVolume::removeLeftoverMount(const DiscVolume &volume)
{
    const QString root = volume.rootPath();
    const auto share = netfs::desktopShareMountAt(root);
    const QString folder = share ? share->recordFolder : root;
    const int status = NetFSUnmount(root, folder, true);
    // EINVAL is accepted like success, so a mount that has vanished in the meantime is reported as
    // removed.
    if (status != 0 && status != EINVAL) {
        DebugLog::logWithFormat("Leftover: %s\n", qUtf8Printable(root));
        return false;
    }
    DebugLog::logWithFormat("Leftover removed: %s\n", qUtf8Printable(root));
    return true;
}

void TimeMachineVolume::removeStaleMountRecords()
{
    QSet<QString> present;
    for (const netfs::DesktopShareMount &m : netfs::desktopShareMounts())
        present.insert(m.path);
    for (const netfs::DesktopMountRecord &r : netfs::desktopMountRecords()) {
        // A record is stale only if nothing is mounted at its path and this run did not make it;
        // the second test protects a mount that is recorded but not listed yet.
        if (present.contains(r.path) || netfs::desktopMountRecordedHere(r.folder))
            continue;
        netfs::removeDesktopMountRecord(r.folder);
        removeMountPoint(r.folder);
        DebugLog::logWithFormat("Leftover removed: %s\n", qUtf8Printable(r.folder));
    }
}

// The volume released last still counts, so a late notice about it can be matched to this object.
// The null check matters because an absent attached volume would otherwise equal a null argument.
bool TimeMachineVolume::usedMount(const DiscVolumePtr &volume) const
{
    return volume && (afpMountedVolume_ == volume || releasedVolume_.lock() == volume);
}

// With nothing mounted at the path there is no newer mount to protect, so the answer is true and
// the caller goes on to clean up.
bool TimeMachineVolume::isCurrentMount(const DiscVolume &volume) const
{
    const auto now = DiscVolume::currentMountAt(mountPath_);
    return !now || *now == volume.volumeInfo().mount;
}

void TimeMachineVolume::cleanUp() { unmount(); }

void TimeMachineVolume::applicationWillTerminate()
{
    cleanUp();
    // An unmount left to go on by itself is given a little longer: the
    // application is about to end, and with it such an unmount's thread.
    NetFSWaitForUnmounts(5000);
}

void TimeMachineVolume::goneAway() { cleanUp(); }

// Null means the attached volume has gone; otherwise a volume is offered. While a mount of our own
// exists only the volume at its path is accepted. Without one, a browsable volume may be attached
// as a candidate, which mount() can later eject or use.
void TimeMachineVolume::setAfpMountedVolume(const DiscVolumePtr &volume)
{
    if (!volume) {
        if (!afpMountedVolume_)
            return;
        // Taken out before the check, so the stale volume is dropped even when the mount itself is
        // kept.
        const DiscVolumePtr detached = std::exchange(afpMountedVolume_, nullptr);
        // Heard of late, the detached volume may be an earlier mount at our
        // folder: the one there now stays.
        if (mountKind_ == MountKindInternal && !isCurrentMount(*detached))
            return;
        unmount();
        return;
    }
    if (!mountPath_.isEmpty()) {
        // Our own mount is not browsable: it is known by its path.
        if (QDir::cleanPath(volume->rootPath()) == QDir::cleanPath(mountPath_))
            afpMountedVolume_ = volume;
        return;
    }
    if (volume->isBrowsable()) {
        if (!afpMountedVolume_) {
            afpMountedVolume_ = volume;
            return;
        }
        DebugLog::logWithFormat("Pick best | serverVolume: %s | afpServerVolume: %s | discVolume: %s",
                                qUtf8Printable(volume_), qUtf8Printable(afpMountedVolume_->rootPath()),
                                qUtf8Printable(volume->rootPath()));
        const uid_t me = getuid();
        const std::optional<uint> offered = volume->volumeOwner();
        const std::optional<uint> attached = afpMountedVolume_->volumeOwner();
        // The attached volume gives way only when it is known to belong to someone else and the
        // offered one is ours. For user 1000, an attached volume of owner 0 is replaced by one of
        // owner 1000, but an attached volume with unknown owner stays.
        if (offered && *offered == me && attached && *attached != me) {
            afpMountedVolume_ = volume;
            DebugLog::logWithFormat("Chose discVolume: %s", qUtf8Printable(volume->rootPath()));
        }
        return;
    }
    // A volume that is not browsable and not at our own path is only logged, never attached.
    DebugLog::logWithFormat("TMS_volume %s | mountKind %s | afpMountedVolume %s | dv.rootpath %s | dv.isBrowsable %s",
                            qUtf8Printable(volume_), qUtf8Printable(mountKindName(mountKind_)),
                            qUtf8Printable(afpMountedVolume_ ? afpMountedVolume_->rootPath() : QStringLiteral("(null)")),
                            qUtf8Printable(volume->rootPath()), "No");
}

// Mounts on demand, which may prompt the user, and drops the error. Null can also mean that the
// mount succeeded but its volume has not been attached yet, so callers must not read it as a
// failure.
DiscVolumePtr TimeMachineVolume::associatedDiscVolume()
{
    if (!isMounted())
        mount();
    return isMounted() ? afpMountedVolume_ : nullptr;
}

} // namespace plenar
