/*
 * Wraps file system calls and turns a failure into the errno that the caller gets back. The locked
 * opens form a pair: the waiting one calls the non-waiting one repeatedly, reopening the path each
 * time, so what it finally locks is the file the path names at that attempt. The descriptor is
 * handed out raw, and the caller must close it to drop the lock.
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

int renameNoReplace(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL)
        return errno;
    // The file system has no RENAME_NOREPLACE.
    struct stat st;
    // lstat, not stat, so a dangling link at the target counts as present.
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int renameReplacing(const std::string &from, const std::string &to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int openExclusiveLocked(const std::string &path, int openFlags, int &fd)
{
    fd = -1;
    Fd f(::open(path.c_str(), openFlags | O_CLOEXEC));
    if (!f.valid())
        return errno;
    int r;
    do {
        r = ::flock(f.get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        return errno; // EWOULDBLOCK: busy
    fd = f.release();
    return 0;
}

int openExclusiveLockedWaiting(const std::string &path, int openFlags, int &fd,
                               const std::function<bool()> &cancelled, std::chrono::milliseconds pollInterval)
{
    for (;;) {
        const int err = openExclusiveLocked(path, openFlags, fd);
        // Success and hard failures both leave here; a busy lock is retried.
        if (err != EWOULDBLOCK)
            return err;
        if (cancelled && cancelled())
            return ECANCELED;
        std::this_thread::sleep_for(pollInterval);
    }
}

int volumeCapacity(const std::string &path, VolumeCapacity &out)
{
    struct statvfs sv;
    if (::statvfs(path.c_str(), &sv) != 0)
        return errno;
    // f_blocks counts units of f_frsize: 1000 blocks of 4096 give 4096000 bytes.
    out.totalBytes = uint64_t(sv.f_blocks) * sv.f_frsize;
    out.availableBytes = uint64_t(sv.f_bavail) * sv.f_frsize;
    return 0;
}

} // namespace plenar::files
