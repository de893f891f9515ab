#include "NetFS.h"

#include "platform/volumes/VolumeInfo.h"

#include <QFile>
#include <QMutex>
#include <QUrl>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <cerrno>
#include <chrono>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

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
        return true;
    default:
        return false;
    }
}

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
    const int at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString credentials = authority.left(at);
        authority = authority.mid(at + 1);
        const int colon = credentials.indexOf(QLatin1Char(':'));
        share->user = QUrl::fromPercentEncoding(credentials.left(colon).toUtf8());
        share->password = colon < 0 ? QString() : QUrl::fromPercentEncoding(credentials.mid(colon + 1).toUtf8());
    }
    QString server = QUrl::fromPercentEncoding(authority.toUtf8());
    if (server.endsWith(QLatin1Char('.')))
        server.chop(1);
    if (!server.endsWith(ServiceSuffix, Qt::CaseInsensitive))
        return false;
    server.chop(ServiceSuffix.size());
    server.replace(QStringLiteral("\\."), QStringLiteral("."));
    share->server = server;
    share->volume = QUrl::fromPercentEncoding(path.toUtf8());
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
    l->done = true;
}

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
    avahi_simple_poll_free(l.poll);
    return status;
}

bool kernelHasCifs()
{
    QFile f(QStringLiteral("/proc/filesystems"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray all = f.readAll();
    for (const QByteArray &line : all.split('\n'))
        if (line.trimmed().endsWith("cifs") || line.trimmed().endsWith("smb3"))
            return true;
    return false;
}

// Options of the kernel's SMB client take commas as separators: a value that
// holds one cannot be passed safely.
bool optionSafe(const QString &v) { return !v.contains(QLatin1Char(',')) && !v.contains(QChar(0)); }

class KernelSMB : public NetFSBackend {
public:
    int mount(const NetFSMountRequest &r) override
    {
        if (geteuid() != 0)
            return EPERM;
        if (!kernelHasCifs())
            return ENODEV;
        QString address;
        if (const int s = resolveServer(r.share.server, &address); s != 0)
            return s;
        const bool guest = r.user.isEmpty() || r.user == QLatin1String("guest");
        if (!optionSafe(r.user) || !optionSafe(r.share.volume))
            return EINVAL;
        // The address goes in "ip=": the source keeps the service name, so the
        // mount table names the share by the server's Bonjour name.
        QByteArray options = "ro,vers=default,ip=" + address.toUtf8();
        if (guest) {
            options += ",guest";
        } else {
            options += ",username=" + r.user.toUtf8();
            // A password with a comma is written with the comma doubled.
            QByteArray pass = r.password.toUtf8();
            pass.replace(",", ",,");
            options += ",password=" + pass;
        }
        const QByteArray source = volumes::uncSource(r.share.server, r.share.volume).toUtf8();
        const int rc = ::mount(source.constData(), QFile::encodeName(r.mountPath).constData(), "cifs",
                               MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME, options.constData());
        options.fill('\0');
        if (rc == 0)
            return 0;
        switch (errno) {
        case EACCES:
        case EKEYREJECTED:
        case ENOKEY:
            return EACCES;
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ETIMEDOUT:
        case ECONNREFUSED:
        case ECONNRESET:
            return EHOSTUNREACH;
        default:
            return errno;
        }
    }
};

QMutex backendLock;
std::shared_ptr<NetFSBackend> &backendSlot()
{
    static std::shared_ptr<NetFSBackend> backend = std::make_shared<KernelSMB>();
    return backend;
}

} // namespace

void setNetFSBackend(std::shared_ptr<NetFSBackend> backend)
{
    QMutexLocker lock(&backendLock);
    backendSlot() = backend ? std::move(backend) : std::make_shared<KernelSMB>();
}

int NetFSMountURLSync(const QString &url, const QString &mountPath, const QString &user, const QString &password,
                      const QVariantMap &, const QVariantMap &mountOptions, QStringList *mountpoints)
{
    NetFSMountRequest r;
    if (!parseNetFSShareURL(url, &r.share) || mountPath.isEmpty())
        return EINVAL;
    r.mountPath = mountPath;
    struct stat st;
    if (::lstat(QFile::encodeName(r.mountPath).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ENOTDIR;
    r.user = user.isEmpty() ? r.share.user : user;
    r.password = user.isEmpty() ? r.share.password : password;
    r.mountFlags = mountOptions.value(QStringLiteral("MountFlags")).toULongLong();
    std::shared_ptr<NetFSBackend> backend;
    {
        QMutexLocker lock(&backendLock);
        backend = backendSlot();
    }
    const int status = backend->mount(r);
    if (status == 0 && mountpoints)
        *mountpoints = QStringList{r.mountPath};
    return status;
}

} // namespace plenar
