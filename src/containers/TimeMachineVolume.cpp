#include "TimeMachineVolume.h"

#include "AFP_URLUtility.h"
#include "SandboxUtil.h"
#include "TimeMachineServer.h"
#include "kit/ApplicationXtras.h"
#include "kit/DebugLog.h"
#include "platform/netfs/NetFS.h"
#include "platform/volumes/MountTable.h"
#include "platform/volumes/Unmount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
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

QString TimeMachineVolume::createTemporaryMountPoint(const QString &volumeName, Error *error)
{
    if (!isMountableVolumeName(volumeName)) {
        if (error)
            *error = Error::fromErrno(EINVAL, volumeName);
        return {};
    }
    const QString folder = mountPointDirectory();
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        if (error)
            *error = Error::fromErrno(EACCES, folder);
        return {};
    }
    const QString base = folder + QLatin1Char('/') + volumeName;
    if (makeFolder(base, error))
        return base;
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

Error TimeMachineVolume::mount() { return mount(true); }

static QString escapedServerName(const QString &name)
{
    QString s = name;
    return s.replace(QLatin1Char('.'), QStringLiteral("\\."));
}

static int mountShare(const QString &url, const QString &mountPoint, const QString &user, const QString &password)
{
    const QVariantMap openOptions{{QStringLiteral("UIOption"), QStringLiteral("NoUI")}};
    const QVariantMap mountOptions{{QStringLiteral("MountAtMountDir"), true},
                                   {QStringLiteral("MountFlags"), 0x1010001d}};
    QStringList mountpoints;
    const int status = NetFSMountURLSync(url, mountPoint, user, password, openOptions, mountOptions, &mountpoints);
    DebugLog::logWithFormat("mount result: %d | mountpoints: (%s)", status, qUtf8Printable(mountpoints.join(", ")));
    return status;
}

Error TimeMachineVolume::mount(bool interactive)
{
    if (isMounted())
        return {};
    std::shared_ptr<TimeMachineServer> server = TMS_parent();
    if (!server)
        return Error::make(OSStatusDomain, EINVAL, QString());
    CredentialManager *credentials = server->TMS_credentials();
    const QString logServer = escapedServerName(server->TMS_name());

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
        return Error::make(OSStatusDomain, folderError.code ? folderError.code : EINVAL, QString());
    }
    DebugLog::logWithFormat("mounting %s from %s", qUtf8Printable(volume_), qUtf8Printable(logServer));
    int status = mountShare(url, mountPoint, user, password);

    bool mounted = status == 0;
    if (!mounted && status != StatusAlreadyMounted && status != StatusAFPAlreadyMounted) {
        if (interactive && !NetFSStatusIsNotALoginFailure(status)) {
            DebugLog::logWithFormat("credentials error %d", status);
            while (status != 0 && status != StatusAlreadyMounted && status != StatusAFPAlreadyMounted) {
                if (!credentials->getCredentialsAgain()) {
                    credentials->forgetCredentials();
                    break;
                }
                user = credentials->name();
                password = credentials->password();
                url = AFP_URLUtility::constructAfpURLWithUser(user, password, server->TMS_name(), volume_);
                status = mountShare(url, mountPoint, user, password);
                DebugLog::logWithFormat("retry, result %d", status);
                if (status == 0) {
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
        mountPath_ = mountPoint;
        NotificationCenter::workspaceCenter().post(QStringLiteral("NSWorkspaceDidMountNotification"), this,
                                                   {{QStringLiteral("NSDevicePath"), mountPoint}});
        return {};
    }

    if ((status == StatusAlreadyMounted || status == StatusAFPAlreadyMounted) && afpMountedVolume_) {
        DebugLog::log(QStringLiteral("already mounted"));
        const QString existing = afpMountedVolume_->rootPath();
        const Error ejectRefused = volumes::unmountAndEjectDeviceAtPath(existing);
        if (ejectRefused) {
            DebugLog::log(QStringLiteral("try to use existing mount"));
            if (SandboxUtil::checkAndConfirmAccess(existing, true)) {
                mountKind_ = MountKindExternal;
                mountPath_.clear();
                removeMountPoint(mountPoint);
                return {};
            }
            status = StatusAccessRefused;
        } else {
            DebugLog::log(QStringLiteral("recurse mount"));
            setAfpMountedVolume(nullptr);
            removeMountPoint(mountPoint);
            return mount(interactive);
        }
    }
    removeMountPoint(mountPoint);
    return Error::make(OSStatusDomain, status, QString());
}

void TimeMachineVolume::unmount()
{
    if (mountKind_ == MountKindInternal) {
        const QByteArray path = QFile::encodeName(mountPath_);
        if (::umount2(path.constData(), 0) == 0 || errno == EINVAL) {
            removeMountPoint(mountPath_);
            // The volume of that mount went with it: a mount made later at
            // the same folder is another volume, offered when it is listed.
            releasedVolume_ = std::exchange(afpMountedVolume_, nullptr);
        } else {
            DebugLog::logWithFormat("unmount errno: %d\n", errno);
        }
    }
    mountKind_ = MountKindNone;
    mountPath_.clear();
}

bool TimeMachineVolume::usedMount(const DiscVolumePtr &volume) const
{
    return volume && (afpMountedVolume_ == volume || releasedVolume_.lock() == volume);
}

bool TimeMachineVolume::isCurrentMount(const DiscVolume &volume) const
{
    const auto now = volumes::findMount(volumes::readMountTable(), mountPath_);
    return !now || *now == volume.volumeInfo().mount;
}

void TimeMachineVolume::cleanUp() { unmount(); }

void TimeMachineVolume::applicationWillTerminate() { cleanUp(); }

void TimeMachineVolume::goneAway() { cleanUp(); }

void TimeMachineVolume::setAfpMountedVolume(const DiscVolumePtr &volume)
{
    if (!volume) {
        if (!afpMountedVolume_)
            return;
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
        if (offered && *offered == me && attached && *attached != me) {
            afpMountedVolume_ = volume;
            DebugLog::logWithFormat("Chose discVolume: %s", qUtf8Printable(volume->rootPath()));
        }
        return;
    }
    DebugLog::logWithFormat("TMS_volume %s | mountKind %s | afpMountedVolume %s | dv.rootpath %s | dv.isBrowsable %s",
                            qUtf8Printable(volume_), qUtf8Printable(mountKindName(mountKind_)),
                            qUtf8Printable(afpMountedVolume_ ? afpMountedVolume_->rootPath() : QStringLiteral("(null)")),
                            qUtf8Printable(volume->rootPath()), "No");
}

DiscVolumePtr TimeMachineVolume::associatedDiscVolume()
{
    if (!isMounted())
        mount();
    return isMounted() ? afpMountedVolume_ : nullptr;
}

} // namespace plenar
