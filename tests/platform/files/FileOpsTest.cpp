/*
 * Runs the file layer's calls against a real kernel: item status and flags, renames, flock-based
 * locks, volume capacity, extended attributes and ACLs. Apart from isCopiedXattr, the calls under
 * test answer 0 or an errno value and hand results back through reference arguments, so a test
 * sets up a state, makes the call and compares the number and the out argument. Tests that depend
 * on one file system mount it under a TempDir and need root; the mount is declared after the
 * TempDir so that it is destroyed first. LockHolder supplies the second process for the lock
 * tests.
 */
#include "platform/files/Acl.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileOps.h"
#include "platform/files/FileStat.h"

#include "FilesTestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plenar::files;
using plenar::test::TempDir;
using plenar::test::writeFile;
using plenar::test::readFile;
using plenar::files::test::RamfsMount;

namespace {

// Not valid UTF-8, since 0xff and 0xfe occur nowhere in that encoding. Used as a file name, it
// makes a test fail if a path is converted to text and back on its way to the kernel instead of
// being passed as raw bytes.
const std::string kNotUtf8 = "caf\xe9-\xff\xfe";

// Each line of /proc/filesystems ends in a tab, the type's name and a newline. Matching the tab
// and the newline as well keeps a name from matching inside a longer one: "fat" does not match the
// "vfat" line.
bool kernelHas(const char *fsType)
{
    return QString::fromStdString(readFile("/proc/filesystems")).contains(QLatin1String("\t") + fsType + '\n');
}

// A child process that holds an exclusive flock on path until it is told to end.
class LockHolder {
public:
    // Returns only after the child has reported over the ready pipe, so locked() is final by then.
    // The child takes the lock without LOCK_NB: if the caller still holds a lock on path, the
    // child waits for it and the constructor hangs.
    explicit LockHolder(const std::string &path)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end. Otherwise the pipe would still
            // have a writer after release() closes the parent's end, and the read below would
            // never see end of file.
            close(release_[1]);
            const int fd = open(path.c_str(), O_RDONLY);
            const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            // Nothing is ever written to this pipe. The read returns when the parent closes its
            // end, or when the parent dies, so the child cannot outlive the test run.
            char c;
            (void)!read(release_[0], &c, 1);
            // _exit skips the exit handlers and stdio buffers inherited from the test process,
            // which would otherwise run or be flushed twice.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before answering gives end of file
        // here; ok then stays 0 and locked_ is false.
        close(ready[1]);
        close(release_[0]);
        char ok = 0;
        (void)!read(ready[0], &ok, 1);
        close(ready[0]);
        locked_ = ok == 'y';
    }
    ~LockHolder() { release(); }
    // Ends the child and waits for it. The kernel closes a process's descriptors before it can be
    // reaped, so the lock is free once waitpid returns. Setting pid_ to -1 makes a second call,
    // such as the destructor's, do nothing.
    void release()
    {
        if (pid_ <= 0)
            return;
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool locked_ = false;
};

} // namespace

TEST(StatRecord, DescribesTheItemItselfNeverALinkTarget)
{
    TempDir dir;
    const std::string file = dir / kNotUtf8;
    writeFile(file, "hello");
    // The two times differ in both seconds and nanoseconds, so swapped fields or a value cut to
    // whole seconds would show. They are set after the write, which would itself change the
    // modification time.
    timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);

    StatRecord st;
    ASSERT_EQ(statItem(file, st), 0);
    struct stat ref;
    ASSERT_EQ(lstat(file.c_str(), &ref), 0);
    EXPECT_TRUE(st.isRegular());
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(st.device, uint64_t(ref.st_dev));
    EXPECT_EQ(st.inode, uint64_t(ref.st_ino));
    EXPECT_EQ(st.mode, uint32_t(ref.st_mode));
    EXPECT_EQ(st.nlink, 1u);
    EXPECT_EQ(st.uid, uint32_t(ref.st_uid));
    EXPECT_EQ(st.gid, uint32_t(ref.st_gid));
    EXPECT_EQ(st.blocks, uint64_t(ref.st_blocks));
    EXPECT_EQ(st.atime.tv_sec, 1000000000);
    EXPECT_EQ(st.atime.tv_nsec, 123456789);
    EXPECT_EQ(st.mtime.tv_sec, 1200000000);
    EXPECT_EQ(st.mtime.tv_nsec, 987654321);
    // The change time cannot be set through utimensat, so it is compared with what lstat reports.
    EXPECT_EQ(st.ctime.tv_sec, ref.st_ctim.tv_sec);
    EXPECT_NE(st.mountId, 0u);
    EXPECT_EQ(st.flags, 0u);

    StatRecord link;
    ASSERT_EQ(statItem(dir / "link", link), 0);
    EXPECT_TRUE(link.isSymlink());
    // A symbolic link's size is the length of the target path it stores, not the 5 bytes of the
    // file it points to.
    EXPECT_EQ(link.size, file.size());
    EXPECT_NE(link.inode, st.inode);

    StatRecord missing;
    EXPECT_EQ(statItem(dir / "missing", missing), ENOENT);
    EXPECT_EQ(statItem(file + "/below", missing), ENOTDIR);
}

