/*
 * Wraps the Linux attribute calls that act on a link itself, and decides which attributes a copy
 * may carry. Both readers ask for the size first and then fetch, starting over if the data grew in
 * between. Results are 0 or an errno, and names and values travel as strings that may hold any
 * bytes.
 */
#include "ExtendedAttributes.h"

#include <cerrno>
#include <sys/xattr.h>
#include <unistd.h>

namespace plenar::files {

int listXattrs(const std::string &path, std::vector<std::string> &names)
{
    names.clear();
    std::string buf;
    for (;;) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0)
            return errno;
        if (size == 0)
            return 0;
        buf.resize(size_t(size));
        const ssize_t got = ::llistxattr(path.c_str(), buf.data(), buf.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue; // the list grew in between
            return errno;
        }
        buf.resize(size_t(got));
        break;
    }
    // The kernel returns the names end to end, each closed by a NUL: "user.a\0user.b\0" yields two
    // entries.
    size_t start = 0;
    while (start < buf.size()) {
        size_t end = buf.find('\0', start);
        if (end == std::string::npos)
            end = buf.size();
        if (end > start)
            names.emplace_back(buf, start, end - start);
        start = end + 1;
    }
    return 0;
}

int getXattr(const std::string &path, const std::string &name, std::string &value)
{
    value.clear();
    for (;;) {
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (size < 0)
            return errno;
        if (size == 0)
            return 0;
        value.resize(size_t(size));
        const ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE)
                continue; // the value grew in between
            value.clear();
            return errno;
        }
        // The value may have shrunk since its size was asked, so the string is cut to what
        // arrived.
        value.resize(size_t(got));
        return 0;
    }
}

int setXattr(const std::string &path, const std::string &name, const std::string &value)
{
    // Flags of 0 create the attribute or replace it, whichever applies.
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int removeXattr(const std::string &path, const std::string &name)
{
    return ::lremovexattr(path.c_str(), name.c_str()) == 0 ? 0 : errno;
}

bool isCopiedXattr(const std::string &name)
{
    if (name.starts_with("user."))
        return true;
    if (name.starts_with("trusted.") || name.starts_with("security."))
        return ::geteuid() == 0;
    // This leaves out "system." names, under which Linux keeps POSIX ACLs; copyAclBetween handles
    // those.
    return false;
}

} // namespace plenar::files
