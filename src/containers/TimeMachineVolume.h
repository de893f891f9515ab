#pragma once
// One backup volume that a server advertises: the source of a copy. It mounts
// itself read-only at a mount point of the application's own, with the
// server's credentials or as a guest, or uses an existing mount of the share.
#include "containers/DiscVolume.h"
#include "containers/FileContainer.h"
#include "kit/NotificationCenter.h"
#include "platform/core/Error.h"

#include <QString>
#include <memory>

namespace plenar {

class TimeMachineServer;
class TimeMachineVolume;
using TimeMachineVolumePtr = std::shared_ptr<TimeMachineVolume>;

enum MountKind : quint64 {
    MountKindNone = 0,
    MountKindInternal = 1,
    MountKindExternal = 2,
};
QString mountKindName(quint64 kind);

class TimeMachineVolume : public FileContainer {
    Q_OBJECT
public:
    static TimeMachineVolumePtr newWithParent(const std::shared_ptr<TimeMachineServer> &server, const QString &volume);
    ~TimeMachineVolume() override;

    // The folder the application mounts shares in.
    static QString mountPointDirectory();
    // Whether a volume name from the network can name a mount point: one
    // folder inside the mount-point folder ("", ".", ".." and names holding
    // "/" or NUL cannot).
    static bool isMountableVolumeName(const QString &name);
    // A new, empty folder for the volume in the mount-point folder; empty (and
    // *error set) when none can be made or the name is unusable as a folder name.
    static QString createTemporaryMountPoint(const QString &volumeName, Error *error = nullptr);

    // Null when the volume is mounted afterwards (or was already), else an
    // error in "NSOSStatusErrorDomain" whose code is the mount status and
    // whose description says why for people. An interactive mount that fails
    // for any other reason than the user's own choice also tells the user.
    Error mount();
    Error mount(bool interactive);
    void unmount();
    void cleanUp();
    void goneAway();
    bool isMounted() const { return mountKind_ != MountKindNone; }

    // Offered and withdrawn by the container monitor (and by mount itself).
    void setAfpMountedVolume(const DiscVolumePtr &volume);
    DiscVolumePtr afpMountedVolume() const { return afpMountedVolume_; }
    // The mount in use, or the one of its own mount that it let go of when
    // it unmounted and has not mounted again since.
    bool usedMount(const DiscVolumePtr &volume) const;

    QString TMS_volume() const { return volume_; }
    void setTMS_volume(const QString &volume) { volume_ = volume; }
    std::shared_ptr<TimeMachineServer> TMS_parent() const { return parent_.lock(); }
    void setTMS_parent(const std::shared_ptr<TimeMachineServer> &server) { parent_ = server; }
    quint64 mountKind() const { return mountKind_; }
    void setMountKind(quint64 kind) { mountKind_ = kind; }
    QString mountPath() const { return mountPath_; }
    void setMountPath(const QString &path) { mountPath_ = path; }

    ContainerKind kind() const override { return ContainerKindServerVolume; }
    bool isSelectable() const override { return true; }
    QString displayName() const override { return volume_; }
    QString UUID() const override { return uuid_; }
    QVariant icon() const override;
    // Mounts the share first when needed (interactively); then its mount.
    DiscVolumePtr associatedDiscVolume() override;

    // How many numbered names ("NAME-1", "NAME-2", ...) a mount point may try.
    static constexpr unsigned MountPointAttempts = 1000;

    // The folder the application made for the mount: mountPath itself for a
    // kernel mount; for a desktop mount (whose files are in gvfs's folder of
    // the share) the folder that records it.
    QString mountPointFolder() const { return mountPointFolder_; }

    // The error of a failed mount: the status as code, a text for people
    // naming the cause, and what the backend said as failure reason.
    static Error mountError(int status, const QString &server, const QString &volume, const QString &detail);

    // A mount that an earlier run of the application left behind: a kernel
    // mount in the mount-point folder, or a desktop mount that an earlier run
    // recorded there. Mounts of anyone else are never leftovers.
    static bool isLeftoverMount(const DiscVolume &volume);
    // Force-unmounts a leftover and removes its folder; logs either way.
    static bool removeLeftoverMount(const DiscVolume &volume);
    // Removes what the mount-point folder records of desktop mounts that are
    // gone (an unmount at quit that finished after the application had ended).
    static void removeStaleMountRecords();

private:
    TimeMachineVolume(const std::shared_ptr<TimeMachineServer> &server, const QString &volume);
    void applicationWillTerminate();
    static void removeMountPoint(const QString &path);
    // Whether the volume is what is mounted at mountPath now (true as well
    // when nothing is mounted there any more).
    bool isCurrentMount(const DiscVolume &volume) const;

    QString uuid_;
    QString volume_;
    std::weak_ptr<TimeMachineServer> parent_;
    quint64 mountKind_ = MountKindNone;
    QString mountPath_;
    QString mountPointFolder_;
    DiscVolumePtr afpMountedVolume_;
    std::weak_ptr<DiscVolume> releasedVolume_;
};

} // namespace plenar