// The link points nowhere, so a call that followed it would answer ENOENT. Clearing flags on such
// items succeeds because there are none; only a request to set one is refused.
TEST(ItemFlags, LinksAndSpecialFilesCarryNone)
{
    TempDir dir;
    ASSERT_EQ(symlink("/nonexistent", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const char *name : {"link", "fifo"}) {
        SCOPED_TRACE(name);
        // Starts at a value no call should answer, which proves that itemFlags writes the 0
        // itself.
        uint32_t flags = 99;
        EXPECT_EQ(itemFlags(dir / name, flags), 0);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(setItemFlags(dir / name, 0), 0);
        EXPECT_EQ(setItemFlags(dir / name, UF_IMMUTABLE), EOPNOTSUPP);
    }
    uint32_t flags;
    EXPECT_EQ(itemFlags(dir / "missing", flags), ENOENT);
}

TEST(ItemFlags, ImmutableAndAppendOnExt4)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    auto mount = plenar::test::Mount::loopImage("ext4", 16, dir / "img", dir / "mnt");
    ASSERT_TRUE(mount);
    const std::string file = dir / "mnt/f";
    writeFile(file, "x");
    // Each round starts from the flags the previous one left, so going from immutable to
    // append-only also has to clear a flag. The final 0 leaves the file changeable for the chattr
    // step.
    for (uint32_t flags : {UF_IMMUTABLE, UF_APPEND, UF_IMMUTABLE | UF_APPEND, 0u}) {
        SCOPED_TRACE(flags);
        ASSERT_EQ(setItemFlags(file, flags), 0);
        uint32_t read = 99;
        ASSERT_EQ(itemFlags(file, read), 0);
        EXPECT_EQ(read, flags);
        StatRecord st;
        ASSERT_EQ(statItem(file, st), 0);
        EXPECT_TRUE(st.flagsKnown);
        EXPECT_EQ(st.flags, flags);
        if (flags & UF_IMMUTABLE) {
            EXPECT_NE(unlink(file.c_str()), 0);
        }
    }
    // Other inode flags are kept (no-dump, set by chattr).
    ASSERT_EQ(plenar::test::run("chattr", {"+d", QString::fromStdString(file)}), 0);
    ASSERT_EQ(setItemFlags(file, UF_APPEND), 0);
    ASSERT_EQ(setItemFlags(file, 0), 0);
    QString out;
    plenar::test::run("lsattr", {QString::fromStdString(file)}, &out);
    // Only the first column of lsattr's output holds the flags; searching the whole line could
    // find a d in the path.
    EXPECT_TRUE(out.section(' ', 0, 0).contains('d')) << out.toStdString();
}

// The steps build on each other: the refused rename must leave both files alone, the next one
// moves "A" to the odd name, and the last puts "A" over "B". By then "a" is gone, hence ENOENT for
// the third.
TEST(Rename, NoReplaceRefusesAnExistingTargetPlainRenameReplaces)
{
    TempDir dir;
    writeFile(dir / "a", "A");
    writeFile(dir / "b", "B");
    EXPECT_EQ(renameNoReplace(dir / "a", dir / "b"), EEXIST);
    EXPECT_EQ(readFile(dir / "b"), "B");
    EXPECT_EQ(renameNoReplace(dir / "a", dir / kNotUtf8), 0);
    EXPECT_EQ(readFile(dir / kNotUtf8), "A");
    EXPECT_EQ(renameNoReplace(dir / "a", dir / "c"), ENOENT);
    EXPECT_EQ(renameReplacing(dir / kNotUtf8, dir / "b"), 0);
    EXPECT_EQ(readFile(dir / "b"), "A");
    EXPECT_EQ(access((dir / kNotUtf8).c_str(), F_OK), -1);
}

