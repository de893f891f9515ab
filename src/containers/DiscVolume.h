#pragma once
// One mounted volume: a snapshot of its facts taken when it is made.
#include "FileContainer.h"
#include "platform/volumes/VolumeInfo.h"

#include <QVariantMap>
#include <mutex>
#include <optional>

namespace plenar {

class MountedImageInfo;
class TimeMachineVolume;
class DiscVolume;

using DiscVolumePtr = std::shared_ptr<DiscVolume>;
using DiscVolumeList = QList<DiscVolumePtr>;

class DiscVolume : public FileContainer {
    Q_OBJECT
public:
    // The names of the facts logged for every volume, in their fixed order.
    static const QStringList &resourceKeys();

    // Every mounted volume, sorted, disc-image parents set; "/" left out when skipRoot.
    static DiscVolumeList scanVolumes(bool skipRoot = true);
    // A newly mounted volume: made and inserted where it sorts. False when the
    // volume is in the list already or cannot be read.
    static bool addVolume(const QString &path, const QString &displayName, DiscVolumeList &volumes,
                          DiscVolumePtr *addedVolume = nullptr);
    // With a display name: binary search by name and root path; without one:
    // the first volume with that root path (index = count when none).
    static bool findVolume(const QString &path, const QString &displayName, const DiscVolumeList &volumes,
                           quint64 *index);
    // The volume mounted at path, read now; null when it cannot be read.
    static DiscVolumePtr newWithPath(const QString &path);
    // What is mounted at path now: the mount table's topmost mount there, or
    // the desktop's mount of a share whose folder it is.
    static std::optional<volumes::MountEntry> currentMountAt(const QString &path);
    // Made from facts already read; null when the mount's root cannot be read.
    static DiscVolumePtr make(const volumes::VolumeInfo &info, MountedImageInfo &imageInfo,
                              bool keepNoBrowse = true);
    // A search key holding only a root path and a display name (the path's
    // display name when none is given).
    static DiscVolumePtr makeSearchKey(const QString &path, const QString &displayName = {});

    // The volume holding the image file: the deepest volume whose root contains it.
    void findAndSetImageParent(const DiscVolumeList &volumes);

    // Container answers.
    ContainerKind kind() const override { return ContainerKindDiscVolume; }
    bool isSelectable() const override { return true; }
    QString displayName() const override { return displayName_; }
    QVariant icon() const override;
    QString UUID() const override;
    std::shared_ptr<DiscVolume> associatedDiscVolume() override;
    ComparisonResult secondaryCompare(const FileContainer &other) const override;

    // Facts.
    const QVariantMap &volResources() const { return resources_; }
    QString rootPath() const { return path_; }
    bool isRootVolume() const { return path_ == QLatin1String("/"); }
    bool isBrowsable() const { return info_.browsable; }
    bool isReadOnly() const { return info_.readOnly; }
    bool isCaseSensitive() const { return info_.capabilities.caseSensitive; }
    bool isCasePreserving() const { return info_.capabilities.casePreserving; }
    bool supportsSymbolicLinks() const { return info_.capabilities.symbolicLinks; }
    bool supportsHardLinks() const { return info_.capabilities.hardLinks; }
    bool supportsACLs() const { return info_.capabilities.accessControlLists; }
    bool supports2TBFiles() const { return info_.capabilities.files2TB; }
    bool supportsNamedForks() const { return false; } // Linux file systems have none
    bool supportsXAttrs() const { return info_.capabilities.extendedAttributes; }
    quint64 totalBytes() const { return info_.totalBytes; }
    quint64 freeBytes() const { return info_.freeBytes; }
    // Never below zero, even when a file system reports more free than total.
    quint64 usedBytes() const;
    quint32 ioSize() const { return info_.ioSize; }
    QString filesystemName() const { return info_.fsType; }
    // Owner of the volume's root folder, when known.
    std::optional<uint> volumeOwner() const { return info_.rootOwner; }
    const volumes::VolumeInfo &volumeInfo() const { return info_; }

    bool isMountedImage() const { return !mountedImagePath_.isEmpty(); }
    QString mountedImagePath() const { return mountedImagePath_; }
    DiscVolumePtr mountedImageParent() const;
    void setMountedImageParent(const DiscVolumePtr &parent);

    bool isNativeFilesystem() const;
    void setIsNativeFilesystem(bool on);
    bool isRemoteMount() const;
    void setIsRemoteMount(bool on);
    bool isAFPMount() const;
    void setIsAFPMount(bool on);
    QString afpServerName() const;
    void setAfpServerName(const QString &name);
    QString afpVolumeName() const;
    void setAfpVolumeName(const QString &name);
    std::shared_ptr<TimeMachineVolume> afpServerVolume() const;
    void setAfpServerVolume(const std::shared_ptr<TimeMachineVolume> &volume);
    void setUUID(const QString &uuid);

    ~DiscVolume() override;

private:
    DiscVolume() = default;
    void setupAFPInfo();

    volumes::VolumeInfo info_;
    QVariantMap resources_;
    QString path_;
    QString displayName_;
    QString mountedImagePath_;

    mutable std::mutex mutex_; // guards the fields below, which others may set
    DiscVolumePtr mountedImageParent_;
    bool isNativeFilesystem_ = false;
    bool isRemoteMount_ = false;
    bool isAFPMount_ = false;
    QString afpServerName_;
    QString afpVolumeName_;
    std::shared_ptr<TimeMachineVolume> afpServerVolume_;
    QString uuid_;
};

} // namespace plenar
