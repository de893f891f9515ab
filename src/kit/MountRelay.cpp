#include "MountRelay.h"

#include "NotificationCenter.h"

#include <QCoreApplication>

namespace plenar {

MountRelay::MountRelay(volumes::MountWatcher *watcher, QObject *parent) : QObject(parent)
{
    using volumes::MountWatcher;
    auto post = [](const QString &name, const QString &mountPoint) {
        NotificationCenter::workspaceCenter().post(name, nullptr, {{MountWatcher::DevicePathKey, mountPoint}});
    };
    connect(watcher, &MountWatcher::mounted, this,
            [post](const QString &mountPoint) { post(MountWatcher::DidMountNotification, mountPoint); });
    connect(watcher, &MountWatcher::unmounted, this,
            [post](const QString &mountPoint) { post(MountWatcher::DidUnmountNotification, mountPoint); });
}

MountRelay *MountRelay::shared()
{
    static MountRelay *relay = new MountRelay(volumes::MountWatcher::shared(), QCoreApplication::instance());
    return relay;
}

} // namespace plenar