TEST(Rename, NoReplaceOnVfat)
{
    PLENAR_REQUIRE_ROOT();
    if (!kernelHas("vfat"))
        GTEST_SKIP() << "this kernel has no vfat";
    TempDir dir;
    auto mount = plenar::test::Mount::loopImage("vfat", 16, dir / "img", dir / "mnt");
    ASSERT_TRUE(mount);
    writeFile(dir / "mnt/a", "A");
    writeFile(dir / "mnt/b", "B");
    EXPECT_EQ(renameNoReplace(dir / "mnt/a", dir / "mnt/b"), EEXIST);
    EXPECT_EQ(renameNoReplace(dir / "mnt/a", dir / "mnt/c"), 0);
    EXPECT_EQ(readFile(dir / "mnt/c"), "A");
}

// An flock lock belongs to the open file description, not to the process, so a second open of the
// same file conflicts even here. Both descriptors are closed before LockHolder forks, as a lock
// still held would block its child.
TEST(Lock, ExclusiveOpenLockIsBusyWhileAnotherHoldsIt)
{
    TempDir dir;
    const std::string token = dir / kNotUtf8;
    writeFile(token, "");

    int fd = -1;
    ASSERT_EQ(openExclusiveLocked(token, O_RDONLY | O_NONBLOCK, fd), 0);
    ASSERT_GE(fd, 0);
    int second = -1;
    // Another descriptor in this process finds it busy, like another process.
    EXPECT_EQ(openExclusiveLocked(token, O_RDONLY | O_NONBLOCK, second), EWOULDBLOCK);
    EXPECT_EQ(second, -1);
    close(fd);
    ASSERT_EQ(openExclusiveLocked(token, O_RDONLY, second), 0);
    close(second);

    {
        LockHolder holder(token);
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(openExclusiveLocked(token, O_RDONLY | O_NONBLOCK, fd), EWOULDBLOCK);
        holder.release();
        EXPECT_EQ(openExclusiveLocked(token, O_RDONLY | O_NONBLOCK, fd), 0);
        close(fd);
    }
}

TEST(Lock, OpenErrors)
{
    TempDir dir;
    writeFile(dir / "target", "");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "token").c_str()), 0);
    // A made-up descriptor number, to show that a failed open resets the argument to -1.
    int fd = 7;
    EXPECT_EQ(openExclusiveLocked(dir / "token", O_RDONLY | O_NOFOLLOW, fd), ELOOP);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(openExclusiveLocked(dir / "missing", O_RDONLY, fd), ENOENT);
    // Without O_NOFOLLOW the link's target is locked.
    ASSERT_EQ(openExclusiveLocked(dir / "token", O_RDONLY, fd), 0);
    int other = -1;
    // Finding the target busy under its own name proves that the lock went to the file and not to
    // the link.
    EXPECT_EQ(openExclusiveLocked(dir / "target", O_RDONLY, other), EWOULDBLOCK);
    close(fd);
}

TEST(Lock, WaitingOpenGetsTheLockWhenFreedAndStopsOnCancel)
{
    TempDir dir;
    const std::string plist = dir / "Info.plist";
    writeFile(plist, "");
    LockHolder holder(plist);
    ASSERT_TRUE(holder.locked());

    int polls = 0;
    int fd = -1;
    // The callback is asked between attempts: it answers false at polls 1 and 2 and true at 3,
    // which ends the wait with ECANCELED.
    EXPECT_EQ(openExclusiveLockedWaiting(plist, O_RDONLY, fd, [&] { return ++polls >= 3; },
                                         std::chrono::milliseconds(1)),
              ECANCELED);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(fd, -1);

    // Must restart at 0. Counting on from 3, the callback would never see 2, the holder would keep
    // its lock and the wait would not end.
    polls = 0;
    EXPECT_EQ(openExclusiveLockedWaiting(plist, O_RDONLY, fd,
                                         [&] {
                                             if (++polls == 2)
                                                 holder.release();
                                             return false;
                                         },
                                         std::chrono::milliseconds(1)),
              0);
    EXPECT_GE(fd, 0);
    close(fd);
}

// A private tmpfs has no other writers, so exact numbers can be compared. The file takes 2 << 20 =
// 2097152 bytes, a whole number of pages, and the available space drops by just that. The second
// query names a file inside the volume instead of its mount point.
TEST(Capacity, TotalAndAvailableOfAVolume)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    auto mount = plenar::test::Mount::tmpfs(8, dir / "mnt");
    ASSERT_TRUE(mount);
    VolumeCapacity before;
    ASSERT_EQ(volumeCapacity(dir / "mnt", before), 0);
    EXPECT_EQ(before.totalBytes, 8u << 20);
    writeFile(dir / "mnt/f", std::string(2 << 20, 'x'));
    VolumeCapacity after;
    ASSERT_EQ(volumeCapacity(dir / "mnt/f", after), 0);
    EXPECT_EQ(before.availableBytes - after.availableBytes, 2u << 20);
    EXPECT_EQ(volumeCapacity(dir / "mnt/missing", after), ENOENT);
}

