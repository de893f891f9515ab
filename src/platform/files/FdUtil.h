#pragma once
// An owned descriptor, and helpers for calls that need a path for one.
#include <string>
#include <unistd.h>
#include <vector>

namespace plenar::files {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The names in an open folder ("." and ".." left out), in the order the file
// system lists them; 0 or an errno. The descriptor's own position is not used.
int listFolder(int fd, std::vector<std::string> &names);
// The same with each name's type as the listing gives it (DT_REG, DT_DIR, ...;
// DT_UNKNOWN where the file system does not say).
int listFolder(int fd, std::vector<std::string> &names, std::vector<unsigned char> &types);

// The /proc/self/fd path of an O_PATH descriptor: calls that follow a path reach
// exactly the inode the descriptor holds, never a link put in its place.
std::string procFdPath(int fd);

// Opens a regular file or directory for the inode-flag ioctls without following
// a link: O_PATH|O_NOFOLLOW first, then a read-only reopen of that very inode.
// ENOTTY when the item is a link or special file (which carry no flags).
int openForInodeFlags(int dirfd, const char *name, Fd &out);

} // namespace plenar::files

namespace plenar::files {

// Gives the destination the source's access ACL and (for directories) default
// ACL, taking away extended entries the source lacks. Both paths must name
// non-links (procFdPath of O_PATH handles). 0 or an errno.
int copyAclBetween(const std::string &src, const std::string &dst, bool isDirectory);
// The same between two open regular files, whose attribute lists say whether
// each has an access ACL stored; dstMode is the destination's mode now.
int copyAclFd(int src, int dst, bool srcHasAcl, bool dstHasAcl, unsigned dstMode);

} // namespace plenar::files
