#include "FixtureNetFS.h"

#include "platform/volumes/MountTable.h"
#include "platform/volumes/VolumeInfo.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/mount.h>

namespace plenar::test {

static QByteArray lowerLayers(const std::string &share, const QString &empty)
{
    return "lowerdir=" + QFile::encodeName(QString::fromStdString(share)) + ":" + QFile::encodeName(empty);
}

// A mount of the share's folder, wherever it is: one of ours, or a bind
// mount of it that a test made itself (other test programs mount shares of
// the same name from folders of their own).
static bool shareMounted(const std::string &folder, const QByteArray &layers)
{
    for (const volumes::MountEntry &m : volumes::parseMountInfo(volumes::readMountInfoText()))
        if (m.root == QString::fromStdString(folder) ||
            (m.fsType == QLatin1String("overlay") &&
             m.superOptions.split(QLatin1Char(',')).contains(QString::fromUtf8(layers))))
            return true;
    return false;
}

int FixtureNetFS::mount(const NetFSMountRequest &r, NetFSMountReply *reply)
{
    requests.append(r);
    auto refuse = [&](int status, const char *why) {
        reply->detail = QStringLiteral("the stand-in server: %1").arg(QLatin1String(why));
        return status;
    };
    auto server = servers.constFind(r.share.server);
    if (server == servers.constEnd())
        return refuse(EHOSTUNREACH, "no such server");
    const bool guest = r.user.isEmpty() || r.user == QLatin1String("guest");
    if (guest ? !server->guestAllowed : (r.user != server->user || r.password != server->password))
        return refuse(EACCES, "login refused");
    auto share = server->shares.constFind(r.share.volume);
    if (share == server->shares.constEnd())
        return refuse(ENOENT, "no such share");
    // A read-only overlay of the share's folder (and an empty one: overlayfs
    // wants two layers without an upper one), so the kernel's own mount table
    // carries the share's name as the source, escaped as it escapes it.
    const QString empty = QString::fromStdString(layers_ / "empty");
    QDir().mkpath(empty);
    const QByteArray options = lowerLayers(*share, empty);
    if (shareMounted(*share, options))
        return refuse(EEXIST, "mounted already");
    const QString source = volumes::uncSource(r.share.server, r.share.volume);
    const QByteArray target = QFile::encodeName(r.mountPath);
    if (::mount(source.toUtf8().constData(), target.constData(), "overlay",
                MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME, options.constData()) != 0)
        return refuse(errno, "overlay mount failed");
    volumes::setMountStandIn(r.mountPath, QStringLiteral("cifs"), QString());
    if (const auto made = volumes::findMount(volumes::readMountTable(), r.mountPath))
        made_.append(*made);
    return 0;
}

FixtureNetFS::~FixtureNetFS()
{
    // Whatever the test left mounted goes, however it ended; a mount someone
    // else made at the same place since is not ours to remove.
    for (const volumes::MountEntry &m : std::as_const(made_)) {
        if (volumes::findMount(volumes::readMountTable(), m.mountPoint) == m)
            ::umount2(QFile::encodeName(m.mountPoint).constData(), MNT_DETACH);
        volumes::clearMountStandIn(m.mountPoint);
    }
}

} // namespace plenar::test
