#pragma once
// The mount table of this process's mount namespace (/proc/self/mountinfo).
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

namespace plenar::volumes {

struct MountEntry {
    int mountId = -1;
    int parentId = -1;
    unsigned devMajor = 0;
    unsigned devMinor = 0;
    QString root;          // the part of the file system seen at the mount point
    QString mountPoint;    // octal escapes decoded
    QString mountOptions;  // per-mount options ("ro,nosuid,...")
    QString fsType;        // "ext4", "vfat", "fuse.sshfs", ...
    QString source;        // "/dev/loop3", "//host/share", "user@host:/path", ...
    QString superOptions;  // per-file-system options; may name a user: never log them

    dev_t device() const;
    bool isReadOnlyMount() const;
    // A trigger that mounts something when looked into (autofs): only the
    // table may be read about it, never the place itself.
    bool isAutomountTrigger() const;

    // The same mount: every field alike. The kernel hands a freed mount id
    // (and an anonymous device number) out again at once, so an unmount
    // followed by a mount at the same place can only be told apart by the rest.
    bool operator==(const MountEntry &other) const = default;
};

// What changed between two looks at the table, in the kernel's order.
struct MountTableChanges {
    QList<MountEntry> unmounted; // in the old table, not in the new one
    QList<MountEntry> mounted;   // in the new table, not in the old one
};
MountTableChanges diffMountTables(const QList<MountEntry> &before, const QList<MountEntry> &after);

// Undoes the kernel's octal escapes ("\040" for a space, "\011", "\012", "\134").
QByteArray decodeMountField(const QByteArray &field);

// Parses mountinfo text; malformed lines are skipped.
QList<MountEntry> parseMountInfo(const QByteArray &text);

// The raw text of /proc/self/mountinfo.
QByteArray readMountInfoText(bool *ok = nullptr);

// The current table, in the kernel's order (a later entry is mounted on top).
QList<MountEntry> readMountTable();

// Lets a test stand a local mount in for a network share: the table then
// shows that type (and that source, unless it is empty) at the mount point
// until cleared.
void setMountStandIn(const QString &mountPoint, const QString &fsType, const QString &source);
void clearMountStandIn(const QString &mountPoint);

// The topmost mount whose mount point is exactly the path (after cleaning it).
std::optional<MountEntry> findMount(const QList<MountEntry> &table, const QString &mountPoint);

// A mount source with any user name and password taken out, for logs:
// "alice:pw@host:/x" -> "host:/x", "smb://a:b@h/s" -> "smb://h/s", "//a@h/s" -> "//h/s".
QString redactMountSource(const QString &source);

} // namespace plenar::volumes
