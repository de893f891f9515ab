/*
 * Gets a readable descriptor for a name in two opens, so the type check and the reopen concern one
 * inode even if the name changes meaning between them.
 */
#include "FdUtil.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace plenar::files {

std::string procFdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

int openForInodeFlags(int dirfd, const char *name, Fd &out)
{
    Fd handle(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.valid())
        return errno;
    struct stat st;
    if (::fstat(handle.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return ENOTTY;
    // Reopening through /proc turns the O_PATH handle into a readable descriptor.
    out.reset(::open(procFdPath(handle.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return out.valid() ? 0 : errno;
}

} // namespace plenar::files
