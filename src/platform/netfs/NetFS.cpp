#include "NetFS.h"

#include "DesktopSMB.h"
#include "KernelSMB.h"
#include "kit/DebugLog.h"
#include "kit/NotificationCenter.h"
#include "platform/volumes/MountTable.h"
#include "platform/volumes/MountWatcher.h"
#include "platform/volumes/Unmount.h"
#include "platform/volumes/VolumeInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <QUrl>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace plenar {

// False means only that a login failure is not ruled out: EACCES gives false, but so do EIO,
// EINPROGRESS and 0. Ask only about a mount that has failed.
bool NetFSStatusIsNotALoginFailure(int status)
{
    switch (status) {
    case EEXIST:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ENOENT:
    case EPERM:
    case ENODEV:
    case EINVAL:
    case ENOTDIR:
    case EBUSY:
    case EPROTONOSUPPORT:
        return true;
    default:
        return false;
    }
}

const QString NetFSServerAddressesKey = QStringLiteral("ServerAddresses");
const QString NetFSServerHostKey = QStringLiteral("ServerHost");

static const QString ServiceSuffix = QStringLiteral("._afpovertcp._tcp.local");

bool parseNetFSShareURL(const QString &url, NetFSShare *share)
{
    if (!url.startsWith(QStringLiteral("afp://"), Qt::CaseInsensitive))
        return false;
    QString rest = url.mid(6);
    const int slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return false;
    QString authority = rest.left(slash);
    QString path = rest.mid(slash + 1);
    // The last "@" ends the credentials, so an unescaped one inside a password stays part of it.
    // The first ":" divides them: "ann:x:y@" gives user "ann" and password "x:y".
    const int at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString credentials = authority.left(at);
        authority = authority.mid(at + 1);
        const int colon = credentials.indexOf(QLatin1Char(':'));
        share->user = QUrl::fromPercentEncoding(credentials.left(colon).toUtf8());
        share->password = colon < 0 ? QString() : QUrl::fromPercentEncoding(credentials.mid(colon + 1).toUtf8());
    }
    // Percent escapes are decoded first, then one final dot and the service suffix come off, and
    // last the escaped dots are undone: "My%20Box\.2._afpovertcp._tcp.local." becomes "My Box.2".
    QString server = QUrl::fromPercentEncoding(authority.toUtf8());
    if (server.endsWith(QLatin1Char('.')))
        server.chop(1);
    if (!server.endsWith(ServiceSuffix, Qt::CaseInsensitive))
        return false;
    server.chop(ServiceSuffix.size());
    server.replace(QStringLiteral("\\."), QStringLiteral("."));
    share->server = server;
    share->volume = QUrl::fromPercentEncoding(path.toUtf8());
    // Checked after decoding, so a share name with "%2F" in it is refused like one with a plain
    // slash; "share/folder" is refused as well.
    return !share->server.isEmpty() && !share->volume.isEmpty() && !share->volume.contains(QLatin1Char('/'));
}

