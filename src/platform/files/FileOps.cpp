/*
 * Wraps renames, flock-based exclusive opens and statvfs so that each answers 0 or an errno. The
 * path versions of the no-replace rename and the locked opens pass an At with AT_FDCWD to the
 * folder versions, so both share one implementation. The waiting open repeats the non-waiting one.
 */
#include "FileOps.h"
#include "FdUtil.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>

namespace plenar::files {

int renameNoReplace(const At &from, const At &to)
{
    if (::renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    // The file system has no RENAME_NOREPLACE.
    struct stat st;
    if (::fstatat(to.dir, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    // Only ENOENT shows that the target is free; after any other error its state is unknown, so
    // nothing is renamed.
    if (errno != ENOENT)
        return errno;
    return ::renameat(from.dir, from.name.c_str(), to.dir, to.name.c_str()) == 0 ? 0 : errno;
}

int renameNoReplace(const std::string &from, const std::string &to)
{
    return renameNoReplace(At{AT_FDCWD, from}, At{AT_FDCWD, to});
}

int renameReplacing(const std::string &from, const std::string &to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int openExclusiveLocked(const At &item, int openFlags, int &fd)
{
    fd = -1;
    // The owner closes the file on each early return, so a failed lock leaves no descriptor
    // behind.
    Fd f(::openat(item.dir, item.name.c_str(), openFlags | O_CLOEXEC));
    if (!f.valid())
        return errno;
    int r;
    do {
        r = ::flock(f.get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        return errno; // EWOULDBLOCK: busy
    // Ownership passes to the caller here; closing earlier would drop the lock.
    fd = f.release();
    return 0;
}

int openExclusiveLocked(const std::string &path, int openFlags, int &fd)
{
    return openExclusiveLocked(At{AT_FDCWD, path}, openFlags, fd);
}

int openExclusiveLockedWaiting(const At &item, int openFlags, int &fd, const std::function<bool()> &cancelled,
                               std::chrono::milliseconds pollInterval)
{
    for (;;) {
        // Each try opens the name afresh, so nothing is held while sleeping, and a file put there
        // meanwhile is the one that gets locked. A lock that is free at once is taken without
        // asking cancelled().
        const int err = openExclusiveLocked(item, openFlags, fd);
        if (err != EWOULDBLOCK)
            return err;
        if (cancelled && cancelled())
            return ECANCELED;
        std::this_thread::sleep_for(pollInterval);
    }
}

int openExclusiveLockedWaiting(const std::string &path, int openFlags, int &fd, const std::function<bool()> &cancelled,
                               std::chrono::milliseconds pollInterval)
{
    return openExclusiveLockedWaiting(At{AT_FDCWD, path}, openFlags, fd, cancelled, pollInterval);
}

int volumeCapacity(const std::string &path, VolumeCapacity &out)
{
    struct statvfs sv;
    if (::statvfs(path.c_str(), &sv) != 0)
        return errno;
    // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. The cast
    // comes first so the product is computed in 64 bits.
    out.totalBytes = uint64_t(sv.f_blocks) * sv.f_frsize;
    out.availableBytes = uint64_t(sv.f_bavail) * sv.f_frsize;
    return 0;
}

} // namespace plenar::files
