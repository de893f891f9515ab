#pragma once
// Follows the mount table and signals every mount and unmount. A relay of the
// kit (MountRelay) hands them on to the workspace's notification centre, as
// the notifications named here.
#include "MountTable.h"

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace plenar::volumes {

class MountWatcher : public QObject {
    Q_OBJECT
public:
    static const QString DidMountNotification;
    static const QString DidUnmountNotification;
    static const QString DevicePathKey;

    explicit MountWatcher(QObject *parent = nullptr);
    ~MountWatcher() override;

    // The one watcher of the application, started on first use.
    static MountWatcher *shared();

    bool isWatching() const { return notifier_ != nullptr; }

    // Reads the table again and announces the differences (the notifier calls it).
    void check();

Q_SIGNALS:
    void mounted(const QString &mountPoint);
    void unmounted(const QString &mountPoint);

private:
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QList<MountEntry> known_;
};

} // namespace plenar::volumes
