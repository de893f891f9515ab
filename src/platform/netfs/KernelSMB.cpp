/*
 * Mounts an SMB share with mount(2). The server and share names become the source, and the login,
 * address and dialect become one comma-separated option string; a replaceable call slot hands both
 * to the kernel. The errno that comes back is folded into the few statuses the callers tell apart.
 * When the first answer leaves the dialect in doubt, the server is probed, and at most one more
 * attempt follows with an older dialect.
 */
#include "KernelSMB.h"

#include "SmbProbe.h"
#include "kit/DebugLog.h"
#include "platform/volumes/VolumeInfo.h"

#include <QFile>
#include <QMutex>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

namespace plenar::netfs {

std::optional<QByteArray> kernelSmbOptionString(const KernelSmbOptions &o, QString *why)
{
    // Gives the reason and the empty result in one step, so that a refused value never yields a
    // partly built string.
    auto refuse = [&](const QString &reason) -> std::optional<QByteArray> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // The kernel splits the string at commas; only the password has a way to carry one.
    auto plain = [](const QString &v) { return !v.contains(QLatin1Char(',')) && !v.contains(QChar(0)); };
    // A comma in the address would start a further option of the kernel's. An empty address is
    // refused too: the options always carry an ip= entry, and nothing here looks the server up.
    if (o.address.isEmpty() || !plain(o.address) || o.address.contains(QLatin1Char('=')))
        return refuse(QStringLiteral("no usable address for the server"));
    if (o.dialect != QLatin1String("default") && o.dialect != QLatin1String("2.0") &&
        o.dialect != QLatin1String("1.0"))
        return refuse(QStringLiteral("unknown dialect %1").arg(o.dialect));
    QByteArray options = "ro,vers=" + o.dialect.toLatin1() + ",ip=" + o.address.toLatin1();
    // For a guest the password is neither checked nor passed on, even if the request holds one.
    const bool guest = o.user.isEmpty() || o.user == QLatin1String("guest");
    if (guest) {
        options += ",guest";
        return options;
    }
    if (!plain(o.user))
        return refuse(QStringLiteral("the user name holds a comma, which the kernel's SMB client cannot take"));
    if (o.password.contains(QChar(0)))
        return refuse(QStringLiteral("the password holds a NUL character"));
    // A password "a,b" goes out as "a,,b"; a single comma would end the value at "a" and leave "b"
    // to be read as an option.
    QByteArray password = o.password.toUtf8();
    password.replace(",", ",,");
    options += ",username=" + o.user.toUtf8() + ",password=" + password;
    password.fill('\0');
    return options;
}

QByteArray kernelSmbSource(const QString &server, const QString &share)
{
    // A share name may hold a comma: the source is no part of the option
    // string. The server's name is escaped so that it reads back as it is.
    if (server.isEmpty() || share.isEmpty() || share.contains(QLatin1Char('/')) || server.contains(QChar(0)) ||
        share.contains(QChar(0)))
        return {};
    return volumes::uncSource(server, share).toUtf8();
}

namespace {

// Read-only is asked for twice, by MS_RDONLY and by "ro" in the options. The flags are fixed here:
// the request's mountFlags play no part.
int realMount(const char *source, const char *target, const char *options)
{
    if (::mount(source, target, "cifs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME, options) == 0)
        return 0;
    return errno;
}

QMutex callLock;
// The slot is made on first use and holds realMount until setKernelMountCall changes it. Take
// callLock before touching it.
KernelMountCall &callSlot()
{
    static KernelMountCall call = realMount;
    return call;
}

// Hands out a copy, so callLock is not held while a mount waits for its server, and replacing the
// call meanwhile does not disturb one under way.
KernelMountCall currentCall()
{
    QMutexLocker lock(&callLock);
    return callSlot();
}

// The kernel's answer as a status of this layer.
int statusOf(int err)
{
    switch (err) {
    case EACCES:
    case EKEYREJECTED:
    case ENOKEY:
    case EKEYEXPIRED:
        return EACCES;
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
        return EHOSTUNREACH;
    case EOPNOTSUPP:
    case EPROTONOSUPPORT:
    case ENOPROTOOPT:
        return EPROTONOSUPPORT;
    case ENXIO:
        return ENOENT;
    default:
        return err;
    }
}

} // namespace

void setKernelMountCall(KernelMountCall call)
{
    QMutexLocker lock(&callLock);
    callSlot() = call ? std::move(call) : KernelMountCall(realMount);
}

int KernelSMB::mount(const NetFSMountRequest &r, NetFSMountReply *reply)
{
    auto answer = [&](int status, const QString &detail) {
        if (reply && status != 0)
            reply->detail = detail;
        return status;
    };
    const QByteArray source = kernelSmbSource(r.share.server, r.share.volume);
    if (source.isEmpty())
        return answer(EINVAL, QStringLiteral("the server or share name cannot be passed to the kernel"));
    const QString address = r.addresses.value(0);
    // Held open without following links since it was checked: the kernel
    // mounts on exactly that folder, whatever has become of its path.
    const QByteArray target = r.mountPointFd >= 0 ? QByteArray("/proc/self/fd/") + QByteArray::number(r.mountPointFd)
                                                  : QFile::encodeName(r.mountPath);
    // One copy serves both attempts, so the retry goes to the same call as the first.
    const KernelMountCall call = currentCall();
    auto attempt = [&](const QString &dialect, int *err, QString *why) {
        std::optional<QByteArray> options = kernelSmbOptionString({r.user, r.password, address, dialect}, why);
        if (!options) {
            *err = EINVAL;
            return false;
        }
        *err = call(source.constData(), target.constData(), options->constData());
        // The option string holds the password in clear, so it is overwritten as soon as the call
        // has returned.
        options->fill('\0');
        if (*err != 0)
            *why = QStringLiteral("the kernel's SMB client answered (%1): %2")
                       .arg(dialect, QString::fromLocal8Bit(std::strerror(*err)));
        return *err == 0;
    };
    int err = 0;
    QString why;
    if (attempt(QStringLiteral("default"), &err, &why))
        return 0;
    const int status = statusOf(err);
    // Another dialect would not change these answers, so no probe is made. EINVAL also covers an
    // option string that was refused before the kernel was asked.
    if (status == EACCES || status == EPERM || status == ENODEV || status == ENOENT || status == EINVAL)
        return answer(status, why);
    // Not a refused login: perhaps the server speaks only an older dialect.
    QString probeWhy;
    const SmbDialects dialects = probeSmbDialects(address, 445, 3000, &probeWhy);
    DebugLog::logWithFormat("kernel mount: %d; the server's dialects: %d %s", err, int(dialects),
                            qUtf8Printable(probeWhy));
    QString older;
    // "default" begins at 2.1, so a server limited to 2.0 or 1.0 has to be asked for by that
    // version.
    if (dialects == SmbDialects::Smb1Only)
        older = QStringLiteral("1.0");
    else if (dialects == SmbDialects::Smb2Only)
        older = QStringLiteral("2.0");
    else if (dialects == SmbDialects::Unreachable)
        return answer(EHOSTUNREACH, why + QStringLiteral("; ") + probeWhy);
    else
        return answer(status, why);
    if (attempt(older, &err, &why))
        return 0;
    // Only answers that say something new about the login, the server or the share are passed on.
    // An EINVAL to "vers=1.0", say, is reported as EPROTONOSUPPORT.
    switch (const int again = statusOf(err)) {
    case EACCES:
    case EHOSTUNREACH:
    case ENOENT:
        return answer(again, why);
    default:
        // The client itself refuses the old dialect (or what it says is no better).
        return answer(EPROTONOSUPPORT, why);
    }
}

} // namespace plenar::netfs