namespace {

// Finds the server's address through Avahi, synchronously.
struct Lookup {
    AvahiSimplePoll *poll = nullptr;
    bool done = false;
    QString address;
    QString host;
};

void lookupClientCallback(AvahiClient *, AvahiClientState, void *) {}

void lookupResolved(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                    const char *, const char *, const char *, const char *host, const AvahiAddress *a, uint16_t,
                    AvahiStringList *, AvahiLookupResultFlags, void *userdata)
{
    auto *l = static_cast<Lookup *>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && a) {
        char buf[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(buf, sizeof buf, a);
        l->address = QString::fromUtf8(buf);
        l->host = QString::fromUtf8(host);
    }
    // Set on a failure too: it ends the wait for this service type, and the address left empty
    // sends resolveServer on to the next one.
    l->done = true;
}

// Blocks the calling thread for up to about 15 s: three service types, 5 s each. Only an IPv4
// address is asked for. Returns ENOMEM without a poll object, and EHOSTUNREACH when there is no
// Avahi client or no type resolves.
int resolveServer(const QString &server, QString *address)
{
    Lookup l;
    l.poll = avahi_simple_poll_new();
    if (!l.poll)
        return ENOMEM;
    int err = 0;
    AvahiClient *client = avahi_client_new(avahi_simple_poll_get(l.poll), AvahiClientFlags(0), lookupClientCallback,
                                           nullptr, &err);
    int status = EHOSTUNREACH;
    if (client) {
        for (const char *type : {"_smb._tcp", "_adisk._tcp", "_afpovertcp._tcp"}) {
            // An earlier type's failure leaves done set; without the reset the next resolver would
            // be given up before it could answer.
            l.done = false;
            AvahiServiceResolver *r =
                avahi_service_resolver_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, server.toUtf8().constData(),
                                           type, nullptr, AVAHI_PROTO_INET, AvahiLookupFlags(0), lookupResolved, &l);
            if (!r)
                continue;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!l.done && std::chrono::steady_clock::now() < deadline)
                if (avahi_simple_poll_iterate(l.poll, 100) < 0)
                    break;
            avahi_service_resolver_free(r);
            if (!l.address.isEmpty()) {
                *address = l.address;
                status = 0;
                break;
            }
        }
        avahi_client_free(client);
    }
    // The poll goes last, since the client was created on it.
    avahi_simple_poll_free(l.poll);
    return status;
}

// V6LinkLocal stands only for a link-local address without a scope; one with a scope counts as V6.
enum class Family { None, V4, V6, V6LinkLocal };

// An address text's family, and its bytes for comparing.
Family familyOf(const QString &text, QByteArray *bytes = nullptr)
{
    QByteArray a = text.toLatin1();
    // inet_pton takes no "%" part, so the scope is noted and cut off. "fe80::1%eth0" is then V6
    // and "fe80::1" V6LinkLocal, though both give the same 16 bytes.
    const bool scoped = a.contains('%');
    a.truncate(a.indexOf('%') < 0 ? a.size() : a.indexOf('%'));
    unsigned char buf[16];
    if (inet_pton(AF_INET, a.constData(), buf) == 1) {
        if (bytes)
            *bytes = QByteArray(reinterpret_cast<char *>(buf), 4);
        return Family::V4;
    }
    if (inet_pton(AF_INET6, a.constData(), buf) == 1) {
        if (bytes)
            *bytes = QByteArray(reinterpret_cast<char *>(buf), 16);
        // Tests for fe80::/10: the first byte is 0xfe and the top two bits of the second are 10,
        // so fe80:: to febf:: match and fec0:: does not.
        return buf[0] == 0xfe && (buf[1] & 0xc0) == 0x80 && !scoped ? Family::V6LinkLocal : Family::V6;
    }
    return Family::None;
}

// The addresses to try, the preferred first: IPv4, then IPv6 that needs no
// interface to name it (a link-local one without its scope cannot be reached).
QStringList usableAddresses(const QStringList &addresses)
{
    QStringList v4, v6;
    for (const QString &a : addresses) {
        const Family f = familyOf(a);
        if (f == Family::V4)
            v4.append(a);
        else if (f == Family::V6)
            v6.append(a);
    }
    // Both backends read just the first entry, so this order decides which address is used. Within
    // a family the caller's order stays.
    return v4 + v6;
}

QMutex backendLock;
std::shared_ptr<NetFSBackend> standIn;
NetFSBackendChoice choice = NetFSBackendChoice::Automatic;

// Once the kernel has refused this process, it keeps refusing it.
bool kernelRefusesUs = false;

// An explicit choice gets that backend's answer and no fallback. The automatic one tries the
// kernel, and turns to the desktop on EPERM or ENODEV alone: a refused login or an unreachable
// server is final. It writes to reply without a check, so reply must not be null.
int mountWithChoice(NetFSBackendChoice which, const NetFSMountRequest &r, NetFSMountReply *reply)
{
    if (which == NetFSBackendChoice::Kernel)
        return netfs::KernelSMB().mount(r, reply);
    if (which == NetFSBackendChoice::Desktop)
        return netfs::DesktopSMB().mount(r, reply);
    if (!kernelRefusesUs) {
        const int status = netfs::KernelSMB().mount(r, reply);
        if (status != EPERM && status != ENODEV)
            return status;
        DebugLog::logWithFormat("kernel mount: %s; mounting through the desktop", qUtf8Printable(reply->detail));
        kernelRefusesUs = true;
    }
    // A reply of its own keeps the kernel's detail from mixing with the desktop's; it replaces the
    // caller's unless the desktop cannot mount either.
    NetFSMountReply desktop;
    const int status = netfs::DesktopSMB().mount(r, &desktop);
    if (status == ENODEV) {
        // Neither backend can: say why for both.
        reply->detail = QStringLiteral("no privilege to mount, and %1").arg(desktop.detail);
        return EPERM;
    }
    *reply = desktop;
    return status;
}

