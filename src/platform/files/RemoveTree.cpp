/*
 * Removes a tree depth first: remove() clears flags, has empty() take out a directory's contents
 * through its own descriptor, then unlinks the item and reports it. empty() calls remove() for
 * each child, so the two recurse together and a descriptor stays open for each level being
 * emptied. The mount set by setMount bounds the whole walk. The first error ends it, and
 * failedPath_ then names the item that caused it.
 */
#include "RemoveTree.h"
#include "FdUtil.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plenar::files {

namespace {

class Remover {
public:
    Remover(const RemoveCallback &callback) : callback_(callback), euid_(::geteuid()) {}

    // Removes name (stat st) inside dirfd; path is its full path for reports.
    int remove(int dirfd, const std::string &name, const StatRecord &st, const std::string &path)
    {
        // Set on entry so that an error below names this item; children overwrite it, hence the
        // second assignment once the directory is empty.
        failedPath_ = path;
        if (st.mountId != mountId_ || st.device != device_ || st.mountRoot)
            return EXDEV;
        // An immutable or append-only item cannot be unlinked, and such a directory refuses the
        // removal of its entries, so the flags go before the contents do.
        if ((st.flags & UF_LOCKED_MASK) && (st.isRegular() || st.isDirectory())) {
            if (int err = clearFlags(dirfd, name))
                return err;
        }
        if (st.isDirectory()) {
            if (int err = empty(dirfd, name, st, path))
                return err;
            failedPath_ = path;
        }
        if (int err = unlinkItem(dirfd, name, st))
            return err;
        // The item is already gone when the callback answers false; only the rest of the walk is
        // stopped.
        if (callback_ && !callback_(path, st))
            return ECANCELED;
        return 0;
    }

    // Must run before remove(), which answers EXDEV for an item that does not match these numbers.
    void setMount(const StatRecord &st)
    {
        mountId_ = st.mountId;
        device_ = st.device;
    }
    const std::string &failedPath() const { return failedPath_; }

private:
    static int clearFlags(int dirfd, const std::string &name)
    {
        Fd fd;
        if (int err = openForInodeFlags(dirfd, name.c_str(), fd))
            return err;
        return setItemFlagsFd(fd.get(), 0);
    }

    int unlinkItem(int dirfd, const std::string &name, const StatRecord &st)
    {
        const int how = st.isDirectory() ? AT_REMOVEDIR : 0;
        if (::unlinkat(dirfd, name.c_str(), how) == 0)
            return 0;
        int err = errno;
        // Flags the file system does not report through statx show only now.
        if (err == EPERM && !st.flagsKnown && (st.isRegular() || st.isDirectory()) && clearFlags(dirfd, name) == 0)
            err = ::unlinkat(dirfd, name.c_str(), how) == 0 ? 0 : errno;
        return err;
    }

    int openDirectory(int dirfd, const std::string &name, const StatRecord &st, Fd &out)
    {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        out.reset(::openat(dirfd, name.c_str(), kFlags));
        if (!out.valid() && errno == EACCES && st.uid == euid_) {
            // The owner may give himself the rights to list and empty it.
            if (::fchmodat(dirfd, name.c_str(), (st.mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0)
                return errno;
            out.reset(::openat(dirfd, name.c_str(), kFlags));
        }
        if (!out.valid())
            return errno;
        // What was opened must be the directory that was looked at, on this mount.
        StatRecord opened;
        if (int err = statItemFd(out.get(), opened))
            return err;
        if (opened.inode != st.inode || opened.device != device_ || opened.mountId != mountId_)
            return EXDEV;
        // Listing needs only read permission, but removing entries needs write and search too: an
        // own directory with mode 0500 opens at once and becomes 0700 here. Root is not bound by
        // these bits.
        if (euid_ != 0 && st.uid == euid_ && (st.mode & S_IRWXU) != S_IRWXU) {
            if (::fchmod(out.get(), (st.mode & 07777) | S_IRWXU) != 0)
                return errno;
        }
        return 0;
    }

    int empty(int dirfd, const std::string &name, const StatRecord &st, const std::string &path)
    {
        Fd dir;
        if (int err = openDirectory(dirfd, name, st, dir))
            return err;
        // The names are collected before the first removal, so deleting entries cannot disturb the
        // listing.
        std::vector<std::string> names;
        if (int err = listFolder(dir.get(), names))
            return err;
        for (const std::string &child : names) {
            const std::string childPath = path + "/" + child;
            StatRecord cst;
            const int err = statItemAt(dir.get(), child.c_str(), cst);
            if (err == ENOENT)
                continue; // gone already
            if (err) {
                failedPath_ = childPath;
                return err;
            }
            if (int e = remove(dir.get(), child, cst, childPath))
                return e;
        }
        return 0;
    }

    // Held by reference, so the callback must outlive the Remover.
    const RemoveCallback &callback_;
    const uid_t euid_;
    uint64_t mountId_ = 0;
    uint64_t device_ = 0;
    std::string failedPath_;
};

bool fail(Error *error, int err, const std::string &path)
{
    if (error)
        *error = Error::fromErrno(err, QFile::decodeName(QByteArray::fromStdString(path)));
    return false;
}

} // namespace

bool removeTree(const At &item, const std::string &path, const RemoveCallback &callback, Error *error)
{
    // The name must be one real entry in the folder. The path "/" splits into "/" and ".", so
    // asking to remove it ends here with EINVAL.
    if (item.name.empty() || item.name == "." || item.name == ".." || item.name.find('/') != std::string::npos)
        return fail(error, EINVAL, path);
    StatRecord parentSt, st;
    if (int err = statItemFd(item.dir, parentSt))
        return fail(error, err, path);
    if (int err = statItemAt(item.dir, item.name.c_str(), st))
        return fail(error, err, path);
    Remover remover(callback);
    // The tree's mount is its folder's: a root that is itself a mount point is refused.
    remover.setMount(parentSt);
    if (int err = remover.remove(item.dir, item.name, st, path))
        return fail(error, err, remover.failedPath());
    return true;
}

bool removeTree(const std::string &path, const RemoveCallback &callback, Error *error)
{
    std::string parent, name;
    splitPath(path, parent, name);
    // O_PATH is enough for the *at calls and needs no read permission on the parent.
    Fd parentFd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid())
        return fail(error, errno, path);
    // Without trailing slashes, "/a/b/" reports its children as "/a/b/c" and not "/a/b//c".
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return removeTree(At{parentFd.get(), name}, p, callback, error);
}

} // namespace plenar::files
