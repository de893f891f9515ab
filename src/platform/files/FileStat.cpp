/*
 * Fills StatRecord from statx and reads or changes the immutable and append flags through the
 * inode-flag ioctls. The stat functions meet in one helper that differs only in how the item is
 * named. The flag functions open the item without following a link, then translate between UF_ and
 * FS_ bits. A file system without such flags counts as having none set, so reading or clearing
 * them succeeds there and setting one fails.
 */
#include "FileStat.h"
#include "FdUtil.h"
#include "FileOps.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace plenar::files {

namespace {

timespec toTimespec(const statx_timestamp &t)
{
    timespec ts;
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return ts;
}

// The only inode flags this code changes; the others share the same word and must be carried over.
constexpr uint32_t kInodeLockFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

uint32_t toItemFlags(uint32_t inodeFlags)
{
    return ((inodeFlags & FS_IMMUTABLE_FL) ? UF_IMMUTABLE : 0) | ((inodeFlags & FS_APPEND_FL) ? UF_APPEND : 0);
}

uint32_t toInodeFlags(uint32_t itemFlags)
{
    return ((itemFlags & UF_IMMUTABLE) ? FS_IMMUTABLE_FL : 0) | ((itemFlags & UF_APPEND) ? FS_APPEND_FL : 0);
}

// These errnos mean that the ioctl is not available here, as opposed to a failure on an item that
// has flags.
bool isNotSupported(int err)
{
    return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

} // namespace

namespace {

int statxInto(int dirfd, const char *name, int extraFlags, StatRecord &out)
{
    struct statx stx {};
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | extraFlags, STATX_BASIC_STATS | STATX_MNT_ID,
                &stx)
        != 0)
        return errno;
    out.device = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    out.inode = stx.stx_ino;
    // Older kernels do not report a mount ID; the result mask shows that, and 0 then stands for
    // unknown.
    out.mountId = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : 0;
    out.mode = stx.stx_mode;
    out.nlink = stx.stx_nlink;
    out.uid = stx.stx_uid;
    out.gid = stx.stx_gid;
    out.rdev = makedev(stx.stx_rdev_major, stx.stx_rdev_minor);
    out.size = stx.stx_size;
    out.blocks = stx.stx_blocks;
    out.atime = toTimespec(stx.stx_atime);
    out.mtime = toTimespec(stx.stx_mtime);
    out.ctime = toTimespec(stx.stx_ctime);
    // A flag counts only where the file system says it reports it. If the mask holds just the
    // immutable bit, flags may carry UF_IMMUTABLE but flagsKnown is false, as a missing UF_APPEND
    // proves nothing.
    const uint64_t known = stx.stx_attributes_mask & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
    out.flagsKnown = known == (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND);
    out.flags = ((stx.stx_attributes & known & STATX_ATTR_IMMUTABLE) ? UF_IMMUTABLE : 0)
        | ((stx.stx_attributes & known & STATX_ATTR_APPEND) ? UF_APPEND : 0);
    out.mountRoot = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    return 0;
}

} // namespace

int statItemAt(int dirfd, const char *name, StatRecord &out)
{
    return statxInto(dirfd, name, 0, out);
}

int statItemFd(int fd, StatRecord &out)
{
    // The empty name with AT_EMPTY_PATH makes the descriptor itself the item, so no name is looked
    // up.
    return statxInto(fd, "", AT_EMPTY_PATH, out);
}

int statItem(const std::string &path, StatRecord &out)
{
    return statItemAt(AT_FDCWD, path.c_str(), out);
}

int itemFlags(const At &item, uint32_t &flags)
{
    // Cleared first, so flags is 0 on failure too and when the file system has no flags.
    flags = 0;
    Fd fd;
    const int err = openForInodeFlags(item.dir, item.name.c_str(), fd);
    if (err == ENOTTY)
        return 0; // a link or special file: no flags
    if (err)
        return err;
    int v = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &v) != 0)
        return isNotSupported(errno) ? 0 : errno;
    flags = toItemFlags(uint32_t(v));
    return 0;
}

int itemFlags(const std::string &path, uint32_t &flags) { return itemFlags(At{AT_FDCWD, path}, flags); }

int setItemFlagsFd(int fd, uint32_t flags)
{
    const uint32_t wanted = toInodeFlags(flags);
    int v = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &v) != 0) {
        const int err = errno;
        // Clearing flags that cannot exist is already done; a requested flag that cannot be stored
        // is an error.
        if (isNotSupported(err))
            return wanted ? EOPNOTSUPP : 0;
        return err;
    }
    // With v at 0x50 (immutable and no-dump) and UF_APPEND requested, the mask leaves 0x40 and
    // adding 0x20 gives 0x60: immutable goes, append comes, no-dump stays.
    const uint32_t next = (uint32_t(v) & ~kInodeLockFlags) | wanted;
    // Nothing to change, so the inode is not written.
    if (next == uint32_t(v))
        return 0;
    int nv = int(next);
    if (::ioctl(fd, FS_IOC_SETFLAGS, &nv) != 0)
        return errno;
    return 0;
}

int setItemFlags(const At &item, uint32_t flags)
{
    Fd fd;
    const int err = openForInodeFlags(item.dir, item.name.c_str(), fd);
    // Links and special files follow the same rule as in setItemFlagsFd: asking for no lock flag
    // succeeds.
    if (err == ENOTTY)
        return (flags & UF_LOCKED_MASK) ? EOPNOTSUPP : 0;
    if (err)
        return err;
    return setItemFlagsFd(fd.get(), flags);
}

int setItemFlags(const std::string &path, uint32_t flags) { return setItemFlags(At{AT_FDCWD, path}, flags); }

} // namespace plenar::files