// Whether a mounted share's server, written as a service name, a host name or an address, is the
// requested one. An empty name matches nothing.
bool sameServer(const QString &mounted, const NetFSMountRequest &r)
{
    // "nas.local.", "nas.local" and "nas" all compare as "nas": the final dot has to go first, or
    // the ".local" test would miss.
    auto plain = [](QString host) {
        if (host.endsWith(QLatin1Char('.')))
            host.chop(1);
        if (host.endsWith(QLatin1String(".local"), Qt::CaseInsensitive))
            host.chop(6);
        return host;
    };
    if (mounted.isEmpty())
        return false;
    if (mounted.compare(r.share.server, Qt::CaseInsensitive) == 0)
        return true;
    if (!r.host.isEmpty() && plain(mounted).compare(plain(r.host), Qt::CaseInsensitive) == 0)
        return true;
    // Compares bytes, not text, so two spellings of one IPv6 address match. The scope is left out
    // of the comparison.
    QByteArray address, other;
    if (familyOf(mounted, &address) == Family::None)
        return false;
    for (const QString &a : r.addresses)
        if (familyOf(a, &other) != Family::None && other == address)
            return true;
    return false;
}

} // namespace

// Returns the mount point of the share if it is mounted already, whoever mounted it, else an empty
// string. Kernel mounts are looked at before the desktop's.
QString existingMountOfShare(const NetFSMountRequest &r)
{
    // SMB share names do not tell letter case apart.
    for (const volumes::MountEntry &m : volumes::readMountTable()) {
        QString server, share;
        if ((m.fsType == QLatin1String("cifs") || m.fsType == QLatin1String("smb3")) &&
            volumes::parseUncSource(m.source, &server, &share) && sameServer(server, r) &&
            share.compare(r.share.volume, Qt::CaseInsensitive) == 0)
            return m.mountPoint;
    }
    for (const netfs::DesktopShareMount &m : netfs::desktopShareMounts())
        if (sameServer(m.server, r) && m.share.compare(r.share.volume, Qt::CaseInsensitive) == 0)
            return m.path;
    return {};
}

void setNetFSBackendChoice(NetFSBackendChoice which)
{
    QMutexLocker lock(&backendLock);
    choice = which;
    // Gives the kernel another chance: the next automatic mount tries it again, even after an
    // earlier refusal.
    kernelRefusesUs = false;
}

NetFSBackendChoice netFSBackendChoice()
{
    QMutexLocker lock(&backendLock);
    return choice;
}

// A backend set here takes every mount in place of the chosen one; null brings the choice back.
void setNetFSBackend(std::shared_ptr<NetFSBackend> backend)
{
    QMutexLocker lock(&backendLock);
    standIn = std::move(backend);
}

