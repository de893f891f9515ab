/*
 * Decides what a job from a source to a destination disc would be by looking only at the disc's
 * root and the entries directly in it. createDescriptionFor stores the pair and runs
 * determineOperation, which reads the root's archive record, lists and classifies the entries, and
 * turns the result into a job kind. The path, record and update queries at the end are derived
 * from that stored kind, so they mean something only after determineOperation has returned true.
 * Stored properties pass through accessors that lock one mutex.
 */
#include "JobDescription.h"

#include "containers/DiscVolume.h"
#include "engine/DirectoryEnumerator.h"
#include "engine/WalkerError.h"
#include "kit/Localized.h"

#include <QFile>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace plenar {

namespace {

std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

QString joinedPath(const QString &root, const QString &name)
{
    // A root of "/" already ends in the separator, so "/" and "a" give "/a" and not "//a".
    return root.endsWith(QLatin1Char('/')) ? root + name : root + QLatin1Char('/') + name;
}

// Names from the disc stay byte strings: one that is not UTF-8 still names its item.
std::string joinedPath(const std::string &root, const std::string &name)
{
    return !root.empty() && root.back() == '/' ? root + name : root + '/' + name;
}

// True only when the record's "Src" is a string equal to the source's UUID. A null source or a
// value of another type never matches, which makes determineOperation choose an overwrite kind
// over an update.
bool isRecordOf(const ArchiveMetadataRecord &record, const FileContainerPtr &src)
{
    const QVariant value = record.value(QStringLiteral("Src"));
    return src && value.typeId() == QMetaType::QString && value.toString() == src->UUID();
}

// One name at the top of the disc, less the volume system items.
struct RootItem {
    std::string name;
    bool isDirectory = false;
};

// The names directly inside root in listing order, each with whether it is a
// directory. Links to directories count as directories, except under the
// archive folder's name: a link there would carry the job off the disc.
bool listRoot(const std::string &root, const std::string &folderName, std::vector<RootItem> *items,
              Error *error)
{
    // An empty root, which is what a destination without a volume yields, fails here with ENOENT
    // and so ends determineOperation with false.
    DIR *dir = ::opendir(root.c_str());
    if (!dir) {
        *error = Error::fromErrno(errno, QFile::decodeName(QByteArray::fromStdString(root)));
        return false;
    }
    // The descriptor belongs to dir and is released by closedir; it must not be closed on its own.
    const int fd = ::dirfd(dir);
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            err = errno;
            break;
        }
        // Copied because the next readdir may overwrite the entry.
        const std::string name = entry->d_name;
        // The listed folder is the disc's top, where Linux keeps its own folders too.
        if (name == "." || name == ".." || isSystemItemIn(name.c_str(), true))
            continue;
        struct stat st;
        const int flags = name == folderName ? AT_SYMLINK_NOFOLLOW : 0;
        // An entry that cannot be examined, such as a dangling link, counts as a non-directory and
        // is still listed, so the disc does not pass for empty.
        const bool isDirectory = ::fstatat(fd, name.c_str(), &st, flags) == 0 && S_ISDIR(st.st_mode);
        items->push_back({name, isDirectory});
    }
    ::closedir(dir);
    if (err) {
        *error = Error::fromErrno(err, QFile::decodeName(QByteArray::fromStdString(root)));
        return false;
    }
    return true;
}

// A slash (or a NUL) cannot stand in a file name: it becomes a colon, the
// way a slash in a volume's name is kept on disc.
QString withoutSlashes(QString name)
{
    name.replace(QLatin1Char('/'), QLatin1Char(':'));
    name.replace(QChar(u'\0'), QLatin1Char(':'));
    return name;
}

} // namespace

// Slashes are replaced in the display name and again in the formatted text, since the localized
// format may bring its own. A result that is no usable entry name turns into colons of the same
// length, at least one: "" and "." become ":", ".." becomes "::".
QString JobDescription::archiveFolderName(const QString &sourceDisplayName)
{
    QString name = withoutSlashes(formatWithObject(appLocalizedString(QStringLiteral("ArchiveFolderFormat")),
                                                   withoutSlashes(sourceDisplayName)));
    // Only a text without anything around the name can come to this.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QString(qMax<qsizetype>(name.size(), 1), QLatin1Char(':'));
    return name;
}

JobDescriptionPtr JobDescription::createDescriptionFor(const FileContainerPtr &src, const FileContainerPtr &dst,
                                                       Error *error)
{
    auto description = std::make_shared<JobDescription>();
    description->setSrc(src);
    description->setDst(dst);
    if (!description->determineOperation(error))
        return nullptr;
    return description;
}

