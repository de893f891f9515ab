/*
 * Opens items by a path relative to a folder descriptor without following links on the way. Paths
 * are first stripped of empty and "." names, then cut into stretches short enough for the kernel,
 * each opened from the folder the last one reached. openat2 does the resolving; where the kernel
 * lacks it, the names are walked singly with openat.
 */
#include "Beneath.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plenar::files {

namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

int openat2Beneath(int folder, const std::string &path, int flags, Fd &out)
{
    open_how how{};
    how.flags = uint64_t(flags | O_CLOEXEC | O_NOFOLLOW);
    how.resolve = kResolve;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    if (fd >= 0) {
        out.reset(int(fd));
        return 0;
    }
    if (errno != ENOSYS)
        return errno;
    // A kernel without openat2: one name at a time, none of them followed.
    Fd here(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!here.valid())
        return errno;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        // The walk refuses every "..", even one that would stay below the folder.
        if (name == "..")
            return EXDEV;
        // For "a/b", at is 2 after "a" and 4 after "b", so only "b" is opened with the caller's
        // flags.
        const bool last = at >= path.size();
        Fd next(::openat(here.get(), name.c_str(),
                         last ? (flags | O_CLOEXEC | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
        if (!next.valid())
            return errno;
        here = std::move(next);
    }
    out = std::move(here);
    return 0;
}

// The names of relative without empty and "." components.
std::string cleaned(const std::string &relative)
{
    std::string out;
    size_t at = 0;
    while (at <= relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(at, end - at);
        if (!name.empty() && name != ".") {
            if (!out.empty())
                out += '/';
            out += name;
        }
        at = end + 1;
    }
    return out;
}

} // namespace

int openBeneath(int folder, const std::string &relative, int flags, Fd &out)
{
    std::string rest = cleaned(relative);
    if (rest.empty())
        return openat2Beneath(folder, ".", flags, out);
    Fd here;
    int from = folder;
    // The kernel takes paths up to PATH_MAX: a longer one goes in stretches.
    while (rest.size() >= PATH_MAX) {
        // PATH_MAX counts the closing null byte. With 4096, the cut falls at index 4095 or before,
        // so a stretch has at most 4095 characters.
        size_t cut = rest.rfind('/', PATH_MAX - 1);
        if (cut == std::string::npos || cut == 0)
            return ENAMETOOLONG;
        Fd next;
        if (int err = openat2Beneath(from, rest.substr(0, cut), O_PATH | O_DIRECTORY, next))
            return err;
        here = std::move(next);
        // from only borrows the descriptor; here must stay open until the next stretch has been
        // opened.
        from = here.get();
        rest.erase(0, cut + 1);
    }
    return openat2Beneath(from, rest, flags, out);
}

// "a//b/" gives the parent "a" and the name "b"; a single name gives folder itself as parent. An
// empty path or a last name of ".." is EINVAL.
int openParentBeneath(int folder, const std::string &relative, Fd &parent, std::string &name)
{
    const std::string path = cleaned(relative);
    const size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..")
        return EINVAL;
    return openBeneath(folder, slash == std::string::npos ? std::string() : path.substr(0, slash),
                       O_PATH | O_DIRECTORY, parent);
}

} // namespace plenar::files