namespace {

// The mount point must be this user's own folder, in a folder that no one
// else may write: nobody can swap it for a link or a folder of theirs.
int checkMountPoint(const QString &path, int *fd, QString *why)
{
    const QByteArray p = QFile::encodeName(path);
    *fd = ::open(p.constData(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) {
        *why = QStringLiteral("the mount point %1 is no folder").arg(path);
        return ENOTDIR;
    }
    struct stat st, parent;
    const QByteArray up = QFile::encodeName(QFileInfo(path).absolutePath());
    // Ownership is read from the open descriptor, not from the path, so it concerns the very
    // folder that will be mounted on. A parent of mode 0755 passes, one of 0775 does not.
    if (::fstat(*fd, &st) != 0 || ::stat(up.constData(), &parent) != 0 || st.st_uid != geteuid() ||
        parent.st_uid != geteuid() || (parent.st_mode & (S_IWGRP | S_IWOTH))) {
        *why = QStringLiteral("the mount point %1 or its folder belongs to another user, or others may write there")
                   .arg(path);
        ::close(*fd);
        *fd = -1;
        return EPERM;
    }
    return 0;
}

} // namespace

// Returns 0 or an errno value and blocks until the mount is decided. On success mountpoints gets
// one path, which for a desktop mount is gvfs's folder and not mountPath. failureDetail is emptied
// on success.
int NetFSMountURLSync(const QString &url, const QString &mountPath, const QString &user, const QString &password,
                      const QVariantMap &openOptions, const QVariantMap &mountOptions, QStringList *mountpoints,
                      QString *failureDetail)
{
    NetFSMountReply reply;
    auto answer = [&](int status) {
        if (failureDetail)
            *failureDetail = status ? reply.detail : QString();
        if (status == 0 && mountpoints)
            *mountpoints = QStringList{reply.mountPoint.isEmpty() ? mountPath : reply.mountPoint};
        return status;
    };
    NetFSMountRequest r;
    if (!parseNetFSShareURL(url, &r.share) || mountPath.isEmpty()) {
        reply.detail = QStringLiteral("not a share's URL");
        return answer(EINVAL);
    }
    r.mountPath = QDir::cleanPath(mountPath);
    if (const int status = checkMountPoint(r.mountPath, &r.mountPointFd, &reply.detail))
        return answer(status);
    // The descriptor has to stay open until the backend returns, because the kernel backend names
    // its target as /proc/self/fd/N. The closer covers each return from here on.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{r.mountPointFd};
    // Name and password come as a pair from one place: a user passed in never gets the URL's
    // password, and without one the password argument is ignored.
    r.user = user.isEmpty() ? r.share.user : user;
    r.password = user.isEmpty() ? r.share.password : password;
    r.mountFlags = mountOptions.value(QStringLiteral("MountFlags")).toULongLong();
    r.host = openOptions.value(NetFSServerHostKey).toString();
    r.addresses = usableAddresses(openOptions.value(NetFSServerAddressesKey).toStringList());

    std::shared_ptr<NetFSBackend> backend;
    NetFSBackendChoice which;
    {
        QMutexLocker lock(&backendLock);
        backend = standIn;
        which = choice;
    }
    if (const QString existing = existingMountOfShare(r); !existing.isEmpty()) {
        reply.detail = QStringLiteral("the share is mounted already at %1").arg(existing);
        return answer(EEXIST);
    }
    if (backend) {
        const int status = backend->mount(r, &reply);
        r.password.fill(QLatin1Char(' '));
        return answer(status);
    }
    if (r.addresses.isEmpty()) {
        // Only for a caller that does not know the server's address.
        QString address;
        if (resolveServer(r.share.server, &address) == 0)
            r.addresses = usableAddresses({address});
        if (r.addresses.isEmpty()) {
            reply.detail = QStringLiteral("the server %1 cannot be found").arg(r.share.server);
            return answer(EHOSTUNREACH);
        }
    }
    const int status = mountWithChoice(which, r, &reply);
    r.password.fill(QLatin1Char(' '));
    // The desktop's mounts are followed from the first one of ours on.
    if (status == 0 && netfs::desktopShareMountAt(reply.mountPoint) && QCoreApplication::instance() &&
        QThread::currentThread() == QCoreApplication::instance()->thread())
        netfs::DesktopMountWatcher::shared();
    return answer(status);
}

namespace {

constexpr int EjectWaitMs = 20000;

// Guards pendingUnmounts, which counts the unmount threads that have not finished, also those
// whose caller has stopped waiting.
std::mutex pendingLock;
std::condition_variable pendingDone;
int pendingUnmounts = 0;

// An unmount on a thread of its own: the kernel and gvfs may wait long for a
// server that has gone. Waits at most waitMs for it; after that it goes on by
// itself, and finished (the folder's removal) still runs when it is done.
int unmountOnItsOwnThread(std::function<int()> unmount, std::function<void(int)> finished, int waitMs)
{
    // Shared with the thread, since after a time-out this call returns while the thread still has
    // its result to store.
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> status = result->get_future();
    {
        std::lock_guard lock(pendingLock);
        // Counted before the thread starts; otherwise NetFSWaitForUnmounts could find zero with an
        // unmount about to begin.
        ++pendingUnmounts;
    }
    std::thread([result, unmount = std::move(unmount), finished = std::move(finished)] {
        const int s = unmount();
        // Runs before the result is handed over, so a caller that gets a status other than
        // EINPROGRESS finds the clean-up done. The count drops last, so a wait for zero covers the
        // clean-up as well.
        finished(s);
        result->set_value(s);
        std::lock_guard lock(pendingLock);
        --pendingUnmounts;
        pendingDone.notify_all();
    }).detach();
    if (status.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready)
        return EINPROGRESS;
    return status.get();
}

void removeFolder(const QString &folder)
{
    // rmdir takes only an empty folder, so one that still holds something, or still has a share
    // mounted on it, stays as it is.
    if (!folder.isEmpty())
        ::rmdir(QFile::encodeName(folder).constData());
}

} // namespace

// Returns 0, an errno value, or EINPROGRESS when waitMs runs out first. mountPoint is what gets
// unmounted, and folder what is removed afterwards; for a desktop share the two differ. An empty
// folder removes none.
int NetFSUnmount(const QString &mountPoint, const QString &folder, bool force, int waitMs)
{
    if (const auto share = netfs::desktopShareMountAt(mountPoint)) {
        return unmountOnItsOwnThread([uri = share->uri, force] { return netfs::unmountDesktopShare(uri, force); },
                                     [folder](int status) {
                                         // EINVAL means that the share was not mounted any more,
                                         // so the clean-up is due all the same. After another
                                         // failure the record stays with the mount it describes.
                                         if (status == 0 || status == EINVAL) {
                                             netfs::removeDesktopMountRecord(folder);
                                             removeFolder(folder);
                                         }
                                     },
                                     waitMs);
    }
    const QByteArray path = QFile::encodeName(mountPoint);
    return unmountOnItsOwnThread(
        [path, force] {
            // UMOUNT_NOFOLLOW keeps a symbolic link at the path from leading the unmount to some
            // other mount.
            const int flags = UMOUNT_NOFOLLOW | (force ? MNT_FORCE : 0);
            return ::umount2(path.constData(), flags) == 0 ? 0 : errno;
        },
        [folder, mountPoint](int status) {
            if (status != 0 && status != EINVAL)
                return;
            removeFolder(folder);
            // The mount was announced when it was made; the watcher, which
            // compares looks at the mount table, never hears of one that came
            // and went between two looks. Its end is announced too, on the
            // main thread as the watcher's notices come.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [mountPoint] {
                NotificationCenter::workspaceCenter().post(volumes::MountWatcher::DidUnmountNotification, nullptr,
                                                           {{volumes::MountWatcher::DevicePathKey, mountPoint}});
            }, Qt::QueuedConnection);
        },
        waitMs);
}

// True once no unmount is left, false when the time runs out first. Unmounts that begin during the
// wait count too.
bool NetFSWaitForUnmounts(int waitMs)
{
    std::unique_lock lock(pendingLock);
    return pendingDone.wait_for(lock, std::chrono::milliseconds(waitMs), [] { return pendingUnmounts == 0; });
}

// Only a desktop share is unmounted here, without force and with a wait of 20 s; an unmount still
// going on then comes back as an error made from EINPROGRESS. Any other path goes to the volumes
// layer.
Error NetFSUnmountAndEject(const QString &mountPoint)
{
    if (const auto share = netfs::desktopShareMountAt(mountPoint)) {
        // A mount is what waits for the answer (it blocks already): an eject
        // still going on is neither done nor refused.
        const int status = NetFSUnmount(mountPoint, share->recordFolder, false, EjectWaitMs);
        return status == 0 ? Error() : Error::fromErrno(status, mountPoint);
    }
    return volumes::unmountAndEjectDeviceAtPath(mountPoint);
}

} // namespace plenar
