// Operations on single destination items: copy, delete, rename, and making
// a directory writable while it is filled. Every item is named in its open
// folder: none of them follows a link, wherever the path above it leads now.
#include "Walker.h"

#include "ArchiveMetadata.h"
#include "PathUtil.h"
#include "WalkerError.h"
#include "kit/DebugLog.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FdUtil.h"
#include "platform/files/FileOps.h"
#include "platform/files/RemoveTree.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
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

QString decoded(const std::string &path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The attributes and access-control lists the copy would carry, by name.
int listCarried(const files::At &item, std::vector<std::string> &names)
{
    char buf[4096];
    std::string big;
    const char *list = buf;
    long n = files::listXattrNames(item, buf, sizeof buf);
    if (n == -ERANGE) {
        const long size = files::listXattrNames(item, nullptr, 0);
        if (size < 0)
            return int(-size);
        big.resize(static_cast<size_t>(size));
        n = files::listXattrNames(item, big.data(), big.size());
        list = big.data();
    }
    if (n < 0)
        return n == -ENOTSUP ? 0 : int(-n);
    for (long i = 0; i < n;) {
        std::string name(list + i);
        i += long(name.size()) + 1;
        if (files::isCopiedXattr(name) || name.rfind("system.posix_acl_", 0) == 0)
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return 0;
}

} // namespace

bool noExtras(const files::At &item)
{
    std::vector<std::string> names;
    return listCarried(item, names) == 0 && names.empty();
}

bool extrasEqual(const files::At &src, const files::At &dst, const std::string &ignoredAtDst)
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

bool Walker::doCopyFile(CopyChannel &channel, const WalkItem &src, const WalkItem &dst, uint32_t flags, int ftsInfo,
                        const StatRecord *srcStat, const StatRecord *dstStat, Error *error)
{
    using namespace files;
    if (doDryRun_) {
        if (flags & COPYFILE_DATA)
            DebugLog::logWithFormat("%8x: %s -> %s\n", flags, src.path.c_str(), dst.path.c_str());
        return true;
    }
    if (dstStat && (dstStat->flags & UF_LOCKED_MASK)) {
        setItemFlags(dst.at, dstStat->flags & ~UF_LOCKED_MASK);
        if (srcStat && (srcStat->flags & UF_LOCKED_MASK))
            flags |= COPYFILE_STAT; // sets the source's flags again
    }
    // The identity record on the job's destination folder has no source
    // counterpart: carrying the source's attributes over must keep it.
    const std::string record = recordKeptAt(dst.path);
    if (!(flags & (COPYFILE_DATA | COPYFILE_STAT)) && dstStat && extrasEqual(src.at, dst.at, record)) {
        // Nothing to write: an unchanged item stays untouched, and costs two listings.
        return true;
    }
    std::string recordValue;
    const bool hadRecord = !record.empty() && getXattr(dst.at, record, recordValue) == 0;
    channel.bytesReported = 0;
    channel.lastReported = 0;
    // The copy sets the source's times and then its flags as its last step,
    // and only once everything else of the item is in place.
    const int r = copyfile(src.at, dst.at, &channel.state, flags | COPYFILE_NOFOLLOW, srcStat);
    if (hadRecord) {
        std::string now;
        if (getXattr(dst.at, record, now) != 0)
            setXattr(dst.at, record, recordValue);
    }
    if (r != 0) {
        // A data copy that failed or was stopped leaves no partial file: a
        // truncated file would otherwise look finished to the next run.
        if ((flags & COPYFILE_DATA) && ftsInfo == FTS_F) {
            StatRecord now;
            if (statItemAt(dst.at.dir, dst.at.name.c_str(), now) == 0 && now.isRegular())
                ::unlinkat(dst.at.dir, dst.at.name.c_str(), 0);
        }
        if (error) {
            if (!channel.state.failedOnSource())
                *error = WalkerError::errorFromPosixError(r, dst.path, false);
            else if (!sourceIsIntact())
                *error = lostSourceError();
            else
                *error = WalkerError::errorFromPosixError(r, src.path, true);
        }
        return false;
    }
    if (ftsInfo == FTS_F && srcStat && (flags & COPYFILE_DATA)) {
        const quint64 rest = srcStat->size > channel.bytesReported ? srcStat->size - channel.bytesReported : 0;
        if (rest)
            copyFileProgress(channel, rest);
    }
    return true;
}

bool Walker::doDeleteItem(const WalkItem &item, int ftsInfo, const StatRecord &st, Error *error)
{
    if (doDryRun_) {
        DebugLog::logWithFormat("Del %2d: %s\n", ftsInfo, item.path.c_str());
        return true;
    }
    if (!deletionAllowed(error))
        return false;
    // The freed bytes are those of the last names of regular files. A pause
    // holds a large deletion between two items.
    quint64 freed = 0;
    Error err;
    const bool ok = files::removeTree(
        item.at, item.path,
        [this, &freed](const std::string &, const StatRecord &removed) {
            if (removed.isRegular() && removed.nlink <= 1)
                freed += removed.size;
            pausePoint();
            return true;
        },
        &err);
    if (freed)
        addBytesScavenged(freed);
    if (!ok) {
        auto bit = [&item](int mode, char c) {
            return ::faccessat(item.at.dir, item.at.name.c_str(), mode, 0) == 0 ? c : '-';
        };
        DebugLog::logWithFormat("Delete failed for %s | flags: %x | uid: %u/%u | gid: %u/%u | access available: "
                                "%c%c%c",
                                item.path.c_str(), st.flags, st.uid, geteuid(), st.gid, getegid(), bit(R_OK, 'R'),
                                bit(W_OK, 'W'), bit(X_OK, 'X'));
        if (error)
            *error = WalkerError::errorFromDeletion(err, item.path);
        return false;
    }
    return true;
}

bool Walker::doDeleteItem(const WalkItem &item, Error *error)
{
    StatRecord st;
    if (const int r = files::statItemAt(item.at.dir, item.at.name.c_str(), st)) {
        if (error)
            *error = WalkerError::errorFromDeletion(WalkerError::errorFromPosixError(r, item.path, true), item.path);
        return false;
    }
    clampPrehistoricTimes(st, item.path.c_str());
    return doDeleteItem(item, st.isDirectory() ? FTS_D : FTS_F, st, error);
}

bool Walker::doRenameItem(const WalkItem &from, const WalkItem &to, Error *error)
{
    DebugLog::logWithFormat("Rename bundle %s -> %s\n", from.path.c_str(), to.path.c_str());
    if (doDryRun_)
        return true;
    const int r = files::renameNoReplace(from.at, to.at);
    if (r != 0) {
        if (error)
            *error = Error::fromErrno(r, decoded(from.path));
        return false;
    }
    return true;
}

bool Walker::makeWritableDirectory(const WalkItem &dir, const StatRecord *st, Folder *made, Error *error)
{
    const int folder = dir.at.dir;
    const char *name = dir.at.name.c_str();
    if (!st) {
        if (::mkdirat(folder, name, 0700) != 0) {
            if (error)
                *error = Error::fromErrno(errno, decoded(dir.path));
            return false;
        }
        // A default list of the folder above would give everything made in
        // here rights the source never had; the folder's own list comes from
        // the source once its contents are done.
        const int r = files::removeXattr(dir.at, "system.posix_acl_default");
        if (r != 0 && r != ENODATA && r != ENOTSUP) {
            if (error)
                *error = WalkerError::errorFromPosixError(r, dir.path, false);
            return false;
        }
    }
    files::Fd handle(::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    StatRecord now;
    int err = handle.valid() ? files::statItemFd(handle.get(), now) : errno;
    if (err == 0 && st && (now.inode != st->inode || now.device != st->device))
        err = ESTALE; // replaced since it was looked at
    if (err) {
        if (error)
            *error = WalkerError::errorFromPosixError(err, dir.path, false);
        return false;
    }
    const std::string self = files::procFdPath(handle.get());
    auto usable = [&] {
        // The held folder itself; through its /proc path where the kernel cannot.
        if (::faccessat(handle.get(), "", R_OK | W_OK | X_OK, AT_EMPTY_PATH) == 0)
            return true;
        return errno == EINVAL && ::access(self.c_str(), R_OK | W_OK | X_OK) == 0;
    };
    if (st && !usable()) {
        if (st->flags & files::UF_IMMUTABLE) {
            const int r = files::setItemFlags(dir.at, st->flags & ~files::UF_IMMUTABLE);
            if (r != 0) {
                if (error)
                    *error = WalkerError::errorFromPosixError(r, dir.path, false);
                return false;
            }
        }
        // The owner's rights are enough to fill it; its own mode comes back from
        // the source once its contents are done.
        if (::fchmodat(AT_FDCWD, self.c_str(), (st->mode & 07777) | S_IRWXU, 0) != 0) {
            if (error)
                *error = WalkerError::errorFromPosixError(errno, dir.path, false);
            return false;
        }
    }
    if (made)
        *made = std::make_shared<files::Fd>(handle.release());
    return true;
}

bool Walker::makeWritableDirectory(const std::string &path, const StatRecord *st, Error *error)
{
    std::string folder, name;
    files::splitPath(path, folder, name);
    files::Fd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
        if (error)
            *error = Error::fromErrno(errno, decoded(path));
        return false;
    }
    return makeWritableDirectory({{parent.get(), name}, path}, st, nullptr, error);
}

} // namespace plenar
