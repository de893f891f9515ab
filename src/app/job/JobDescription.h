#pragma once
// What one job would do for a source and a destination, judged from what
// already lies at the top level of the destination disc: which situation the
// pair is in, where the job writes and which archive record it would replace.
#include "containers/FileContainer.h"
#include "engine/ArchiveMetadata.h"
#include "platform/core/Error.h"

#include <QString>
#include <memory>
#include <mutex>
#include <optional>

namespace plenar {

enum JobKind : qint32 {
    JobKindUpdateArchive = 0,
    JobKindUpdateFolderArchive = 1,
    JobKindCreateArchive = 2,
    JobKindCreateOverwritingArchives = 3,
    JobKindCreateOverwritingFiles = 4,
    JobKindCreateOverwritingFilesAndArchives = 5,
    JobKindUnused = 6,
    JobKindOverwriteArchive = 7,
    JobKindOverwriteFolderArchive = 8,
    JobKindTakeoverCapsuleFolderPreservingArchives = 9,
    JobKindTakeoverCapsuleFolderPreservingFilesAndArchives = 10,
    JobKindTakeoverCapsuleFolderAsDiscArchive = 11,
    JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles = 12,
    JobKindUnsupported = 13,
};

class JobDescription;
using JobDescriptionPtr = std::shared_ptr<JobDescription>;

class JobDescription {
public:
    JobDescription() = default;
    JobDescription(const JobDescription &) = delete;
    JobDescription &operator=(const JobDescription &) = delete;

    // A new description of the pair, or null (with *error, when asked for)
    // when the destination's root cannot be listed.
    static JobDescriptionPtr createDescriptionFor(const FileContainerPtr &src, const FileContainerPtr &dst,
                                                  Error *error = nullptr);

    // Reads the destination's top level and fills every stored property.
    bool determineOperation(Error *error = nullptr);

    // The name of the folder that holds the archive of a source with this
    // display name: always one plain entry of the disc root.
    static QString archiveFolderName(const QString &sourceDisplayName);

    FileContainerPtr src() const;
    void setSrc(const FileContainerPtr &src);
    FileContainerPtr dst() const;
    void setDst(const FileContainerPtr &dst);
    JobKind jobKind() const;
    void setJobKind(JobKind kind);
    QString dstRootPath() const;
    void setDstRootPath(const QString &path);
    QString dstFolderPath() const;
    void setDstFolderPath(const QString &path);
    std::optional<ArchiveMetadataRecord> rootMeta() const;
    void setRootMeta(const std::optional<ArchiveMetadataRecord> &meta);
    std::optional<ArchiveMetadataRecord> dstItemMeta() const;
    void setDstItemMeta(const std::optional<ArchiveMetadataRecord> &meta);

    bool dstIsWholeDisc() const;
    // Where the job writes: the disc root or the archive folder.
    QString dstPath() const;
    // The record of the archive the job would replace.
    std::optional<ArchiveMetadataRecord> overwritingMeta() const;
    // The job updates an archive of this very source.
    bool isArchiveUpdate() const;

    static bool isWholeDiscKind(JobKind kind);

private:
    // Each property is read and written whole under the lock.
    template <typename T>
    T get(const T &field) const
    {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <typename T>
    void set(T &field, const T &value)
    {
        std::lock_guard lock(mutex_);
        field = value;
    }

    mutable std::mutex mutex_;
    FileContainerPtr src_;
    FileContainerPtr dst_;
    JobKind jobKind_ = JobKindUnsupported;
    QString dstRootPath_;
    QString dstFolderPath_;
    std::optional<ArchiveMetadataRecord> rootMeta_;
    std::optional<ArchiveMetadataRecord> dstItemMeta_;
};

} // namespace plenar
