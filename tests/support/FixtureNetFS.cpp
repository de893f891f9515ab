/*
 * Answers mount requests from a table of servers set up by the test: it checks host, credentials
 * and share in that order, bind-mounts the folder read-only and registers the mount point as a
 * cifs mount. Results are errno values, with 0 for success. The destructor takes back the
 * registrations, not the bind mounts.
 */
#include "FixtureNetFS.h"

#include "platform/volumes/MountTable.h"

#include <QFile>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/mount.h>

namespace plenar::test {

static bool mountedFrom(const std::string &folder)
{
    // Bind mounts show the folder as their root in mountinfo (field 4).
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root;
        fields >> id >> parent >> dev >> root;
        if (root == folder)
            return true;
    }
    return false;
}

int FixtureNetFS::mount(const NetFSMountRequest &r)
{
    requests.append(r);
    auto server = servers.constFind(r.share.server);
    if (server == servers.constEnd())
        return EHOSTUNREACH;
    // An empty user counts as guest, and a guest's password is ignored.
    const bool guest = r.user.isEmpty() || r.user == QLatin1String("guest");
    if (guest ? !server->guestAllowed : (r.user != server->user || r.password != server->password))
        return EACCES;
    auto share = server->shares.constFind(r.share.volume);
    if (share == server->shares.constEnd())
        return ENOENT;
    // A folder that is already bound is refused, whatever mount point is asked for.
    if (mountedFrom(*share))
        return EEXIST;
    const QByteArray target = QFile::encodeName(r.mountPath);
    if (::mount(share->c_str(), target.constData(), nullptr, MS_BIND, nullptr) != 0)
        return errno;
    // Linux ignores the read-only flag on the first bind call, so a remount applies it.
    if (::mount(nullptr, target.constData(), nullptr,
                MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME, nullptr) != 0) {
        // Saved first, because umount2 may overwrite errno.
        const int err = errno;
        ::umount2(target.constData(), MNT_DETACH);
        return err;
    }
    volumes::setMountStandIn(r.mountPath, QStringLiteral("cifs"),
                             QStringLiteral("//%1/%2").arg(r.share.server, r.share.volume));
    mounted_.append(r.mountPath);
    return 0;
}

FixtureNetFS::~FixtureNetFS()
{
    for (const QString &path : std::as_const(mounted_))
        volumes::clearMountStandIn(path);
}

} // namespace plenar::test
