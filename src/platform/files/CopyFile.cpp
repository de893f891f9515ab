/*
 * Copies one item's content, metadata or both, as the flags ask. Each call runs a CopyFileRun,
 * which looks at the source, makes the content, checks that both sides are of one kind and then
 * sets the metadata. A regular file's data and metadata go through two descriptors kept open to
 * the end; other kinds, and runs without data, are reached by name or through O_PATH handles.
 * CopyFileState carries progress and errors to the callback and keeps the copy buffer for the next
 * call. After a failure, whatever was already made at the destination stays there.
 */
#include "CopyFile.h"
#include "ExtendedAttributes.h"
#include "FdUtil.h"
#include "FileStat.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace plenar::files {

const std::string CopyFileState::empty_;

CopyFileState::~CopyFileState()
{
    // The buffer comes from realloc in readWrite, so it must go back through free.
    std::free(buffer_);
}

namespace {

// Large enough to keep a disc busy, small enough for a prompt cancel.
constexpr size_t kChunk = size_t(8) << 20;

// Errors after which the copy goes on with pread and pwrite instead of failing. A fault that is
// real, such as a bad descriptor, shows again there.
bool cannotCopyRange(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF || err == EPERM
        || err == ETXTBSY;
}

int readLink(const At &at, std::string &target)
{
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at.dir, at.name.c_str(), buf.data(), buf.size());
        if (n < 0)
            return errno;
        // readlinkat cuts a long target without saying so. A result that fills the buffer may be
        // cut: 256 bytes in a buffer of 256 lead to another try with 512.
        if (size_t(n) < buf.size()) {
            buf.resize(size_t(n));
            target = std::move(buf);
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

// An O_PATH handle on a non-link item, for calls that would follow a path.
int openHandle(const At &at, uint32_t expectedType, Fd &out)
{
    out.reset(::openat(at.dir, at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid())
        return errno;
    struct stat st;
    if (::fstat(out.get(), &st) != 0)
        return errno;
    // The handle stays on this very item, so the kind checked here holds for later calls made
    // through it, even if the name is given to something else.
    return (st.st_mode & S_IFMT) == expectedType ? 0 : EEXIST;
}

// The attribute calls on an item named in its folder, or on an open file.
int xattrList(const At &item, std::vector<std::string> &names) { return listXattrs(item, names); }
int xattrList(int fd, std::vector<std::string> &names) { return listXattrsFd(fd, names); }
int xattrGet(const At &item, const std::string &name, std::string &value) { return getXattr(item, name, value); }
int xattrGet(int fd, const std::string &name, std::string &value) { return getXattrFd(fd, name, value); }
int xattrSet(const At &item, const std::string &name, const std::string &value) { return setXattr(item, name, value); }
int xattrSet(int fd, const std::string &name, const std::string &value) { return setXattrFd(fd, name, value); }
int xattrRemove(const At &item, const std::string &name) { return removeXattr(item, name); }
int xattrRemove(int fd, const std::string &name) { return removeXattrFd(fd, name); }

} // namespace

// One copyfile call.
class CopyFileRun {
public:
    CopyFileRun(CopyFileState &state, const At &from, const At &to, uint32_t flags, const StatRecord *seen)
        : st_(state), from_(from), to_(to), flags_(flags), seen_(seen)
    {
    }

    // Resets what the last run left in the state, but keeps the buffer. The callback hears of an
    // error only after error_ and failedOnSource_ are set, its answer is not looked at, and a
    // cancel is not reported as an error.
    int run()
    {
        st_.from_ = &from_.name;
        st_.to_ = &to_.name;
        st_.copied_ = 0;
        st_.total_ = 0;
        st_.error_ = 0;
        st_.failedOnSource_ = false;
        const int err = steps();
        if (err) {
            st_.error_ = err;
            st_.failedOnSource_ = onSource_;
            if (err != ECANCELED && st_.callback_)
                st_.callback_(CopyStage::Error, st_);
        }
        // The names belong to the caller and may be gone after this call, so the state must not go
        // on pointing to them.
        st_.from_ = st_.to_ = &CopyFileState::empty_;
        return err;
    }

private:
    // A failure of a call that read the source.
    int source(int err)
    {
        if (err)
            onSource_ = true;
        return err;
    }

    // The order matters: the destination is opened up before anything is changed, and dst_ is read
    // only after that and after the content is made, so the metadata steps compare against the
    // destination as it is then.
    int steps()
    {
        // Unknown flags are refused before anything is touched. COPYFILE_NOFOLLOW is accepted but
        // not tested anywhere in this class.
        if (flags_ & ~(COPYFILE_ALL | COPYFILE_NOFOLLOW))
            return EINVAL;
        // A regular file the caller has just looked at is opened at once: the
        // open file is looked at instead of its name.
        if ((flags_ & COPYFILE_DATA) && seen_ && seen_->isRegular())
            src_ = *seen_;
        else if (int err = statItemAt(from_.dir, from_.name.c_str(), src_))
            return source(err);
        // Regular data is left out of the opening up here because openDestination does it itself,
        // and only once it finds that the name exists.
        const bool regularData = (flags_ & COPYFILE_DATA) && src_.isRegular();
        if ((flags_ & COPYFILE_STAT) && !regularData) {
            // The flags are set to the source's at the end; open the item up for the copy.
            if (int err = openUpExisting())
                return err;
        }
        if (flags_ & COPYFILE_DATA) {
            if (int err = copyContent())
                return err;
        }
        // A file just written is looked at through its open descriptor.
        if (!out_.valid()) {
            if (int err = statItemAt(to_.dir, to_.name.c_str(), dst_))
                return err;
        }
        // A link on one side only is told apart from other mismatches: a link source over another
        // kind gives EEXIST, another kind over a link gives ELOOP.
        if (src_.isSymlink() != dst_.isSymlink())
            return src_.isSymlink() ? EEXIST : ELOOP;
        if (src_.fileType() != dst_.fileType())
            return EEXIST;
        if (flags_ & COPYFILE_METADATA) {
            if (int err = out_.valid() ? copyOpenMetadata() : copyMetadata())
                return err;
        }
        // A late write error (a network file system, a full disc) shows here.
        if (out_.valid() && ::close(out_.release()) != 0 && errno != EINTR)
            return errno;
        return 0;
    }

    // Clears all flags of a locked destination, which would otherwise refuse the changes to come.
    // Called only with COPYFILE_STAT, because copyFlags then sets the source's flags at the end. A
    // failed look is passed over: the name is often just not there yet, and other errors show in
    // the steps that follow.
    int openUpExisting()
    {
        StatRecord existing;
        if (statItemAt(to_.dir, to_.name.c_str(), existing) == 0 && (existing.flags & UF_LOCKED_MASK)
            && !existing.isSymlink())
            return setFlags(0);
        return 0;
    }

    // Uses the open destination when there is one, else opens the item by name for this one
    // change.
    int setFlags(uint32_t flags)
    {
        if (out_.valid())
            return setItemFlagsFd(out_.get(), flags);
        Fd fd;
        if (int err = openForInodeFlags(to_.dir, to_.name.c_str(), fd))
            return err;
        return setItemFlagsFd(fd.get(), flags);
    }

    // --- data -------------------------------------------------------------

    int copyContent()
    {
        switch (src_.fileType()) {
        case S_IFREG:
            return copyRegular();
        case S_IFDIR:
            // Only the owner may enter the new directory until copyMetadata gives it the source's
            // mode. A directory that exists already is kept with its contents.
            if (::mkdirat(to_.dir, to_.name.c_str(), 0700) == 0)
                return 0;
            return errno == EEXIST ? 0 : errno; // a wrong kind is caught by the type check
        case S_IFLNK:
            return copyLink();
        default:
            return copySpecial();
        }
    }

    // Both files stay open for the metadata, which is set through them.
    int copyRegular()
    {
        // O_NONBLOCK keeps the open from waiting should the name have become a FIFO; the check on
        // the open file then turns it away. O_NOATIME is tried first so that reading does not
        // change the source's access time.
        constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        in_.reset(::openat(from_.dir, from_.name.c_str(), kRead | O_NOATIME));
        if (!in_.valid() && errno == EPERM) // O_NOATIME needs ownership
            in_.reset(::openat(from_.dir, from_.name.c_str(), kRead));
        if (!in_.valid())
            return source(errno);
        // Replaces the record taken by name or handed in by the caller, so size, mode and times
        // are those of the file really being read.
        if (int err = statItemFd(in_.get(), src_))
            return source(err);
        if (!src_.isRegular())
            return source(EEXIST); // replaced since it was looked at
        if (int err = openDestination())
            return err;
        const uint64_t size = src_.size;
        if (size >= kChunk)
            ::posix_fadvise(in_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        st_.total_ = size;
        if (int err = report(CopyStage::Start))
            return err;
        uint64_t end = 0, written = 0;
        // A file with a block for every byte has no holes to look for.
        const bool dense = src_.blocks * 512 >= size;
        if (int err = copyData(in_.get(), out_.get(), size, dense, end, written))
            return err;
        // A trailing hole is made by the size alone.
        if (written != end && ::ftruncate(out_.get(), off_t(end)) != 0)
            return errno;
        // Counts a trailing hole as copied too, so Finish reports the full length.
        st_.copied_ = end;
        return report(CopyStage::Finish);
    }

    // A new name is made as a new file; an existing one is opened up when it is
    // locked and then emptied.
    int openDestination()
    {
        constexpr int kWrite = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        // When the mode is to be copied, the new file is closed to others until its metadata is
        // set. Otherwise it gets the source's permission bits, less the umask, and keeps them.
        const mode_t createMode = (flags_ & COPYFILE_STAT) ? 0600 : (src_.mode & 0777);
        out_.reset(::openat(to_.dir, to_.name.c_str(), kWrite | O_EXCL, createMode));
        if (!out_.valid()) {
            // EEXIST is the sign of an existing destination; O_EXCL makes certain that a
            // successful first open made a new file.
            if (errno != EEXIST)
                return errno;
            if (flags_ & COPYFILE_STAT) {
                if (int err = openUpExisting())
                    return err;
            }
            // Emptying is needed for more than the length: copyData skips holes, and old bytes
            // would show through in them.
            out_.reset(::openat(to_.dir, to_.name.c_str(), kWrite | O_TRUNC, createMode));
            if (!out_.valid())
                return errno;
        }
        // Read after the opening up, so dst_ holds the flags as they are now and copyFlags sees
        // what still has to be set.
        if (int err = statItemFd(out_.get(), dst_))
            return err;
        return dst_.isRegular() ? 0 : EEXIST;
    }

    // Without a callback the copy just goes on; only COPYFILE_QUIT stops it, as ECANCELED.
    int report(CopyStage stage)
    {
        if (st_.callback_ && st_.callback_(stage, st_) == COPYFILE_QUIT)
            return ECANCELED;
        return 0;
    }

    // Copies the data segments of in to the same places in out (holes are left
    // out), up to size; end becomes where the source really ended, written the
    // end of the last byte written.
    int copyData(int in, int out, uint64_t size, bool dense, uint64_t &end, uint64_t &written)
    {
        // Take a size of 12288 with data in the first and third 4096 bytes. The first turn copies
        // 0 to 4096; the second finds data at 8192 and copies to 12288, leaving the middle
        // unwritten. With data in the first block only, the second lseek gives ENXIO, so end is
        // 12288 and written 4096, and copyRegular adds the rest with ftruncate.
        uint64_t pos = 0;
        while (pos < size) {
            off_t data = dense ? off_t(pos) : ::lseek(in, off_t(pos), SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO)
                    break; // only a hole is left
                if (errno != EINVAL && errno != EOPNOTSUPP)
                    return source(errno);
                // The file system cannot tell holes, so the rest is treated as data.
                data = off_t(pos);
            }
            off_t hole = dense ? off_t(size) : ::lseek(in, data, SEEK_HOLE);
            if (hole < 0)
                hole = off_t(size);
            // Stops at the size seen when the file was opened; bytes added to the source since
            // then are not copied.
            const uint64_t segEnd = std::min<uint64_t>(uint64_t(hole), size);
            uint64_t cur = uint64_t(data);
            while (cur < segEnd) {
                const size_t want = size_t(std::min<uint64_t>(segEnd - cur, kChunk));
                ssize_t n = -1;
                if (useCopyRange_) {
                    // Both offsets are passed explicitly, so the descriptors' own positions, which
                    // lseek moves, play no part.
                    loff_t offIn = loff_t(cur), offOut = loff_t(cur);
                    n = ::copy_file_range(in, &offIn, out, &offOut, want, 0);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n < 0 && !cannotCopyRange(errno))
                        return errno;
                    if (n <= 0) {
                        // Stays off for the rest of the run. cur has not moved, so the same chunk
                        // is tried again by readWrite.
                        useCopyRange_ = false; // the read loop below finds a real end of file
                        continue;
                    }
                } else {
                    n = readWrite(in, out, cur, want);
                    if (n < 0)
                        return int(-n);
                    if (n == 0) { // the source is shorter than it was
                        // end stops here instead of at size, so copyRegular does not stretch the
                        // copy to the old length.
                        end = cur;
                        return 0;
                    }
                }
                cur += uint64_t(n);
                written = cur;
                st_.copied_ = cur;
                if (int err = report(CopyStage::Progress))
                    return err;
            }
            pos = segEnd;
        }
        end = size;
        return 0;
    }

    // One chunk by pread/pwrite; the bytes read, 0 at the end of the source, or -errno.
    ssize_t readWrite(int in, int out, uint64_t offset, size_t want)
    {
        // Allocated on first need and kept in the state for later calls. want is never above
        // kChunk, so the buffer always holds a whole chunk.
        if (st_.bufferSize_ < kChunk) {
            char *b = static_cast<char *>(std::realloc(st_.buffer_, kChunk));
            // The old buffer is still owned by the state when realloc fails, and its destructor
            // frees it.
            if (!b)
                return -ENOMEM;
            st_.buffer_ = b;
            st_.bufferSize_ = kChunk;
        }
        ssize_t n;
        do {
            n = ::pread(in, st_.buffer_, want, off_t(offset));
        } while (n < 0 && errno == EINTR);
        // source marks the failure as one of the reading side. A pwrite error below goes back
        // without the mark.
        if (n <= 0)
            return n < 0 ? -source(errno) : 0;
        // pwrite may take less than it is given; the loop writes on from where it stopped, so the
        // caller can count all n bytes as written.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(out, st_.buffer_ + done, size_t(n - done), off_t(offset) + done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return -errno;
            }
            done += w;
        }
        return n;
    }

    // A link with the same target is left alone. One with another target is removed first, because
    // symlinkat does not replace an existing name; anything but a link in its place is EEXIST.
    int copyLink()
    {
        std::string target;
        if (int err = readLink(from_, target))
            return source(err);
        StatRecord existing;
        const int err = statItemAt(to_.dir, to_.name.c_str(), existing);
        if (err == 0) {
            if (!existing.isSymlink())
                return EEXIST;
            std::string current;
            if (readLink(to_, current) == 0 && current == target)
                return 0;
            if (::unlinkat(to_.dir, to_.name.c_str(), 0) != 0)
                return errno;
        } else if (err != ENOENT) {
            return err;
        }
        return ::symlinkat(target.c_str(), to_.dir, to_.name.c_str()) == 0 ? 0 : errno;
    }

    // An existing item is accepted only when its kind and device number both match, so a node for
    // another device is never taken for a copy.
    int copySpecial()
    {
        StatRecord existing;
        const int err = statItemAt(to_.dir, to_.name.c_str(), existing);
        if (err == 0)
            return existing.fileType() == src_.fileType() && existing.rdev == src_.rdev ? 0 : EEXIST;
        if (err != ENOENT)
            return err;
        return ::mknodat(to_.dir, to_.name.c_str(), src_.fileType() | 0600, dev_t(src_.rdev)) == 0 ? 0 : errno;
    }

    // --- metadata ---------------------------------------------------------

    int copyMetadata()
    {
        // The order below is needed. A change of owner can clear the set-user-ID and set-group-ID
        // bits and file capabilities, so it comes before attributes and mode. chmod rewrites the
        // mask of an extended ACL, so the ACL follows the mode. Flags come last, since an
        // immutable item would refuse the other changes.
        const bool link = src_.isSymlink();
        Fd srcHandle, dstHandle;
        // Links get no handles: mode and ACL are skipped for them, and the remaining calls work on
        // the name without following it.
        if (!link) {
            if (int err = openHandle(from_, src_.fileType(), srcHandle))
                return source(err);
            if (int err = openHandle(to_, src_.fileType(), dstHandle))
                return err;
        }
        // Makes the mode be set again even if it looked equal. With 4755 on both sides, chown may
        // leave 0755 while dst_ still says 4755.
        bool chowned = false;
        if ((flags_ & COPYFILE_STAT) && (src_.uid != dst_.uid || src_.gid != dst_.gid)) {
            if (int err = copyOwner())
                return err;
            chowned = true;
        }
        if (flags_ & COPYFILE_XATTR) {
            std::function<int(mode_t)> chmod;
            // fchmod does not take an O_PATH descriptor, so the mode is changed through its
            // procFdPath name.
            if (dstHandle.valid())
                chmod = [fd = dstHandle.get()](mode_t m) {
                    return ::fchmodat(AT_FDCWD, procFdPath(fd).c_str(), m, 0) == 0 ? 0 : errno;
                };
            if (int err = copyXattrs(opsOn(from_, to_, std::move(chmod))))
                return err;
        }
        if ((flags_ & COPYFILE_STAT) && !link && (chowned || src_.permissions() != dst_.permissions())) {
            if (::fchmodat(AT_FDCWD, procFdPath(dstHandle.get()).c_str(), src_.permissions(), 0) != 0)
                return errno;
        }
        if ((flags_ & COPYFILE_ACL) && !link) {
            if (int err = copyAclBetween(procFdPath(srcHandle.get()), procFdPath(dstHandle.get()), src_.isDirectory()))
                return err;
        }
        if (flags_ & COPYFILE_STAT) {
            const timespec times[2] = {src_.atime, src_.mtime};
            if (::utimensat(to_.dir, to_.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
                return errno;
            if (int err = copyFlags())
                return err;
        }
        return 0;
    }

    // chown: the call that gives the destination an owner and group.
    template <typename Chown>
    int copyOwner(Chown chown)
    {
        // A user who is not root may not give a file away but may give it a group he belongs to.
        // User 1000 copying a file of 0:100 gets 1000:100 as a member of group 100; otherwise the
        // second EPERM is passed over and the owner and group stay. For root, EPERM is a real
        // failure.
        if (chown(src_.uid, src_.gid) == 0)
            return 0;
        if (errno != EPERM || ::geteuid() == 0)
            return errno;
        // Without the right to give files away, keep at least the group where allowed.
        if (chown(uid_t(-1), src_.gid) != 0 && errno != EPERM)
            return errno;
        return 0;
    }

    int copyOwner()
    {
        return copyOwner([this](uid_t u, gid_t g) {
            return ::fchownat(to_.dir, to_.name.c_str(), u, g, AT_SYMLINK_NOFOLLOW);
        });
    }

    // How the attribute step reaches the two items.
    struct XattrOps {
        // Lets copyXattrs and copyXattrValues serve both named items and open descriptors.
        std::function<int(std::vector<std::string> &)> listSrc, listDst;
        std::function<int(const std::string &, std::string &)> getSrc, getDst;
        std::function<int(const std::string &, const std::string &)> set;
        std::function<int(const std::string &)> remove;
        std::function<int(mode_t)> chmod; // null: the destination's mode cannot be changed
    };

    // Item: an At (named in its folder) or an open file's descriptor.
    template <typename Item>
    static XattrOps opsOn(Item src, Item dst, std::function<int(mode_t)> chmod)
    {
        // The overloads of xattrList and its companions are chosen by Item. With descriptors, only
        // the numbers are captured, so the files must stay open while ops is in use.
        XattrOps ops;
        ops.listSrc = [src](std::vector<std::string> &n) { return xattrList(src, n); };
        ops.listDst = [dst](std::vector<std::string> &n) { return xattrList(dst, n); };
        ops.getSrc = [src](const std::string &n, std::string &v) { return xattrGet(src, n, v); };
        ops.getDst = [dst](const std::string &n, std::string &v) { return xattrGet(dst, n, v); };
        ops.set = [dst](const std::string &n, const std::string &v) { return xattrSet(dst, n, v); };
        ops.remove = [dst](const std::string &n) { return xattrRemove(dst, n); };
        ops.chmod = std::move(chmod);
        return ops;
    }

    int copyXattrs(const XattrOps &ops)
    {
        // A user may change the attributes of a file he owns only while he may
        // write it: open a read-only copy up for the change, then close it again.
        bool openedUp = false;
        // op may run twice, so it must be repeatable. The mode is opened up at most once and stays
        // so for the changes that follow: 0444 becomes 0644 at the first EACCES and goes back to
        // 0444 after the last change.
        auto change = [&](const std::function<int()> &op) {
            int e = op();
            if (e == EACCES && !openedUp && ops.chmod && ::geteuid() != 0 && dst_.uid == ::geteuid()
                && !(dst_.mode & S_IWUSR)) {
                if (ops.chmod(mode_t(dst_.permissions() | S_IWUSR)) != 0)
                    return e;
                openedUp = true;
                e = op();
            }
            return e;
        };
        int err = copyXattrValues(ops, change);
        if (openedUp) {
            // Done even when the copy failed, so the destination does not stay writable; the
            // earlier error is the one returned.
            const int e = ops.chmod(mode_t(dst_.permissions()));
            if (e && !err)
                err = e;
        }
        return err;
    }

    int copyXattrValues(const XattrOps &ops, const std::function<int(const std::function<int()> &)> &change)
    {
        // Links and special files take no "user." attributes.
        const bool userAllowed = src_.isRegular() || src_.isDirectory();
        auto wanted = [&](const std::string &name) {
            return isCopiedXattr(name) && (userAllowed || !name.starts_with("user."));
        };
        std::vector<std::string> srcNames, dstNames;
        int err = ops.listSrc(srcNames);
        // A side without attribute support counts as having none. If the source has some to copy,
        // setting them on the destination then gives the error.
        if (err == EOPNOTSUPP)
            srcNames.clear();
        else if (err)
            return source(err);
        err = ops.listDst(dstNames);
        if (err == EOPNOTSUPP)
            dstNames.clear();
        else if (err)
            return err;
        // Noted before the flag test below, because copyOpenMetadata comes here for the ACL alone
        // too and hands both answers to copyAclFd.
        srcHasAcl_ = std::find(srcNames.begin(), srcNames.end(), kAccessAcl) != srcNames.end();
        dstHasAcl_ = std::find(dstNames.begin(), dstNames.end(), kAccessAcl) != dstNames.end();
        if (!(flags_ & COPYFILE_XATTR))
            return 0;
        const std::set<std::string> dstSet(dstNames.begin(), dstNames.end());
        std::set<std::string> kept;
        std::string value, current;
        for (const std::string &name : srcNames) {
            if (!wanted(name))
                continue;
            err = ops.getSrc(name, value);
            // The name is not put in kept, so the destination's attribute of that name goes as
            // well.
            if (err == ENODATA)
                continue; // gone since it was listed
            if (err)
                return source(err);
            kept.insert(name);
            // Equal values are not written again. If the current value cannot be read, the
            // attribute is simply set.
            if (dstSet.count(name) && ops.getDst(name, current) == 0 && current == value)
                continue;
            if (int e = change([&] { return ops.set(name, value); }))
                return e;
        }
        for (const std::string &name : dstNames) {
            // "security." attributes are never removed: the system itself may have given them to
            // the destination, as with an SELinux label.
            if (!wanted(name) || kept.count(name) || name.starts_with("security."))
                continue;
            err = change([&] { return ops.remove(name); });
            if (err && err != ENODATA)
                return err;
        }
        return 0;
    }

    // The metadata of a regular file just written, through the two open files.
    int copyOpenMetadata()
    {
        // Follows the same order as copyMetadata, for the same reasons, but without looking up
        // either name again.
        const int in = in_.get(), out = out_.get();
        bool chowned = false;
        if ((flags_ & COPYFILE_STAT) && (src_.uid != dst_.uid || src_.gid != dst_.gid)) {
            if (int err = copyOwner([out](uid_t u, gid_t g) { return ::fchown(out, u, g); }))
                return err;
            chowned = true;
        }
        if (flags_ & (COPYFILE_XATTR | COPYFILE_ACL)) {
            auto chmod = [out](mode_t m) { return ::fchmod(out, m) == 0 ? 0 : errno; };
            if (int err = copyXattrs(opsOn(in, out, chmod)))
                return err;
        }
        // Follows the permission bits the destination really has, as copyAclFd may build a plain
        // ACL from them, which would undo the chmod if they were out of date.
        mode_t mode = mode_t(dst_.permissions());
        if ((flags_ & COPYFILE_STAT) && (chowned || src_.permissions() != dst_.permissions())) {
            if (::fchmod(out, src_.permissions()) != 0)
                return errno;
            mode = mode_t(src_.permissions());
        }
        if (flags_ & COPYFILE_ACL) {
            if (int err = copyAclFd(in, out, srcHasAcl_, dstHasAcl_, mode))
                return err;
        }
        if (flags_ & COPYFILE_STAT) {
            // Set after the last write, which would otherwise leave its own modification time.
            const timespec times[2] = {src_.atime, src_.mtime};
            if (::futimens(out, times) != 0)
                return errno;
            if (int err = copyFlags())
                return err;
        }
        return 0;
    }

    int copyFlags()
    {
        if (src_.isSymlink() || (!src_.isRegular() && !src_.isDirectory()))
            return 0;
        // Equal flags count only if the destination's could be read. If they are unknown and the
        // source has none, nothing is tried; if the source has some, setFlags is tried and its
        // error reported.
        if (src_.flags == dst_.flags && (dst_.flagsKnown || src_.flags == 0))
            return 0;
        return setFlags(src_.flags);
    }

    CopyFileState &st_;
    // References to the caller's items, which must outlive the run.
    const At &from_;
    const At &to_;
    const uint32_t flags_;
    const StatRecord *const seen_;
    StatRecord src_;
    StatRecord dst_;
    // A regular file's two sides while its data and metadata are copied.
    Fd in_, out_;
    bool srcHasAcl_ = false, dstHasAcl_ = false;
    static constexpr const char *kAccessAcl = "system.posix_acl_access";
    bool useCopyRange_ = true;
    bool onSource_ = false;
};

int copyfile(const At &from, const At &to, CopyFileState *state, uint32_t flags, const StatRecord *seen)
{
    // A state handed in keeps its buffer for the next call. The local one has no callback set here
    // and frees its buffer on return.
    if (state)
        return CopyFileRun(*state, from, to, flags, seen).run();
    CopyFileState local;
    return CopyFileRun(local, from, to, flags, seen).run();
}

int copyfile(const std::string &from, const std::string &to, CopyFileState *state, uint32_t flags)
{
    // The temporary items live until the whole call has returned, so the references held by the
    // run stay valid.
    return copyfile(At{AT_FDCWD, from}, At{AT_FDCWD, to}, state, flags);
}

} // namespace plenar::files
