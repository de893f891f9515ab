#pragma once
// Mounting a network backup server's share read-only at a given folder,
// without any interface of its own. The share is named by its AFP URL
// ("afp://NAME._afpovertcp._tcp.local./VOLUME", the service instance name with
// its dots written "\."); here it is mounted with the kernel's SMB client.
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>

namespace plenar {

// Status values: 0 mounted, otherwise an errno value.
//   EEXIST  the share is mounted already
//   EACCES  the server refused the name and password
//   EHOSTUNREACH  the server could not be found or reached
//   EPERM   no privilege to mount
//   ENODEV  this system has no SMB client
//   EINVAL  the URL or the mount point is unusable
constexpr int NetFSStatusMounted = 0;

// True for statuses that say nothing about the name and password: asking the
// user again cannot help.
bool NetFSStatusIsNotALoginFailure(int status);

struct NetFSShare {
    QString server; // the service instance name, dots plain
    QString volume;
    QString user;     // from the URL, when it carries one
    QString password; // from the URL, when it carries one
};
// Reads a share's URL; false when it is not an AFP URL of that form.
bool parseNetFSShareURL(const QString &url, NetFSShare *share);

struct NetFSMountRequest {
    NetFSShare share;
    QString mountPath;
    QString user;     // "guest" or empty for a guest mount
    QString password; // never logged, never on a command line
    unsigned long mountFlags = 0;
};

class NetFSBackend {
public:
    virtual ~NetFSBackend() = default;
    virtual int mount(const NetFSMountRequest &request) = 0;
};

// The mount used by NetFSMountURLSync; null puts back the kernel's SMB client.
void setNetFSBackend(std::shared_ptr<NetFSBackend> backend);

// Mounts the share named by the URL text (kept as text: a URL class would
// fold the service name's case) at the folder mountPath, which must exist. Options: open option
// "UIOption"; mount options "MountAtMountDir" and "MountFlags" (read-only,
// no execution, no set-user-id, no device files and no access-time updates
// are always applied, whatever the flags say). mountpoints receives the
// mount point on success.
int NetFSMountURLSync(const QString &url, const QString &mountPath, const QString &user, const QString &password,
                      const QVariantMap &openOptions, const QVariantMap &mountOptions, QStringList *mountpoints);

} // namespace plenar
