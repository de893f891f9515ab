/*
 * Keeps one descriptor open on the mount table and turns changes the kernel flags into signals.
 * The constructor's first read is the baseline, so mounts already there are not announced; check
 * compares each later read with it.
 */
#include "MountWatcher.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

namespace plenar::volumes {

const QString MountWatcher::DidMountNotification = QStringLiteral("NSWorkspaceDidMountNotification");
const QString MountWatcher::DidUnmountNotification = QStringLiteral("NSWorkspaceDidUnmountNotification");
const QString MountWatcher::DevicePathKey = QStringLiteral("NSDevicePath");

static QByteArray readAllFrom(int fd)
{
    QByteArray text;
    // The descriptor is reused, so each read must first go back to the start.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return text;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, n);
    }
    return text;
}

MountWatcher::MountWatcher(QObject *parent) : QObject(parent)
{
    fd_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return;
    known_ = parseMountInfo(readAllFrom(fd_));
    // The kernel flags a changed table as an exceptional condition (POLLPRI).
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Exception);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &MountWatcher::check);
}

MountWatcher::~MountWatcher()
{
    // The notifier must go before the descriptor it watches is closed.
    notifier_.reset();
    if (fd_ >= 0)
        close(fd_);
}

MountWatcher *MountWatcher::shared()
{
    static MountWatcher *watcher = new MountWatcher(QCoreApplication::instance());
    return watcher;
}

void MountWatcher::check()
{
    if (fd_ < 0)
        return;
    const QList<MountEntry> now = parseMountInfo(readAllFrom(fd_));
    const MountTableChanges changes = diffMountTables(known_, now);
    // Replaced before signalling, so a slot that calls check does not announce the same changes
    // again.
    known_ = now;
    // Unmounts go first: a volume swapped at one place is reported gone, then back.
    for (const MountEntry &m : changes.unmounted)
        Q_EMIT unmounted(m.mountPoint);
    for (const MountEntry &m : changes.mounted)
        Q_EMIT mounted(m.mountPoint);
}

} // namespace plenar::volumes
