/*
 * Reads, writes, lists and removes extended attributes by three routes: an item in an open folder,
 * a path, or an open descriptor. The folder route tries the *xattrat system calls and goes over to
 * the path calls once the kernel has answered ENOSYS, which a process-wide flag remembers. Sizes
 * are not known beforehand, so the path and folder readers ask for the size, read, and start over
 * on ERANGE, while the descriptor readers try a stack buffer first. The raw helpers answer a
 * length or a negative errno, which their callers here turn into a positive one.
 */
#include "ExtendedAttributes.h"

#include <atomic>
#include <cerrno>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace plenar::files {

namespace {

// The *xattrat calls (Linux 6.13); their numbers are the same on every
// architecture. Older kernels answer ENOSYS, and the folder's /proc path
// stands in for them.
constexpr long kSetXattrAt = 463, kGetXattrAt = 464, kListXattrAt = 465, kRemoveXattrAt = 466;
// The kernel reads this by address and length, so field order and widths are fixed: 8 + 4 + 4 = 16
// bytes without padding. The buffer's address travels as a 64-bit integer whatever the pointer
// width.
struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};
// Goes from false to true and never back. A thread that sees the change late only makes one more
// call that answers ENOSYS, so a relaxed load is enough.
std::atomic<bool> noXattrAt{false};

// An item with AT_FDCWD has no open folder to be relative to, so it goes straight to the path
// calls.
bool atCalls(const At &item) { return item.dir != AT_FDCWD && !noXattrAt.load(std::memory_order_relaxed); }

// r from an *xattrat call: false (and the fallback from then on) when the
// kernel has no such call.
bool answered(long r)
{
    // Reads errno, so it must run directly after the system call. Other errors, such as ENODATA or
    // EPERM, are real answers and must not lead to a second try by path.
    if (r < 0 && errno == ENOSYS) {
        noXattrAt = true;
        return false;
    }
    return true;
}

// Puts the errno into the result, so callers can compare with -ERANGE without depending on errno
// staying untouched.
long listRaw(const At &item, char *buf, size_t size)
{
    if (atCalls(item)) {
        const long r = ::syscall(kListXattrAt, item.dir, item.name.c_str(), AT_SYMLINK_NOFOLLOW, buf, size);
        if (answered(r))
            return r < 0 ? -errno : r;
    }
    const ssize_t r = ::llistxattr(item.path().c_str(), buf, size);
    return r < 0 ? -errno : r;
}

long getRaw(const At &item, const std::string &name, char *buf, size_t size)
{
    if (atCalls(item)) {
        // For a get, value is the address of the output buffer and size its capacity; a size of 0
        // asks only for the length.
        XattrArgs args{uint64_t(reinterpret_cast<uintptr_t>(buf)), uint32_t(size), 0};
        const long r = ::syscall(kGetXattrAt, item.dir, item.name.c_str(), AT_SYMLINK_NOFOLLOW, name.c_str(), &args,
                                 sizeof args);
        if (answered(r))
            return r < 0 ? -errno : r;
    }
    const ssize_t r = ::lgetxattr(item.path().c_str(), name.c_str(), buf, size);
    return r < 0 ? -errno : r;
}

// The names of a NUL-separated list.
void splitNames(const std::string &buf, std::vector<std::string> &names)
{
    // The 14 bytes "user.a\0user.b\0" give end 6, then start 7, end 13 and start 14, which ends
    // the loop with two names. A last name without its NUL is still taken, and empty pieces are
    // skipped.
    size_t start = 0;
    while (start < buf.size()) {
        size_t end = buf.find('\0', start);
        if (end == std::string::npos)
            end = buf.size();
        if (end > start)
            names.emplace_back(buf, start, end - start);
        start = end + 1;
    }
}

} // namespace

long listXattrNames(const At &item, char *buf, size_t size) { return listRaw(item, buf, size); }

int listXattrs(const At &item, std::vector<std::string> &names)
{
    names.clear();
    std::string buf;
    for (;;) {
        const long size = listRaw(item, nullptr, 0);
        if (size < 0)
            return int(-size);
        // Must return here: a read with a size of 0 would be another size query, not a read.
        if (size == 0)
            return 0;
        buf.resize(size_t(size));
        const long got = listRaw(item, buf.data(), buf.size());
        if (got == -ERANGE)
            continue; // the list grew in between
        if (got < 0)
            return int(-got);
        // The list may have shrunk since the size query, so only the bytes really read are kept.
        buf.resize(size_t(got));
        break;
    }
    splitNames(buf, names);
    return 0;
}

