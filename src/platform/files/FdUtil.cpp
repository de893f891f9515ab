/*
 * Lists folders through a descriptor and reopens items through /proc, so that a name is looked up
 * only once. The reopen path is built from a descriptor's number, so that descriptor must stay
 * open until the second open has returned.
 */
#include "FdUtil.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace plenar::files {

namespace {

int listNames(int fd, std::vector<std::string> &names, std::vector<unsigned char> *types)
{
    // closedir closes the descriptor it was given, so it gets a duplicate and the caller's fd
    // stays open.
    const int listFd = ::dup(fd);
    if (listFd < 0)
        return errno;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        const int err = errno;
        ::close(listFd);
        return err;
    }
    ::rewinddir(dir);
    int err = 0;
    for (;;) {
        // readdir answers null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent *d = ::readdir(dir);
        if (!d) {
            err = errno;
            break;
        }
        const char *n = d->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        names.emplace_back(n);
        if (types)
            types->push_back(d->d_type);
    }
    ::closedir(dir);
    return err;
}

} // namespace

int listFolder(int fd, std::vector<std::string> &names) { return listNames(fd, names, nullptr); }

int listFolder(int fd, std::vector<std::string> &names, std::vector<unsigned char> &types)
{
    return listNames(fd, names, &types);
}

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
    // O_PATH has opened a link itself, and a fifo or device without activating it, so the kind is
    // checked before the real open.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return ENOTTY;
    out.reset(::open(procFdPath(handle.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return out.valid() ? 0 : errno;
}

} // namespace plenar::files