// On false, the root path, root record and folder path are already stored, while the kind and the
// folder's record keep their former values; createDescriptionFor drops such an object.
bool JobDescription::determineOperation(Error *error)
{
    const FileContainerPtr source = src();
    const FileContainerPtr destination = dst();
    const DiscVolumePtr volume = destination ? destination->associatedDiscVolume() : nullptr;
    const QString rootPath = volume ? volume->rootPath() : QString();
    setDstRootPath(rootPath);
    const std::string root = native(rootPath);

    ArchiveMetadataRecord record;
    const bool R = !root.empty() && ArchiveMetadata::isArchive(root, &record);
    // Stored even when there is no record, so that a repeated run clears what an earlier one
    // found.
    setRootMeta(R ? std::optional(record) : std::nullopt);
    const bool RS = R && isRecordOf(record, source);

    const QString folderName = archiveFolderName(source ? source->displayName() : QString());
    setDstFolderPath(joinedPath(rootPath, folderName));
    const std::string folder = native(folderName);

    // The root is listed even when it carries a record: a disc that cannot be
    // read is no place to start a job on.
    std::vector<RootItem> items;
    Error listError;
    if (!listRoot(root, folder, &items, &listError)) {
        if (error)
            *error = WalkerError::errorFromNSError(listError, root, false);
        return false;
    }

    // A counts directories that carry an archive record, O the other directories, N everything
    // that is not a directory. F says that the archive folder's name is taken at all, FD that a
    // directory holds it. The folder itself is included in these counts.
    quint64 A = 0, O = 0, N = 0;
    bool F = false, FD = false;
    std::optional<ArchiveMetadataRecord> folderMeta;
    for (const RootItem &item : items) {
        const bool isFolder = item.name == folder;
        F = F || isFolder;
        if (!item.isDirectory) {
            ++N;
            continue;
        }
        FD = FD || isFolder;
        ArchiveMetadataRecord itemRecord;
        if (ArchiveMetadata::isArchive(joinedPath(root, item.name), &itemRecord)) {
            ++A;
            if (isFolder)
                folderMeta = itemRecord;
        } else {
            ++O;
        }
    }
    setDstItemMeta(folderMeta);
    const bool M = folderMeta.has_value();
    const bool MS = M && isRecordOf(*folderMeta, source);

    // A record at the root outranks everything found below it, and a record in the archive folder
    // outranks the other entries. Where the folder exists without a record it is itself one of O,
    // hence O > 1 to detect others: the folder plus one plain directory gives O = 2 and the
    // DeletingFiles kind, the folder plus one archive gives O = 1, A = 1 and PreservingArchives.
    // If a non-directory holds the name, N is at least 1, so both kinds of that branch include
    // files.
    JobKind kind = JobKindUnsupported;
    if (R)
        kind = RS ? JobKindUpdateArchive : JobKindOverwriteArchive;
    else if (!F) {
        if (A > 0)
            kind = (O > 0 || N > 0) ? JobKindCreateOverwritingFilesAndArchives : JobKindCreateOverwritingArchives;
        else
            kind = (O > 0 || N > 0) ? JobKindCreateOverwritingFiles : JobKindCreateArchive;
    } else if (M)
        kind = MS ? JobKindUpdateFolderArchive : JobKindOverwriteFolderArchive;
    else if (!FD)
        kind = A > 0 ? JobKindCreateOverwritingFilesAndArchives : JobKindCreateOverwritingFiles;
    else if (A > 0)
        kind = (O > 1 || N > 0) ? JobKindTakeoverCapsuleFolderPreservingFilesAndArchives
                                : JobKindTakeoverCapsuleFolderPreservingArchives;
    else
        kind = (O > 1 || N > 0) ? JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles
                                : JobKindTakeoverCapsuleFolderAsDiscArchive;
    setJobKind(kind);
    return true;
}

// The getters return copies made under the lock, and each call locks by itself. The mutex is not
// recursive, so none of these may be called while it is held.
FileContainerPtr JobDescription::src() const { return get(src_); }
void JobDescription::setSrc(const FileContainerPtr &src) { set(src_, src); }
FileContainerPtr JobDescription::dst() const { return get(dst_); }
void JobDescription::setDst(const FileContainerPtr &dst) { set(dst_, dst); }
JobKind JobDescription::jobKind() const { return get(jobKind_); }
void JobDescription::setJobKind(JobKind kind) { set(jobKind_, kind); }
QString JobDescription::dstRootPath() const { return get(dstRootPath_); }
void JobDescription::setDstRootPath(const QString &path) { set(dstRootPath_, path); }
QString JobDescription::dstFolderPath() const { return get(dstFolderPath_); }
void JobDescription::setDstFolderPath(const QString &path) { set(dstFolderPath_, path); }
std::optional<ArchiveMetadataRecord> JobDescription::rootMeta() const { return get(rootMeta_); }
void JobDescription::setRootMeta(const std::optional<ArchiveMetadataRecord> &meta) { set(rootMeta_, meta); }
std::optional<ArchiveMetadataRecord> JobDescription::dstItemMeta() const { return get(dstItemMeta_); }
void JobDescription::setDstItemMeta(const std::optional<ArchiveMetadataRecord> &meta) { set(dstItemMeta_, meta); }

// Lists the kinds that work inside the archive folder. Any other value, including
// JobKindUnsupported and a kind added later, counts as whole disc, so a new folder kind has to be
// entered here or dstPath will return the disc root.
bool JobDescription::isWholeDiscKind(JobKind kind)
{
    switch (kind) {
    case JobKindUpdateFolderArchive:
    case JobKindUnused:
    case JobKindOverwriteFolderArchive:
    case JobKindTakeoverCapsuleFolderPreservingArchives:
    case JobKindTakeoverCapsuleFolderPreservingFilesAndArchives:
        return false;
    default:
        return true;
    }
}

bool JobDescription::dstIsWholeDisc() const
{
    return isWholeDiscKind(jobKind());
}

QString JobDescription::dstPath() const
{
    return dstIsWholeDisc() ? dstRootPath() : dstFolderPath();
}

// Empty for the create and takeover kinds, because determineOperation picks those only when the
// matching record is absent.
std::optional<ArchiveMetadataRecord> JobDescription::overwritingMeta() const
{
    return dstIsWholeDisc() ? rootMeta() : dstItemMeta();
}

// Both kinds require that the record found names this source's UUID, at the root or in the archive
// folder.
bool JobDescription::isArchiveUpdate() const
{
    const JobKind kind = jobKind();
    return kind == JobKindUpdateArchive || kind == JobKindUpdateFolderArchive;
}

} // namespace plenar