int getXattr(const At &item, const std::string &name, std::string &value)
{
    value.clear();
    for (;;) {
        const long size = getRaw(item, name, nullptr, 0);
        if (size < 0)
            return int(-size);
        // The attribute exists but is empty: the answer is 0 with an empty value. An absent one
        // has already left above with ENODATA.
        if (size == 0)
            return 0;
        value.resize(size_t(size));
        const long got = getRaw(item, name, value.data(), value.size());
        if (got == -ERANGE)
            continue; // the value grew in between
        if (got < 0) {
            // The resize filled value with zeros; they must not reach the caller as data when the
            // read fails.
            value.clear();
            return int(-got);
        }
        // If the size query said 10 and the read gave 6, this drops 4 zero bytes that are not part
        // of the attribute.
        value.resize(size_t(got));
        return 0;
    }
}

int setXattr(const At &item, const std::string &name, const std::string &value)
{
    if (atCalls(item)) {
        // Here the kernel reads from value. The zero flags mean create or replace, as in the path
        // version.
        XattrArgs args{uint64_t(reinterpret_cast<uintptr_t>(value.data())), uint32_t(value.size()), 0};
        const long r = ::syscall(kSetXattrAt, item.dir, item.name.c_str(), AT_SYMLINK_NOFOLLOW, name.c_str(), &args,
                                 sizeof args);
        if (answered(r))
            return r < 0 ? errno : 0;
    }
    return setXattr(item.path(), name, value);
}

int removeXattr(const At &item, const std::string &name)
{
    if (atCalls(item)) {
        const long r = ::syscall(kRemoveXattrAt, item.dir, item.name.c_str(), AT_SYMLINK_NOFOLLOW, name.c_str());
        if (answered(r))
            return r < 0 ? errno : 0;
    }
    return removeXattr(item.path(), name);
}

int listXattrs(const std::string &path, std::vector<std::string> &names)
{
    names.clear();
    std::string buf;
    for (;;) {
        // The same loop as for a folder item, but libc reports through errno, so errno is looked
        // at before any other call can change it.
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
    splitNames(buf, names);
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
        value.resize(size_t(got));
        return 0;
    }
}

int setXattr(const std::string &path, const std::string &name, const std::string &value)
{
    // The length is passed explicitly, so NUL bytes inside the value are stored too.
    return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int removeXattr(const std::string &path, const std::string &name)
{
    return ::lremovexattr(path.c_str(), name.c_str()) == 0 ? 0 : errno;
}

namespace {

// Reads through call(buf, size) into out: a small buffer first, then the size
// asked for; -errno from call, or the length read.
template <typename Call>
int readSized(std::string &out, Call call)
{
    // A 300-byte value takes one call. A 5000-byte one fails with ERANGE, then costs a size query
    // and a second read.
    char small[1024];
    ssize_t got = call(small, sizeof small);
    if (got >= 0) {
        out.assign(small, size_t(got));
        return 0;
    }
    // errno still belongs to the last failed call. A value that grew again gives ERANGE and
    // another round; a failed size query breaks out, and its errno is what the function returns.
    while (errno == ERANGE) {
        const ssize_t size = call(nullptr, 0);
        if (size < 0)
            break;
        out.resize(size_t(size));
        got = call(out.data(), out.size());
        if (got >= 0) {
            out.resize(size_t(got));
            return 0;
        }
    }
    out.clear();
    return errno;
}

} // namespace

int listXattrsFd(int fd, std::vector<std::string> &names)
{
    names.clear();
    std::string buf;
    if (int err = readSized(buf, [fd](char *b, size_t n) { return ::flistxattr(fd, b, n); }))
        return err;
    splitNames(buf, names);
    return 0;
}

int getXattrFd(int fd, const std::string &name, std::string &value)
{
    return readSized(value, [&](char *b, size_t n) { return ::fgetxattr(fd, name.c_str(), b, n); });
}

int setXattrFd(int fd, const std::string &name, const std::string &value)
{
    return ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

int removeXattrFd(int fd, const std::string &name)
{
    return ::fremovexattr(fd, name.c_str()) == 0 ? 0 : errno;
}

// The dot belongs to each prefix: "user.note" passes, "userdata.note" does not. The effective user
// is asked at each call for the privileged namespaces, so the answer follows a change of user.
bool isCopiedXattr(const std::string &name)
{
    if (name.starts_with("user."))
        return true;
    if (name.starts_with("trusted.") || name.starts_with("security."))
        return ::geteuid() == 0;
    return false;
}

} // namespace plenar::files
