/*
 * Builds snapshots of mounted volumes and keeps lists of them in container order. Facts come from
 * the system mount table or, for shares the desktop mounted, from its own share list; both kinds
 * become a VolumeInfo, which make() turns into a volume with its remote names, native flag and
 * UUID settled. A scan builds a whole sorted list, while single additions and lookups rely on that
 * order for binary search, so a list must stay sorted between calls. Links to the volume holding a
 * disc image are set once a list is there to search. Fields that others may change later go
 * through locked accessors at the end.
 */
#include "DiscVolume.h"

#include "MountedImageInfo.h"
#include "kit/DebugLog.h"
#include "platform/netfs/DesktopMounts.h"
#include "platform/volumes/MountTable.h"

#include <QFile>
#include <QSet>

namespace plenar {

using volumes::VolumeInfo;

// The order is a contract: resourcesOf() addresses these names by position, so a name inserted or
// removed in the middle would file every later fact under the wrong key. Append new names at the
// end.
const QStringList &DiscVolume::resourceKeys()
{
    static const QStringList keys{
        QStringLiteral("NSURLVolumeIdentifierKey"),
        QStringLiteral("NSURLVolumeNameKey"),
        QStringLiteral("NSURLVolumeLocalizedNameKey"),
        QStringLiteral("NSURLVolumeURLKey"),
        QStringLiteral("NSURLVolumeUUIDStringKey"),
        QStringLiteral("NSURLVolumeSupportsVolumeSizesKey"),
        QStringLiteral("NSURLVolumeTotalCapacityKey"),
        QStringLiteral("NSURLVolumeAvailableCapacityKey"),
        QStringLiteral("NSURLPreferredIOBlockSizeKey"),
        QStringLiteral("NSURLVolumeResourceCountKey"),
        QStringLiteral("NSURLVolumeIsBrowsableKey"),
        QStringLiteral("NSURLVolumeIsLocalKey"),
        QStringLiteral("NSURLVolumeIsReadOnlyKey"),
        QStringLiteral("NSURLIsReadableKey"),
        QStringLiteral("NSURLIsWritableKey"),
        QStringLiteral("NSURLPathKey"),
        QStringLiteral("NSURLFileSecurityKey"),
        QStringLiteral("NSURLVolumeSupportsPersistentIDsKey"),
        QStringLiteral("NSURLVolumeSupportsSymbolicLinksKey"),
        QStringLiteral("NSURLVolumeSupportsHardLinksKey"),
        QStringLiteral("NSURLVolumeSupportsCaseSensitiveNamesKey"),
        QStringLiteral("NSURLVolumeSupportsCasePreservedNamesKey"),
        QStringLiteral("NSURLVolumeSupportsRootDirectoryDatesKey"),
        QStringLiteral("NSURLVolumeMaximumFileSizeKey"),
        QStringLiteral("NSURLVolumeSupportsExtendedSecurityKey"),
        QStringLiteral("NSURLVolumeURLForRemountingKey"),
        QStringLiteral("NSURLTypeIdentifierKey"),
        QStringLiteral("NSURLIsHiddenKey"),
        QStringLiteral("NSURLFileResourceTypeKey"),
        QStringLiteral("NSURLVolumeLocalizedFormatDescriptionKey"),
    };
    return keys;
}

namespace {

// The facts as the log shows them, under the fixed key names. A mount source
// can carry a user name and password: only its redacted form goes in here.
QVariantMap resourcesOf(const VolumeInfo &v)
{
    // Each k[n] is the n-th name of resourceKeys(), counted from 0. Facts that are unknown or do
    // not apply are left out of the map instead of being stored empty, and describe() then skips
    // their keys.
    const QStringList &k = DiscVolume::resourceKeys();
    QVariantMap r;
    r.insert(k[0], QStringLiteral("%1:%2").arg(v.mount.devMajor).arg(v.mount.devMinor));
    r.insert(k[1], v.displayName);
    r.insert(k[2], v.displayName);
    r.insert(k[3], QStringLiteral("file://") + v.path);
    if (!v.uuid.isEmpty())
        r.insert(k[4], v.uuid);
    r.insert(k[5], true);
    r.insert(k[6], v.totalBytes);
    r.insert(k[7], v.freeBytes);
    r.insert(k[8], v.ioSize);
    r.insert(k[9], v.resourceCount);
    r.insert(k[10], v.browsable);
    r.insert(k[11], !v.remote);
    r.insert(k[12], v.readOnly);
    r.insert(k[13], v.readable);
    r.insert(k[14], v.writable);
    r.insert(k[15], v.path);
    if (v.rootOwner)
        r.insert(k[16], QStringLiteral("owner %1").arg(*v.rootOwner));
    r.insert(k[17], !v.remote);
    r.insert(k[18], v.capabilities.symbolicLinks);
    r.insert(k[19], v.capabilities.hardLinks);
    r.insert(k[20], v.capabilities.caseSensitive);
    r.insert(k[21], v.capabilities.casePreserving);
    r.insert(k[22], true);
    r.insert(k[24], v.capabilities.accessControlLists);
    if (v.remote)
        r.insert(k[25], volumes::redactMountSource(v.mount.source));
    r.insert(k[26], QStringLiteral("public.volume"));
    r.insert(k[27], false);
    r.insert(k[28], QStringLiteral("NSFileTypeDirectory"));
    r.insert(k[29], v.fsType);
    return r;
}

// Walks the key list and not the map, because a QVariantMap iterates in alphabetical order and
// would lose the fixed order of the log.
QString describe(const QVariantMap &values)
{
    QString text = QStringLiteral("{\n");
    for (const QString &key : DiscVolume::resourceKeys())
        if (values.contains(key))
            text += QStringLiteral("    %1 = %2;\n").arg(key, values.value(key).toString());
    return text + QLatin1Char('}');
}

// The returned array is a temporary that lives until the end of the calling statement, so
// constData() on it may be passed straight to a log call but must not be kept.
QByteArray utf8(const QString &s)
{
    return s.toUtf8();
}

// A share that the desktop mounted: a folder of gvfs's FUSE folder, with the
// share's own facts in place of the FUSE folder's. A mount of this
// application's is named as it was asked for (gvfs keeps share names in lower
// case) and is not offered to the user; anyone else's is the user's own volume.
volumes::MountEntry desktopShareEntry(const netfs::DesktopShareMount &share)
{
    // Starts from the FUSE mount so that fields not replaced below keep its values.
    volumes::MountEntry entry = share.fuseMount;
    entry.mountPoint = share.path;
    entry.root = QStringLiteral("/");
    entry.source = share.uri;
    // A mount of ours at the folder is another mount than anyone else's there.
    if (share.ours)
        entry.superOptions += QStringLiteral(",plenar-record=") + share.recordFolder;
    return entry;
}

std::optional<VolumeInfo> desktopShareInfo(const netfs::DesktopShareMount &share)
{
    std::optional<VolumeInfo> info = volumes::readVolumeInfo(desktopShareEntry(share));
    if (!info)
        return std::nullopt;
    // The requested names are used only as a pair. If either is missing, both server and share
    // come from the mount itself, so the two are never mixed from different origins.
    const bool named = share.ours && !share.serverName.isEmpty() && !share.volumeName.isEmpty();
    info->cifs = true;
    info->cifsServer = named ? share.serverName : share.server;
    info->cifsShare = named ? share.volumeName : share.share;
    info->browsable = !share.ours;
    info->displayName = share.displayName;
    return info;
}

// The mount table is asked first; the desktop's shares are consulted only when it yields nothing,
// since such a share is a folder inside a mount and not a mount point itself. currentMountAt()
// keeps the same order, so both answer about the same mount.
std::optional<VolumeInfo> volumeInfoAt(const QString &path)
{
    if (auto info = volumes::volumeInfoAt(path))
        return info;
    if (const auto share = netfs::desktopShareMountAt(path))
        return desktopShareInfo(*share);
    return std::nullopt;
}

} // namespace

DiscVolume::~DiscVolume() = default;

// The steps depend on each other: setupAFPInfo() reads info_ and sets the flags and names from
// which the native flag and the UUID are then derived. The fields are written without the lock
// because nobody else holds the volume yet.
DiscVolumePtr DiscVolume::make(const VolumeInfo &info, MountedImageInfo &imageInfo, bool keepNoBrowse)
{
    if (!keepNoBrowse && !info.browsable)
        return nullptr;
    DiscVolumePtr v(new DiscVolume);
    v->info_ = info;
    v->resources_ = resourcesOf(info);
    v->path_ = info.path;
    v->displayName_ = info.displayName;
    DebugLog::log(QStringLiteral("DiscVolume init %1 (%2)").arg(v->displayName_, v->path_));
    v->mountedImagePath_ = imageInfo.imageForMountpoint(v->path_);
    v->setupAFPInfo();
    v->isNativeFilesystem_ = v->isAFPMount_ || volumes::isNativeFileSystemType(info.fsType);
    // A network share has no file system UUID to rely on, so an identifier is made from its names:
    // share "Backup" on server "nas" gives "nas:Backup", and another kind of remote mount shown as
    // "Data" gives "remote:Data". Local volumes keep the UUID that was read, which may be empty.
    if (v->isRemoteMount_ && v->isAFPMount_)
        v->uuid_ = QStringLiteral("%1:%2").arg(v->afpServerName_, v->afpVolumeName_);
    else if (v->isRemoteMount_)
        v->uuid_ = QStringLiteral("remote:%1").arg(v->displayName_);
    else
        v->uuid_ = info.uuid;
    DebugLog::logWithFormat("UUID: %s | %s", utf8(v->uuid_).constData(), utf8(info.uuid).constData());
    return v;
}

// Resets the names and the server volume link before filling them, so a mount that is not an SMB
// share ends with empty names. It takes no lock and is meant for a volume still under
// construction.
void DiscVolume::setupAFPInfo()
{
    afpServerName_.clear();
    afpVolumeName_.clear();
    afpServerVolume_.reset();
    isRemoteMount_ = info_.remote;
    // The network backup volumes are SMB shares here: "//server/share".
    isAFPMount_ = info_.remote && info_.cifs;
    if (isAFPMount_) {
        afpServerName_ = info_.cifsServer;
        afpVolumeName_ = info_.cifsShare;
        DebugLog::logWithFormat("afpServerName: %s, afpVolumeName: %s", utf8(afpServerName_).constData(),
                                utf8(afpVolumeName_).constData());
    }
}

std::optional<volumes::MountEntry> DiscVolume::currentMountAt(const QString &path)
{
    if (auto mount = volumes::findMount(volumes::readMountTable(), path))
        return mount;
    if (const auto share = netfs::desktopShareMountAt(path))
        return desktopShareEntry(*share);
    return std::nullopt;
}

// Reads the image list and the facts afresh on each call, and keeps volumes that are hidden from
// browsing. The image parent is not set here, because that needs a list to search.
DiscVolumePtr DiscVolume::newWithPath(const QString &path)
{
    MountedImageInfo imageInfo;
    imageInfo.refresh();
    const auto info = volumeInfoAt(path);
    DebugLog::log(QStringLiteral("initWithPath: %1\nDetails: %2")
                      .arg(path, info ? describe(resourcesOf(*info)) : QStringLiteral("(null)")));
    if (!info)
        return nullptr;
    return make(*info, imageInfo, true);
}

// Path and display name, together with the kind, are all that compare() looks at for a volume. The
// other facts stay at their defaults, so a key serves for searching and does not belong in a list.
DiscVolumePtr DiscVolume::makeSearchKey(const QString &path, const QString &displayName)
{
    DiscVolumePtr v(new DiscVolume);
    v->path_ = path;
    v->displayName_ = displayName.isEmpty() ? volumes::displayNameAtPath(path) : displayName;
    return v;
}

DiscVolumeList DiscVolume::scanVolumes(bool skipRoot)
{
    MountedImageInfo imageInfo;
    imageInfo.refresh();
    // Only the topmost of several mounts at one place is seen there.
    const QList<volumes::MountEntry> table = volumes::readMountTable();
    QSet<QString> seen;
    QList<volumes::MountEntry> visible;
    // Later table entries lie on top of earlier ones, so the walk runs backwards and the first
    // entry met for a place wins. Prepending restores the table's order: "/", "/mnt" (A), "/mnt"
    // (B) becomes "/", "/mnt" (B).
    for (auto it = table.crbegin(); it != table.crend(); ++it)
        if (!seen.contains(it->mountPoint)) {
            seen.insert(it->mountPoint);
            visible.prepend(*it);
        }
    DiscVolumeList list;
    for (const volumes::MountEntry &m : visible) {
        if (skipRoot && m.mountPoint == QLatin1String("/"))
            continue;
        const auto info = volumes::readVolumeInfo(m);
        if (!info)
            continue;
        DebugLog::log(QStringLiteral("volumeURL: file://%1\ndetails: %2").arg(m.mountPoint, describe(resourcesOf(*info))));
        if (DiscVolumePtr v = make(*info, imageInfo, true))
            list.append(v);
    }
    for (const netfs::DesktopShareMount &share : netfs::desktopShareMounts()) {
        const auto info = desktopShareInfo(share);
        if (!info)
            continue;
        DebugLog::log(QStringLiteral("volumeURL: file://%1\ndetails: %2").arg(share.path, describe(resourcesOf(*info))));
        if (DiscVolumePtr v = make(*info, imageInfo, true))
            list.append(v);
    }
    // Parents are looked up only after the list is complete, as the volume holding an image may
    // have been read after the image's own volume.
    sort(list);
    for (const DiscVolumePtr &v : list) {
        v->findAndSetImageParent(list);
        DebugLog::log(QStringLiteral("volume: %1 (%2 - %3)")
                          .arg(v->rootPath(), v->afpServerName(), v->afpVolumeName()));
    }
    return list;
}

// The list must be sorted already. On false neither the list nor addedVolume is touched.
bool DiscVolume::addVolume(const QString &path, const QString &displayName, DiscVolumeList &volumes,
                           DiscVolumePtr *addedVolume)
{
    // Searching with the notification's name first avoids reading the volume when it is already
    // listed. The position found here is discarded; the second search, made with the volume's own
    // name, supplies the one used for inserting.
    quint64 index = 0;
    if (searchFor(*makeSearchKey(path, displayName), volumes, &index))
        return false;
    DiscVolumePtr v = newWithPath(path);
    if (!v)
        return false;
    // The notification's name may differ from the volume's own: the volume goes
    // where its own name sorts, and is not added twice under another name.
    if (searchFor(*v, volumes, &index))
        return false;
    v->findAndSetImageParent(volumes);
    volumes.insert(qsizetype(index), v);
    if (addedVolume)
        *addedVolume = v;
    return true;
}

// What index means on failure depends on the name: with one it is the place to insert at, without
// one it is just the list's size and says nothing about sort order.
bool DiscVolume::findVolume(const QString &path, const QString &displayName, const DiscVolumeList &volumes,
                            quint64 *index)
{
    if (!displayName.isEmpty())
        return searchFor(*makeSearchKey(path, displayName), volumes, index);
    for (qsizetype i = 0; i < volumes.size(); ++i) {
        if (volumes.at(i) && volumes.at(i)->rootPath() == path) {
            if (index)
                *index = quint64(i);
            return true;
        }
    }
    if (index)
        *index = quint64(volumes.size());
    return false;
}

// When no listed volume contains the image file, the parent set earlier is left as it is.
void DiscVolume::findAndSetImageParent(const DiscVolumeList &volumes)
{
    if (!isMountedImage())
        return;
    // The deepest containing volume holds the file; an outer volume that sorts
    // first only holds the mount point of the inner one.
    DiscVolumePtr best;
    for (const DiscVolumePtr &v : volumes) {
        // The added slash makes the match end at a folder boundary: "/media/a" holds
        // "/media/a/x.img" but not "/media/ab/x.img".
        if (v.get() == this || !mountedImagePath_.startsWith(v->rootPath() + QLatin1Char('/')))
            continue;
        if (!best || v->rootPath().size() > best->rootPath().size())
            best = v;
    }
    if (best)
        setMountedImageParent(best);
}

QVariant DiscVolume::icon() const
{
    ContainerIconProvider *p = ContainerIconProvider::installed();
    return p ? p->iconForFile(path_) : QVariant();
}

// shared_from_this() yields the base type, hence the cast. The volume must be owned by a shared
// pointer, which holds for those created in this class.
std::shared_ptr<DiscVolume> DiscVolume::associatedDiscVolume()
{
    return std::static_pointer_cast<DiscVolume>(shared_from_this());
}

// Breaks ties between volumes with the same display name. Without it a binary search could take
// one of two disks both called "Backup" for the other.
ComparisonResult DiscVolume::secondaryCompare(const FileContainer &other) const
{
    const auto *o = qobject_cast<const DiscVolume *>(&other);
    if (!o)
        return OrderedSame;
    const ComparisonResult r = localizedCompare(path_, o->path_);
    if (r != OrderedSame)
        return r;
    // Paths that only look alike are still different volumes.
    return toComparisonResult(QString::compare(path_, o->path_));
}

quint64 DiscVolume::usedBytes() const
{
    // The values are unsigned: 100 total with 120 free would wrap round to a huge number, so it
    // gives 0.
    return info_.totalBytes > info_.freeBytes ? info_.totalBytes - info_.freeBytes : 0;
}

// Returns by value, so the copy is made while the lock is held and stays valid when another thread
// sets the field afterwards.
#define GUARDED_GETTER(Type, name, field) \
    Type DiscVolume::name() const         \
    {                                     \
        std::lock_guard lock(mutex_);     \
        return field;                     \
    }
// The mutex is not recursive, so nothing that runs under it may call another guarded accessor of
// the same volume.
#define GUARDED_SETTER(Type, name, field) \
    void DiscVolume::name(Type value)     \
    {                                     \
        std::lock_guard lock(mutex_);     \
        field = value;                    \
    }

// Each accessor locks for itself. Reading server name and volume name takes two locks, so a change
// may fall between them.
GUARDED_GETTER(DiscVolumePtr, mountedImageParent, mountedImageParent_)
GUARDED_SETTER(const DiscVolumePtr &, setMountedImageParent, mountedImageParent_)
GUARDED_GETTER(bool, isNativeFilesystem, isNativeFilesystem_)
GUARDED_SETTER(bool, setIsNativeFilesystem, isNativeFilesystem_)
GUARDED_GETTER(bool, isRemoteMount, isRemoteMount_)
GUARDED_SETTER(bool, setIsRemoteMount, isRemoteMount_)
GUARDED_GETTER(bool, isAFPMount, isAFPMount_)
GUARDED_SETTER(bool, setIsAFPMount, isAFPMount_)
GUARDED_GETTER(QString, afpServerName, afpServerName_)
GUARDED_SETTER(const QString &, setAfpServerName, afpServerName_)
GUARDED_GETTER(QString, afpVolumeName, afpVolumeName_)
GUARDED_SETTER(const QString &, setAfpVolumeName, afpVolumeName_)
GUARDED_GETTER(std::shared_ptr<TimeMachineVolume>, afpServerVolume, afpServerVolume_)
GUARDED_SETTER(const std::shared_ptr<TimeMachineVolume> &, setAfpServerVolume, afpServerVolume_)
GUARDED_GETTER(QString, UUID, uuid_)
GUARDED_SETTER(const QString &, setUUID, uuid_)

} // namespace plenar
