#include "ArchiveMetadata.h"

#include "ExtendedAttribute.h"
#include "kit/ApplicationXtras.h"
#include "kit/DebugLog.h"
#include "platform/core/PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

namespace {

// isValidArchiveMetadata takes no key outside these two lists, so a record with a new key is
// refused until the key is added here.
const QStringList requiredKeys = {QStringLiteral("Vers"),    QStringLiteral("Date"),
                                  QStringLiteral("Src"),     QStringLiteral("Dst"),
                                  QStringLiteral("SrcDisp"), QStringLiteral("DstDisp")};
const QStringList optionalKeys = {QStringLiteral("CreationSync"), QStringLiteral("SrcServerDisp")};

// The record is named after the application's identifier; an edition suffix
// would be dropped from it, and this identifier has none.
std::string recordName() { return applicationID().toStdString(); }

std::string hiddenFilePath(const std::string &dir) { return dir + "/" + ArchiveMetadata::hiddenFileName(); }

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // A short write goes on with the rest; a write of 0 bytes counts as failure, or the loop
        // might not end.
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// Written beside the target and renamed over it, so a reader sees the old
// file or the new one, never a part. A link in the target's place is replaced,
// not followed.
bool writeFileAtomically(const std::string &path, const QByteArray &bytes)
{
    // The temporary file lies in the target's folder because rename cannot cross file systems;
    // mkostemp replaces the X's in place.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    (void)fchmod(fd, 0644); // refused on file systems without modes (vfat); 0600 then
    // fsync comes before the rename so that the new name does not reach the disc ahead of its
    // contents.
    bool ok = writeAll(fd, bytes) && fsync(fd) == 0;
    // close stands first in the expression so that it runs even after a failed write.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

} // namespace

std::string ArchiveMetadata::attributeName() { return "user." + recordName(); }

std::string ArchiveMetadata::hiddenFileName() { return "." + recordName() + ".plist"; }

bool isCountInRange(quint64 minimum, quint64 extra, quint64 count)
{
    return minimum <= count && count <= minimum + extra;
}

bool isValidArchiveMetadata(const QVariant &object)
{
    if (object.typeId() != QMetaType::QVariantMap)
        return false;
    const QVariantMap map = object.toMap();
    // With six required and two optional keys, 6 to 8 entries pass; 5 or 9 are refused before any
    // key is looked at.
    if (!isCountInRange(quint64(requiredKeys.size()), quint64(optionalKeys.size()), quint64(map.size())))
        return false;
    QStringList required = requiredKeys, optional = optionalKeys;
    for (auto it = map.keyBegin(); it != map.keyEnd(); ++it) {
        if (required.removeOne(*it))
            continue;
        if (optional.removeOne(*it))
            continue;
        return false;
    }
    // Six entries can still lack a required key when an optional one takes its place. The types of
    // the values are not checked.
    return required.isEmpty();
}

bool writeArchiveMetadata(const ArchiveMetadataRecord &metadata, const std::string &path)
{
    const QByteArray bytes = xmlPropertyListData(metadata);
    if (bytes.isEmpty())
        return false;
    const std::string name = ArchiveMetadata::attributeName();
    // A hidden file from an earlier fallback may remain; isArchive reads the attribute first.
    if (ExtendedAttribute::set(name, bytes, path))
        return true;
    if (!writeFileAtomically(hiddenFilePath(path), bytes))
        return false;
    // A record left in the attribute by an earlier write would still be read
    // first: it has to go, or the new record is not the one readers find.
    Error error;
    if (ExtendedAttribute::remove(name, path, &error))
        return true;
    // ENODATA means no attribute was there, ENOTSUP that the file system takes none: either way no
    // old record hides the new file.
    return error.code == ENODATA || error.code == ENOTSUP;
}

bool ArchiveMetadata::setAt(const std::string &path, const ArchiveMetadataRecord &metadata)
{
    if (!isValidArchiveMetadata(QVariant(metadata)))
        return false;
    return writeArchiveMetadata(metadata, path);
}

bool ArchiveMetadata::createAt(const std::string &path, const ArchiveContainer &src, const ArchiveContainer &dst,
                               bool creationSynced)
{
    ArchiveMetadataRecord record;
    record.insert(QStringLiteral("Vers"), qint64(3));
    record.insert(QStringLiteral("Date"), QDateTime::currentDateTimeUtc());
    record.insert(QStringLiteral("Src"), src.UUID);
    record.insert(QStringLiteral("Dst"), dst.UUID);
    record.insert(QStringLiteral("SrcDisp"), src.displayName);
    record.insert(QStringLiteral("DstDisp"), dst.displayName);
    record.insert(QStringLiteral("CreationSync"), creationSynced);
    // Seven keys are set by now; this one makes eight, the most the validity check allows.
    if (src.serverDisplayName)
        record.insert(QStringLiteral("SrcServerDisp"), *src.serverDisplayName);
    return writeArchiveMetadata(record, path);
}

bool ArchiveMetadata::removeAt(const std::string &path)
{
    // Both removals run before their results are joined; calling them inside the || would skip the
    // file once the attribute was removed.
    const bool attribute = ExtendedAttribute::remove(attributeName(), path);
    const bool file = ::unlink(hiddenFilePath(path).c_str()) == 0;
    return attribute || file;
}

bool ArchiveMetadata::isArchive(const std::string &path, ArchiveMetadataRecord *metadata)
{
    QVariant parsed;
    QString error;
    QByteArray data;
    if (ExtendedAttribute::get(attributeName(), &data, path)) {
        if (data.isEmpty())
            return false;
        parsed = propertyListFromData(data, &error);
        if (!parsed.isValid())
            error = QStringLiteral("the attribute %1 of %2: %3")
                        .arg(QString::fromStdString(attributeName()), QFile::decodeName(QByteArray::fromStdString(path)), error);
    } else {
        // A FIFO, a device, a directory or a link in the file's place is no
        // record, and is neither opened in a way that waits nor followed.
        const PropertyListFile file =
            readPropertyListFile(hiddenFilePath(path), {}, FollowLinks::No);
        if (file.state == PropertyListFile::Missing || file.state == PropertyListFile::NotAFile)
            return false;
        parsed = file.value;
        error = file.error;
    }
    if (!parsed.isValid()) {
        DebugLog::logWithFormat("Archive record not read: %s", qPrintable(error));
        return false;
    }
    if (!isValidArchiveMetadata(parsed))
        return false;
    if (metadata)
        *metadata = parsed.toMap();
    return true;
}

} // namespace plenar
