#pragma once
// Containers for the selection tests: servers with their backup volumes, and
// disc volumes made from the facts a volume scan would read.
#include "containers/DiscVolume.h"
#include "containers/MountedImageInfo.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "platform/volumes/VolumeInfo.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMouseEvent>
#include <QStringList>

namespace plenar::test {

// The facts of a browsable local volume of that type at path, with the
// capabilities of the type.
inline volumes::VolumeInfo volumeFacts(const QString &path, const QString &fsType = QStringLiteral("ext4"),
                                       const QString &uuid = {})
{
    volumes::VolumeInfo v;
    v.path = v.mount.mountPoint = path;
    v.fsType = v.mount.fsType = fsType;
    v.mount.source = QStringLiteral("/dev/fixture");
    v.displayName = volumes::displayNameAtPath(path);
    v.uuid = uuid.isEmpty() ? QStringLiteral("uuid-") + v.displayName : uuid;
    v.browsable = true;
    v.readable = v.writable = true;
    v.totalBytes = 1000000000;
    v.freeBytes = 600000000;
    v.remote = volumes::isRemoteFileSystemType(fsType);
    v.cifs = fsType == QLatin1String("cifs") && volumes::parseUncSource(v.mount.source, &v.cifsServer, &v.cifsShare);
    v.capabilities = volumes::capabilitiesFor(fsType, QStringLiteral("/nonexistent"));
    return v;
}

// The share of a server as its mount shows it ("//server/share").
inline volumes::VolumeInfo shareFacts(const QString &path, const QString &server, const QString &share)
{
    volumes::VolumeInfo v = volumeFacts(path, QStringLiteral("cifs"));
    v.mount.source = QStringLiteral("//%1/%2").arg(server, share);
    v.remote = true;
    v.cifs = volumes::parseUncSource(v.mount.source, &v.cifsServer, &v.cifsShare);
    v.uuid.clear();
    return v;
}

inline DiscVolumePtr discVolume(const volumes::VolumeInfo &facts, const QString &imagePath = {})
{
    MountedImageInfo images;
    MountedImageInfo::ImageMap map;
    if (!imagePath.isEmpty())
        map.insert(facts.path, imagePath);
    images.setMountedImageToPath(map);
    return DiscVolume::make(facts, images);
}

inline DiscVolumePtr discVolume(const QString &path, const QString &fsType = QStringLiteral("ext4"))
{
    return discVolume(volumeFacts(path, fsType));
}

inline TimeMachineServerPtr server(const QString &name, const QStringList &volumes)
{
    TimeMachineServerPtr s = TimeMachineServer::newWithName(name, name.toLower() + QStringLiteral(".local"));
    for (const QString &v : volumes)
        s->addVolume(v);
    return s;
}

inline TimeMachineVolumePtr serverVolume(const TimeMachineServerPtr &server, const QString &name)
{
    for (const FileContainerPtr &c : server->childEnumerator())
        if (c->displayName() == name)
            return std::static_pointer_cast<TimeMachineVolume>(c);
    return nullptr;
}

// A server volume that uses an existing mount of its share (the mount must be browsable).
inline void useMount(const TimeMachineVolumePtr &volume, const DiscVolumePtr &mount)
{
    volume->setMountKind(MountKindExternal);
    volume->setAfpMountedVolume(mount);
}

// The user picks the entry at row in the open menu with the mouse.
inline void chooseEntry(QComboBox *popup, int row)
{
    popup->showPopup();
    QAbstractItemView *view = popup->view();
    view->doItemsLayout();
    const QModelIndex index = view->model()->index(row, popup->modelColumn());
    view->scrollTo(index);
    const QPoint at = view->visualRect(index).center();
    // Over the entry, then a click on it.
    QMouseEvent move(QEvent::MouseMove, at, view->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
    QMouseEvent press(QEvent::MouseButtonPress, at, view->viewport()->mapToGlobal(at), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, view->viewport()->mapToGlobal(at), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &press);
    QApplication::sendEvent(view->viewport(), &release);
    QApplication::processEvents();
    if (view->isVisible())
        popup->hidePopup();
}

// The entries of a menu after its leading items.
inline QStringList entryTitles(const QComboBox *popup)
{
    QStringList titles;
    for (int i = 4; i < popup->count(); ++i)
        titles.append(popup->itemText(i));
    return titles;
}

} // namespace plenar::test
