// Operations on single destination items: copy, delete, rename, and making
// a directory writable while it is filled.
#include "Walker.h"

#include "ArchiveMetadata.h"
#include "PathUtil.h"
#include "WalkerError.h"
#include "kit/DebugLog.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileOps.h"
#include "platform/files/RemoveTree.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <sys/xattr.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

bool lstatItem(const std::string &path, StatRecord &st, Error *error)
{
    const int r = files::statItem(path, st);
    if (r != 0) {
        if (error)
            *error = WalkerError::errorFromPosixError(r, path, true);
        return false;
    }
    // A time before 1970 with no nanoseconds becomes 0, so callers compare clamped values.
    clampPrehistoricTimes(st, path.c_str());
    return true;
}

bool getItemFlags(const std::string &path, uint32_t &flags, Error *error)
{
    StatRecord st;
    int r = files::statItem(path, st);
    if (r == 0) {
        flags = st.flags;
        // When the stat could not tell the flags they are asked for separately, and that result
        // decides success. If it fails, flags has already been overwritten.
        if (!st.flagsKnown)
            r = files::itemFlags(path, flags);
    }
    if (r != 0) {
        if (error)
            *error = WalkerError::errorFromPosixError(r, path, false);
        return false;
    }
    return true;
}

namespace {

// The attributes and access-control lists the copy would carry, by name.
int listCarried(const std::string &path, std::vector<std::string> &names)
{
    char buf[4096];
    std::string big;
    const char *list = buf;
    ssize_t n = ::llistxattr(path.c_str(), buf, sizeof buf);
    // The list is longer than the stack buffer: ask for its size, then read it into one that fits.
    if (n < 0 && errno == ERANGE) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0)
            return errno;
        big.resize(static_cast<size_t>(size));
        n = ::llistxattr(path.c_str(), big.data(), big.size());
        list = big.data();
    }
    // A file system without attributes counts as an item that has none, not as a failure.
    if (n < 0)
        return errno == ENOTSUP ? 0 : errno;
    // The list is a run of null-terminated names: "user.a" and "user.b" take 14 bytes, and i goes
    // 0, 7, 14.
    for (ssize_t i = 0; i < n;) {
        std::string name(list + i);
        i += static_cast<ssize_t>(name.size()) + 1;
        if (files::isCopiedXattr(name) || name.rfind("system.posix_acl_", 0) == 0)
            names.push_back(std::move(name));
    }
    // The system promises no order, and extrasEqual compares two lists position by position.
    std::sort(names.begin(), names.end());
    return 0;
}

} // namespace

// A listing that fails counts as having extras, so that a caller does not skip copying them.
bool noExtras(const std::string &path)
{
    std::vector<std::string> names;
    return listCarried(path, names) == 0 && names.empty();
}

// Names are compared first, values only when the names match. A failed listing or read counts as a
// difference, which leads to a copy rather than a skipped one.
bool extrasEqual(const std::string &src, const std::string &dst, const std::string &ignoredAtDst)
{
    std::vector<std::string> a, b;
    if (listCarried(src, a) != 0 || listCarried(dst, b) != 0)
        return false;
    if (!ignoredAtDst.empty())
        std::erase(b, ignoredAtDst);
    if (a != b)
        return false;
    for (const auto &name : a) {
        std::string x, y;
        if (files::getXattr(src, name, x) != 0 || files::getXattr(dst, name, y) != 0 || x != y)
            return false;
    }
    return true;
}

// An empty result means there is nothing to keep at dst. The paths are compared as text, so dst
// must be spelled like recordHolder_.
std::string Walker::recordKeptAt(const std::string &dst) const
{
    return !recordHolder_.empty() && dst == recordHolder_ ? ArchiveMetadata::attributeName() : std::string();
}

