#pragma once
// Hands the mount watcher's changes on to the workspace's notification
// centre, as "NSWorkspaceDidMountNotification" and
// "NSWorkspaceDidUnmountNotification" with the mount point under
// "NSDevicePath", on the thread the watcher runs on.
#include "platform/volumes/MountWatcher.h"

#include <QObject>

namespace plenar {

class MountRelay : public QObject {
    Q_OBJECT
public:
    explicit MountRelay(volumes::MountWatcher *watcher, QObject *parent = nullptr);

    // The relay of the application's one watcher, both started on first use.
    static MountRelay *shared();
};

} // namespace plenar
