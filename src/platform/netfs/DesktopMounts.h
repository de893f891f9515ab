#pragma once
// The desktop's own network mounts: what GIO mounted through the user's gvfs
// daemons, each SMB share a folder of its own inside gvfs's FUSE folder
// ($XDG_RUNTIME_DIR/gvfs). The FUSE folder is one entry of the mount table and
// does not change when a share comes or goes: GIO's mount signals say so.
#include "platform/volumes/MountTable.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <optional>

namespace plenar::netfs {

struct DesktopShareMount {
    QString path;   // its folder inside the FUSE folder
    QString uri;    // "smb://SERVER/share/", as gvfs names it (no user name)
    QString server; // as mounted: an address or a host name
    QString share;  // as gvfs keeps it: in lower case
    quint16 port = 0;
    volumes::MountEntry fuseMount; // the FUSE folder's own entry
    QString displayName; // its volume's name: "SHARE on SERVER"

    // Set when this application mounted it, in this run or an earlier one.
    bool ours = false;
    QString serverName;   // the server's Bonjour name
    QString volumeName;   // the advertised volume name
    QString recordFolder; // our folder in the mount-point folder that records it
};

// The name of a desktop mount's volume.
QString desktopShareDisplayName(const QString &share, const QString &server);

// gvfs names a share's folder after its mount: "smb-share:server=HOST,share=NAME"
// with further keys (port, user, domain); values are percent-escaped.
bool parseDesktopMountFolderName(const QString &name, QString *type, QMap<QString, QString> *keys);

// The FUSE folder of this user's gvfs, when it is mounted.
std::optional<volumes::MountEntry> desktopFuseMount();

// The SMB shares mounted through the desktop now, read from the FUSE folder.
QList<DesktopShareMount> desktopShareMounts();
// The share whose folder is path, if it is one and is mounted.
std::optional<DesktopShareMount> desktopShareMountAt(const QString &path);

// The record of a share this application mounted, kept in the folder made
// for it in the mount-point folder, so that a later run knows its own.
bool writeDesktopMountRecord(const QString &folder, const DesktopShareMount &mount);
void removeDesktopMountRecord(const QString &folder);
// Whether this process wrote the record in folder (a mount of this run).
bool desktopMountRecordedHere(const QString &folder);
struct DesktopMountRecord {
    QString folder; // in the mount-point folder
    QString path;   // the share's folder that it records
};
QList<DesktopMountRecord> desktopMountRecords();

// Where a share that this process mounted through GIO (its smb:// URI) has
// its folder, for GIO's later reports of it.
void rememberDesktopShareFolder(const QString &uri, const QString &folder, const QString &displayName);

// Whether GIO can mount SMB shares here (a session bus and gvfs's SMB
// backend); *why says what is missing.
bool desktopMountingAvailable(QString *why = nullptr);

// GIO delivers its signals on the main thread through GLib's main context.
// Qt normally dispatches that context itself (its GLib event dispatcher);
// with QT_NO_GLIB set it does not, and a timer runs the context instead.
// Call on the main thread once an application object exists.
void ensureGlibMainContextRuns();
// True when Qt's event dispatcher is the GLib one.
bool qtDispatchesGlibMainContext();

// Announces the shares that GIO mounts and unmounts on the workspace's
// notification centre, like the mount table's watcher does for kernel mounts,
// with the volume's name as well ("NSWorkspaceVolumeLocalizedNameKey").
class DesktopMountWatcher : public QObject {
    Q_OBJECT
public:
    static const QString VolumeNameKey; // "NSWorkspaceVolumeLocalizedNameKey"

    // The one watcher of the application, started on first use (main thread).
    static DesktopMountWatcher *shared();
    // Starts it when the desktop's daemons run (without starting them):
    // without them there are no desktop mounts to follow until one of ours
    // starts them, and then the mount starts the watcher.
    static void startIfDesktopRuns();
    ~DesktopMountWatcher() override;

Q_SIGNALS:
    void mounted(const QString &path);
    void unmounted(const QString &path);

private:
    DesktopMountWatcher();
    void announceWhenAnswering(void *mount, int attempt);
    struct Private;
    Private *d;
};

} // namespace plenar::netfs
