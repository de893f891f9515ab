#pragma once
// Facts of one mounted volume, read once: capacities, capabilities, identity.
#include "MountTable.h"
#include "platform/core/Error.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace plenar::volumes {

// The folders under which mounted volumes are offered to the user: /media,
// /run/media, /mnt and the colon-separated folders of PLENAR_VOLUME_ROOTS.
QStringList volumeRoots();

// Whether path is root itself or lies below it, by whole path components
// ("/mnt/ab" is not under "/mnt/a").
bool isPathUnder(const QString &path, const QString &root);

// The folder this application mounts server volumes in (its data folder).
// Mounts in there are never browsable, whatever the roots say.
QString applicationMountFolder();

// A mount point lies under a volume root, is not "/" and not in the
// application's own mount folder.
bool isBrowsableMountPoint(const QString &mountPoint);

// The name a file manager shows for a folder: its last path component ("/" for the root).
QString displayNameAtPath(const QString &path);

// Network file systems by type (cifs, nfs, fuse.sshfs, ...).
bool isRemoteFileSystemType(const QString &fsType);

// The file systems that keep every kind of metadata a copy carries: ext4,
// xfs, btrfs and f2fs.
bool isNativeFileSystemType(const QString &fsType);

struct VolumeCapabilities {
    bool caseSensitive = false;
    bool casePreserving = false;
    bool symbolicLinks = false;
    bool hardLinks = false;
    bool extendedAttributes = false;
    bool accessControlLists = false;
    bool files2TB = false;
};

// The capabilities of a file-system type; types the table marks as probed
// (ntfs3, cifs, fuse.*, and unknown types) are checked at path for extended
// attributes, ACLs and the file-size limit.
VolumeCapabilities capabilitiesFor(const QString &fsType, const QString &path);

// The file-system UUID of a block device ("/dev/loop3") from libblkid; empty when none.
QString fileSystemUUID(const QString &devicePath);

// The block device a mount lives on ("/dev/loop3"), or empty (tmpfs, network).
QString blockDeviceOf(const MountEntry &mount);

// The file-system UUID of the block device with that device number; empty
// when it is none or has none. Unlike the number, it stays the same when a
// disc comes back under another device.
QString fileSystemUUIDOfDevice(unsigned major, unsigned minor);

// For a cifs source "//host/share[/sub]": host and share (the rest of the path).
// A user name and password before the host ("//user:pw@host/share") are
// dropped; percent escapes in the host are undone.
bool parseUncSource(const QString &source, QString *server, QString *share);
// The source of a share's mount that reads back to exactly this server name:
// "%", "@" and "/" in it are percent-escaped.
QString uncSource(const QString &server, const QString &share);

struct VolumeInfo {
    MountEntry mount;
    QString path;               // the mount point
    QString displayName;
    QString fsType;
    QString device;             // block device, when there is one
    QString uuid;               // file-system UUID of a local block device
    quint64 totalBytes = 0;
    quint64 freeBytes = 0;      // available to unprivileged users
    quint32 ioSize = 0;
    quint64 resourceCount = 0;  // files in use
    bool readOnly = false;
    bool browsable = false;
    bool remote = false;
    bool cifs = false;          // the network backup volumes' protocol here
    QString cifsServer;
    QString cifsShare;
    std::optional<uint> rootOwner; // owner of the mount point's root folder
    bool readable = false;
    bool writable = false;
    VolumeCapabilities capabilities;
};

// Reads the facts of a mount; fails (with errno) when its root cannot be statvfs'd.
// An automount trigger is never looked at: it fails with ENOTSUP.
std::optional<VolumeInfo> readVolumeInfo(const MountEntry &mount, Error *error = nullptr);

// The facts of the volume mounted exactly at path.
std::optional<VolumeInfo> volumeInfoAt(const QString &mountPoint, Error *error = nullptr);

} // namespace plenar::volumes