TEST(Xattr, PrimitivesNeverFollowLinks)
{
    TempDir dir;
    const std::string file = dir / kNotUtf8;
    writeFile(file, "");
    ASSERT_EQ(symlink(file.c_str(), (dir / "link").c_str()), 0);

    std::string value;
    EXPECT_EQ(getXattr(file, "user.a", value), ENODATA);
    // The length is given because the value contains a zero byte; built from the bare literal, the
    // string would stop after "v".
    ASSERT_EQ(setXattr(file, "user.a", std::string("v\0\xff", 3)), 0);
    ASSERT_EQ(setXattr(file, "user.empty", ""), 0);
    ASSERT_EQ(getXattr(file, "user.a", value), 0);
    EXPECT_EQ(value, std::string("v\0\xff", 3));
    // value still holds the three bytes read before, so an empty attribute has to overwrite it. It
    // is also distinct from a missing one, which gives ENODATA.
    ASSERT_EQ(getXattr(file, "user.empty", value), 0);
    EXPECT_EQ(value, "");
    std::vector<std::string> names;
    ASSERT_EQ(listXattrs(file, names), 0);
    // Compared as sets, since the kernel promises no order for the names.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"user.a", "user.empty"}));

    // The link itself has no user attributes and may take none.
    ASSERT_EQ(listXattrs(dir / "link", names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(getXattr(dir / "link", "user.a", value), ENODATA);
    // Linux allows user attributes only on regular files and directories, hence EPERM.
    EXPECT_EQ(setXattr(dir / "link", "user.b", "x"), EPERM);

    EXPECT_EQ(removeXattr(file, "user.a"), 0);
    EXPECT_EQ(removeXattr(file, "user.a"), ENODATA);
    EXPECT_EQ(listXattrs(dir / "missing", names), ENOENT);
}

// EOPNOTSUPP means that the file system has no attributes at all, while ENODATA means that this
// one is not set. A caller can tell the two apart.
TEST(Xattr, NotSupportedIsDistinguishable)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    RamfsMount mount(dir / "mnt"); // ramfs keeps no extended attributes at all
    ASSERT_TRUE(mount.mounted());
    writeFile(dir / "mnt/f", "");
    std::string value;
    EXPECT_EQ(setXattr(dir / "mnt/f", "user.a", "v"), EOPNOTSUPP);
    EXPECT_EQ(getXattr(dir / "mnt/f", "user.a", value), EOPNOTSUPP);
}

// The trusted and capability attributes count as copied only under effective uid 0, so the
// expected values follow the user running the test. The POSIX ACL attributes are left out for
// everyone.
TEST(Xattr, CopiedNamespaces)
{
    const bool root = geteuid() == 0;
    struct Case {
        const char *name;
        bool copied;
    } cases[] = {
        {"user.x", true},           {"trusted.x", root},       {"security.capability", root},
        {"system.posix_acl_access", false}, {"system.posix_acl_default", false}, {"other.x", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isCopiedXattr(c.name), c.copied) << c.name;
}

TEST(Acl, ReadsExtendedAccessAndDefaultEntries)
{
    TempDir dir;
    const std::string d = dir / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ItemAcl acl;
    ASSERT_EQ(readAcl(d, acl), 0);
    EXPECT_TRUE(acl.empty());

    if (plenar::test::findProgram("setfacl").isEmpty())
        GTEST_SKIP() << "setfacl is not installed";
    ASSERT_EQ(plenar::test::run("setfacl", {"-m", "u:4321:rw,g:5432:x", "-d", "-m", "u:4321:r",
                                            QString::fromStdString(d)}),
              0);
    ASSERT_EQ(readAcl(d, acl), 0);
    // Permissions are the usual bits: rw is 4 + 2 = 6 and x is 1. setfacl computes the mask as the
    // union of the named entries and the owning group, here 6 | 1 = 7 at least.
    const std::vector<AclEntry> access = {
        {AclEntry::User, 4321, 6}, {AclEntry::Group, 5432, 1}, {AclEntry::Mask, 0, 7}};
    EXPECT_EQ(acl.extendedAccess, access);
    // The default ACL: owner, named user, group, mask, other.
    ASSERT_EQ(acl.defaultAcl.size(), 5u);
    EXPECT_EQ(acl.defaultAcl[1], (AclEntry{AclEntry::User, 4321, 4}));

    ASSERT_EQ(symlink(d.c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(readAcl(dir / "link", acl), 0);
    // acl was filled by the directory's entries just before, so reading the link must empty it as
    // well as not follow it.
    EXPECT_TRUE(acl.empty());
}
