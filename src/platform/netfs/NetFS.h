#pragma once
// Mounting a network backup server's share read-only, without any interface
// of its own. The share is named by its AFP URL
// ("afp://NAME._afpovertcp._tcp.local./VOLUME", the service instance name with
// its dots written "\."); here it is the server's SMB share of that name,
// mounted by one of two backends chosen at run time:
// - the kernel's SMB client, at the given folder, when the process may mount
//   (the kernel says so);
// - the desktop's (GIO and the user's gvfs daemons) otherwise, answering gvfs's
//   questions with the given name and password and never letting it store one.
//   The share is then read through its folder inside gvfs's FUSE folder, which
//   is handed back as the mount point.
#include "platform/core/Error.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>

namespace plenar {

// Status values: 0 mounted, otherwise an errno value.
//   EEXIST           the share is mounted already (by anyone, through either backend)
//   EACCES           the server refused the name and password, or guest access
//   EHOSTUNREACH     the server could not be found or reached
//   ETIMEDOUT        the server did not answer in time
//   EPROTONOSUPPORT  the server speaks only an SMB dialect that the client refuses
//   ENOENT           the server has no share of that name
//   EPERM            no privilege to mount, and no desktop backend to mount instead
//   ENODEV           no SMB client: neither the kernel nor the desktop has one
//   EINVAL, ENOTDIR  the URL, a name or the mount point is unusable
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

// Open options of this layer's own: the server as its resolution found it,
// so that mounting (and every retry) never resolves the name again.
extern const QString NetFSServerAddressesKey; // "ServerAddresses": list of address texts
extern const QString NetFSServerHostKey;      // "ServerHost": its host name ("capsule.local.")

struct NetFSMountRequest {
    NetFSShare share;
    QString mountPath;
    int mountPointFd = -1; // mountPath, opened without following links and checked
    QString user;          // "guest" or empty for a guest mount
    QString password;      // never logged, never on a command line
    QStringList addresses; // the server's, the preferred first
    QString host;          // the server's host name, when known
    unsigned long mountFlags = 0;
};

struct NetFSMountReply {
    QString mountPoint; // where the share's files are: mountPath, or the desktop's folder of the share
    QString detail;     // the backend's own words on a failure; never holds a password
};

class NetFSBackend {
public:
    virtual ~NetFSBackend() = default;
    virtual int mount(const NetFSMountRequest &request, NetFSMountReply *reply) = 0;
};

enum class NetFSBackendChoice {
    Automatic, // the kernel's client; the desktop's when the kernel refuses the process or has no client
    Kernel,
    Desktop,
};
void setNetFSBackendChoice(NetFSBackendChoice choice);
NetFSBackendChoice netFSBackendChoice();

// A stand-in for both backends (tests); null puts back the choice.
void setNetFSBackend(std::shared_ptr<NetFSBackend> backend);

// Mounts the share named by the URL text (kept as text: a URL class would
// fold the service name's case) at the folder mountPath, which must exist and
// belong to this user, in a folder that only this user may write. Options:
// open options "UIOption" and the server keys above; mount options
// "MountAtMountDir" and "MountFlags" (read-only, no execution, no set-user-id,
// no device files and no access-time updates are always applied, whatever the
// flags say). A share that is mounted already, by anyone, answers EEXIST.
// mountpoints receives where the share's files are on success; failureDetail
// what the backend said on a failure.
int NetFSMountURLSync(const QString &url, const QString &mountPath, const QString &user, const QString &password,
                      const QVariantMap &openOptions, const QVariantMap &mountOptions, QStringList *mountpoints,
                      QString *failureDetail = nullptr);

// The mount point of an existing mount of the request's share: a kernel SMB
// mount or a desktop one whose server is the request's (by Bonjour name, host
// name or address) and whose share has its name (in any letter case).
QString existingMountOfShare(const NetFSMountRequest &request);

// Unmounts what NetFSMountURLSync mounted, through the backend that mounted
// it, never following a link, and then removes folder (the one given to the
// mount) and what the mount recorded in it. Waits at most waitMs: a server
// that has gone must not hold the caller up; the unmount then goes on by
// itself (and still removes the folder) and EINPROGRESS is answered.
// Otherwise 0, EINVAL when nothing was mounted there any more (the folder is
// removed then too), or the errno value (the folder stays).
int NetFSUnmount(const QString &mountPoint, const QString &folder, bool force = false, int waitMs = 2000);

// Waits at most waitMs for the unmounts still going on by themselves (before
// the application ends); true when none is left.
bool NetFSWaitForUnmounts(int waitMs);

// Unmounts anyone's mount, as the workspace would: a desktop mount through
// GIO, any other by unmount(2) and, for a disc image, detaching its device.
Error NetFSUnmountAndEject(const QString &mountPoint);

} // namespace plenar