bool Walker::doCopyFile(CopyChannel &channel, const std::string &src, const std::string &dst, uint32_t flags,
                        int ftsInfo, const StatRecord *srcStat, const StatRecord *dstStat, Error *error)
{
    using namespace files;
    if (doDryRun_) {
        if (flags & COPYFILE_DATA)
            DebugLog::logWithFormat("%8x: %s -> %s\n", flags, src.c_str(), dst.c_str());
        return true;
    }
    // A locked item refuses changes, so the lock comes off first. COPYFILE_STAT also rules out the
    // early return below, which would leave the item unlocked.
    if (dstStat && (dstStat->flags & UF_LOCKED_MASK)) {
        setItemFlags(dst, dstStat->flags & ~UF_LOCKED_MASK);
        if (srcStat && (srcStat->flags & UF_LOCKED_MASK))
            flags |= COPYFILE_STAT; // sets the source's flags again
    }
    // The identity record on the job's destination folder has no source
    // counterpart: carrying the source's attributes over must keep it.
    const std::string record = recordKeptAt(dst);
    if (!(flags & (COPYFILE_DATA | COPYFILE_STAT)) && dstStat && extrasEqual(src, dst, record)) {
        // Nothing to write: an unchanged item stays untouched, and costs two listings.
        return true;
    }
    std::string recordValue;
    // The value must be read before the copy, which may remove attributes the source lacks.
    const bool hadRecord = !record.empty() && getXattr(dst, record, recordValue) == 0;
    channel.bytesReported = 0;
    channel.lastReported = 0;
    // The copy sets the source's times and then its flags as its last step,
    // and only once everything else of the item is in place.
    const int r = copyfile(src, dst, &channel.state, flags | COPYFILE_NOFOLLOW);
    // This comes before the result is looked at, so the record is put back after a failed copy
    // too.
    if (hadRecord) {
        std::string now;
        if (getXattr(dst, record, now) != 0)
            setXattr(dst, record, recordValue);
    }
    if (r != 0) {
        // A data copy that failed or was stopped leaves no partial file: a
        // truncated file would otherwise look finished to the next run.
        if ((flags & COPYFILE_DATA) && ftsInfo == FTS_F) {
            StatRecord now;
            if (statItem(dst, now) == 0 && now.isRegular())
                ::unlink(dst.c_str());
        }
        if (error)
            *error = WalkerError::errorFromPosixError(r, dst, false);
        return false;
    }
    if (ftsInfo == FTS_F && srcStat && (flags & COPYFILE_DATA)) {
        // Reports what the progress callback has not: of 1000 bytes with 600 reported, 400 are
        // added here. The comparison keeps the unsigned difference from wrapping when more was
        // reported than the size.
        const quint64 rest = srcStat->size > channel.bytesReported ? srcStat->size - channel.bytesReported : 0;
        if (rest)
            copyFileProgress(channel, rest);
    }
    return true;
}

bool Walker::doDeleteItem(const std::string &path, int ftsInfo, const StatRecord &st, Error *error)
{
    if (doDryRun_) {
        DebugLog::logWithFormat("Del %2d: %s\n", ftsInfo, path.c_str());
        return true;
    }
    // The freed bytes are those of the last names of regular files.
    quint64 freed = 0;
    Error err;
    const bool ok = files::removeTree(
        path,
        [&freed](const std::string &, const StatRecord &item) {
            if (item.isRegular() && item.nlink <= 1)
                freed += item.size;
            return true;
        },
        &err);
    // Counted even when the removal failed part of the way, as those bytes are free already.
    if (freed)
        addBytesScavenged(freed);
    if (!ok) {
        auto bit = [&path](int mode, char c) { return ::access(path.c_str(), mode) == 0 ? c : '-'; };
        DebugLog::logWithFormat("Delete failed for %s | flags: %x | uid: %u/%u | gid: %u/%u | access available: "
                                "%c%c%c",
                                path.c_str(), st.flags, st.uid, geteuid(), st.gid, getegid(), bit(R_OK, 'R'),
                                bit(W_OK, 'W'), bit(X_OK, 'X'));
        if (error)
            *error = WalkerError::errorFromDeletion(err, path);
        return false;
    }
    return true;
}

// Looks up the item's record itself. A missing item is a failure here, reported as a deletion
// error.
bool Walker::doDeleteItem(const std::string &path, Error *error)
{
    StatRecord st;
    Error err;
    if (!lstatItem(path, st, &err)) {
        if (error)
            *error = WalkerError::errorFromDeletion(err, path);
        return false;
    }
    return doDeleteItem(path, st.isDirectory() ? FTS_D : FTS_F, st, error);
}

bool Walker::doRenameItem(const std::string &from, const std::string &to, Error *error)
{
    DebugLog::logWithFormat("Rename bundle %s -> %s\n", from.c_str(), to.c_str());
    if (doDryRun_)
        return true;
    // An item already at the new name makes this fail; it is not replaced.
    const int r = files::renameNoReplace(from, to);
    if (r != 0) {
        if (error)
            *error = Error::fromErrno(r, QFile::decodeName(QByteArray::fromStdString(from)));
        return false;
    }
    return true;
}

bool Walker::makeWritableDirectory(const std::string &path, const StatRecord *st, Error *error)
{
    // Without a record the folder is taken to be missing, so mkdir fails if something is there.
    // Until it is filled only the owner has access.
    if (!st) {
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (error)
                *error = Error::fromErrno(errno, QFile::decodeName(QByteArray::fromStdString(path)));
            return false;
        }
        return true;
    }
    if (hasAccessRights(path, false))
        return true;
    // The flag must go before the chmod, which an immutable folder would refuse.
    if (st->flags & files::UF_IMMUTABLE) {
        const int r = files::setItemFlags(path, st->flags & ~files::UF_IMMUTABLE);
        if (r != 0) {
            if (error)
                *error = WalkerError::errorFromPosixError(r, path, false);
            return false;
        }
    }
    // The owner's rights are enough to fill it; its own mode comes back from
    // the source once its contents are done.
    if (::chmod(path.c_str(), (st->mode & 07777) | S_IRWXU) != 0) {
        if (error)
            *error = WalkerError::errorFromPosixError(errno, path, false);
        return false;
    }
    return true;
}

} // namespace plenar
