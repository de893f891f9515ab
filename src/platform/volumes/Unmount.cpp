/*
 * Unmounts a file system and, if it was on a loop device, detaches that device once no mount uses
 * it or one of its partitions. The device is looked up before the unmount, because the entry is
 * gone from the table afterwards; the table is then read afresh to find other users.
 */
#include "Unmount.h"

#include "MountTable.h"
#include "VolumeInfo.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace plenar::volumes {

Error unmountPath(const QString &path, bool force)
{
    if (umount2(QFile::encodeName(path).constData(), force ? MNT_FORCE : 0) != 0)
        return Error::fromErrno(errno, path);
    return {};
}

static bool isLoopDevice(const QString &device)
{
    return device.startsWith(QLatin1String("/dev/loop"));
}

// "/dev/loop3p1" -> "/dev/loop3": the partition's whole device.
static QString wholeLoopDevice(const QString &device)
{
    // Index 9 is just past "/dev/loop", so the p of "loop" is not found. In "/dev/loop3p1" the p
    // is at 10, and the first 10 characters are kept.
    const qsizetype p = device.indexOf(QLatin1Char('p'), 9);
    return p > 0 ? device.left(p) : device;
}

Error unmountAndEjectDeviceAtPath(const QString &path)
{
    const auto mount = findMount(readMountTable(), path);
    const QString device = mount ? blockDeviceOf(*mount) : QString();
    if (Error e = unmountPath(path))
        return e;
    if (!isLoopDevice(device))
        return {};
    const QString whole = wholeLoopDevice(device);
    for (const MountEntry &m : readMountTable()) {
        const QString other = blockDeviceOf(m);
        if (!other.isEmpty() && wholeLoopDevice(other) == whole)
            return {}; // still in use elsewhere: leave it attached
    }
    const int fd = open(QFile::encodeName(whole).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error::fromErrno(errno, whole);
    const int rc = ioctl(fd, LOOP_CLR_FD, 0);
    // Saved at once, since close() may overwrite errno.
    const int err = errno;
    close(fd);
    // ENXIO: the mount's autoclear let it go already.
    if (rc != 0 && err != ENXIO)
        return Error::fromErrno(err, whole);
    return {};
}

} // namespace plenar::volumes
