#pragma once
// The desktop's SMB client as a mounting backend: GIO's mount of
// smb://ADDRESS/SHARE, served by the user's gvfs daemons.
#include "DesktopMounts.h"
#include "NetFS.h"

namespace plenar::netfs {

// How GIO's answer to a mount reads as a status: its error domain and code,
// its message (gvfs's SMB backend says most things as "Failed to mount
// Windows share: " and the system's text of an errno value) and whether the
// server refused the name and password we gave (gvfs then asks again, and we
// decline).
int desktopMountStatus(const char *errorDomain, int errorCode, const QString &message, bool loginRefused);

// The smb:// URI that the desktop mounts for a share at an address (or host name).
QString desktopShareURI(const QString &host, const QString &share);

class DesktopSMB : public NetFSBackend {
public:
    int mount(const NetFSMountRequest &request, NetFSMountReply *reply) override;
};

// Unmounts the desktop's mount of the share at that smb:// URI, on the
// calling thread (with a GLib main context of its own), until gvfs answers.
// 0, EINVAL when it is not mounted, else an errno value.
int unmountDesktopShare(const QString &uri, bool force);

} // namespace plenar::netfs
