/*
 * Runs copyfile() on real files, links, directories and FIFOs and checks what arrives at the
 * destination and which errno value comes back. A test builds a source in its own TempDir, gives
 * it mode, times, attributes or ACLs, copies it, then reads both sides back through statOf(),
 * xattrsOf(), readAcl() or readFile(). Order matters throughout: times are set after the contents
 * are written, and inode flags after everything else, since a later step would disturb or be
 * refused by an earlier one. Tests that watch or stop a copy do so through the status callback of
 * a CopyFileState, which also keeps the byte counts and the error afterwards.
 */
#include "platform/files/Acl.h"
#include "platform/files/CopyFile.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileStat.h"

#include "FilesTestSupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <algorithm>
#include <unistd.h>

using namespace plenar::files;
using plenar::files::test::RamfsMount;
using plenar::files::test::runAsUser;
using plenar::test::Mount;
using plenar::test::TempDir;
using plenar::test::readFile;
using plenar::test::writeFile;

namespace {

// The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so a name that passes through a text
// conversion on its way to the system would no longer match the file on disk.
const std::string kNotUtf8 = "\xff\xfe-na\xefve";

// AT_SYMLINK_NOFOLLOW makes this set a symbolic link's own times, which the link tests depend on.
// A failed ASSERT returns from this helper only; the calling test records the failure and goes on.
void setTimes(const std::string &path, timespec atime, timespec mtime)
{
    const timespec t[2] = {atime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

// Uses EXPECT because ASSERT needs a function that returns void. A missing path therefore fails
// the test here, and the caller goes on with whatever the record holds.
StatRecord statOf(const std::string &path)
{
    StatRecord st;
    EXPECT_EQ(statItem(path, st), 0) << path;
    return st;
}

// The change time is left out: the kernel stamps it itself and no call can copy it from one file
// to another.
void expectSameTimes(const StatRecord &a, const StatRecord &b)
{
    EXPECT_EQ(a.atime.tv_sec, b.atime.tv_sec);
    EXPECT_EQ(a.atime.tv_nsec, b.atime.tv_nsec);
    EXPECT_EQ(a.mtime.tv_sec, b.mtime.tv_sec);
    EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
}

// The map sorts by name, so two files compare equal whatever order their attributes are listed in.
// An attribute with an empty value still has an entry and so differs from a missing one.
std::map<std::string, std::string> xattrsOf(const std::string &path)
{
    std::map<std::string, std::string> out;
    std::vector<std::string> names;
    EXPECT_EQ(listXattrs(path, names), 0);
    for (const auto &n : names) {
        std::string v;
        EXPECT_EQ(getXattr(path, n, v), 0);
        out[n] = v;
    }
    return out;
}

// Bytes with a pattern that differs per position, so a misplaced chunk shows.
std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i += 4) {
        x = x * 1664525u + 1013904223u;
        // The last round may have fewer than four bytes left. For the large-file test's size, 101
        // MiB plus 12345, one byte remains, and copying all of x would write past the end of the
        // string.
        std::memcpy(&s[i], &x, std::min<size_t>(4, size - i));
    }
    return s;
}

// Compares two files a chunk at a time, so big files need little memory.
bool sameContent(const std::string &a, const std::string &b)
{
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
    while (same) {
        const ssize_t na = read(fa, ba.data(), ba.size()), nb = read(fb, bb.data(), bb.size());
        // The length check comes before memcmp, so a failed read (-1) never turns into a huge
        // size, and two failing reads do not count as equal. At the end of both files na and nb
        // are 0, same stays true and the loop breaks.
        same = na == nb && na >= 0 && std::memcmp(ba.data(), bb.data(), size_t(std::max<ssize_t>(na, 0))) == 0;
        if (na <= 0)
            break;
    }
    close(fa);
    close(fb);
    return same;
}

// pwrite takes its own offset, so pieces can be placed far apart, and the range between them is
// never written and can stay a hole.
void writeAt(int fd, off_t offset, const std::string &bytes)
{
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
}

} // namespace

TEST(CopyFile, CopiesDataModeTimesAndXattrsOfANonUtf8Name)
{
    TempDir dir;
    const std::string src = dir / kNotUtf8;
    const std::string dst = dir / (kNotUtf8 + ".copy");
    const std::string data = pattern(300000, 1);
    writeFile(src, data);
    ASSERT_EQ(chmod(src.c_str(), 0751), 0);
    // The length is given because the value starts with a zero byte, which would otherwise end the
    // string at once. With the empty value below it, this covers values that are not plain text.
    ASSERT_EQ(setXattr(src, "user.one", std::string("\0\x01\xff", 3)), 0);
    ASSERT_EQ(setXattr(src, "user.empty", ""), 0);
    setTimes(src, {1111111111, 123456789}, {1222222222, 1});

    CopyFileState state;
    ASSERT_EQ(copyfile(src, dst, &state, COPYFILE_ALL | COPYFILE_NOFOLLOW), 0);
    // Both records are taken before readFile() opens dst, because a read may move the access time
    // that expectSameTimes() compares.
    const StatRecord s = statOf(src), d = statOf(dst);
    EXPECT_EQ(readFile(dst), data);
    EXPECT_EQ(d.mode, s.mode);
    expectSameTimes(s, d);
    EXPECT_EQ(xattrsOf(dst), xattrsOf(src));
    EXPECT_EQ(state.bytesCopied(), data.size());
    EXPECT_EQ(state.totalBytes(), data.size());
}

TEST(CopyFile, FlagsSelectWhatIsCopied)
{
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src, "new data");
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    ASSERT_EQ(setXattr(src, "user.a", "1"), 0);
    setTimes(src, {1000, 5}, {2000, 6});

    // The two cases that expect no attribute come first. The loop resets the contents, mode and
    // times of dst but removes no attribute, so user.a from one round may still be there in the
    // next.
    struct Case {
        uint32_t flags;
        bool data, stat, xattr;
    } cases[] = {
        {COPYFILE_DATA, true, false, false},
        {COPYFILE_STAT, false, true, false},
        {COPYFILE_XATTR, false, false, true},
        {COPYFILE_METADATA, false, true, true},
        {COPYFILE_ACL | COPYFILE_XATTR, false, false, true},
        {COPYFILE_STAT | COPYFILE_XATTR, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        writeFile(dst, "old");
        ASSERT_EQ(chmod(dst.c_str(), 0600), 0);
        // These times differ from the source's 1000 and 2000, so an untouched destination can be
        // told from one that received the source's times.
        setTimes(dst, {3000, 0}, {4000, 0});
        ASSERT_EQ(copyfile(src, dst, nullptr, c.flags), 0);
        const StatRecord d = statOf(dst);
        EXPECT_EQ(readFile(dst), c.data ? "new data" : "old");
        EXPECT_EQ(d.permissions(), c.stat ? 0640u : 0600u);
        // With STAT the time must be the source's 2000. With data alone the write itself moves it
        // to the present, so the value is compared with itself and accepts anything. With neither,
        // the 4000 set above must still be there.
        EXPECT_EQ(d.mtime.tv_sec, c.stat ? 2000 : (c.data ? d.mtime.tv_sec : 4000));
        std::string v;
        EXPECT_EQ(getXattr(dst, "user.a", v), c.xattr ? 0 : ENODATA);
    }
}

TEST(CopyFile, XattrCopyLeavesTheDestinationWithTheSourcesSet)
{
    // Alone by name, and with the data through the open files.
    for (const uint32_t flags : {COPYFILE_XATTR, COPYFILE_ALL}) {
        SCOPED_TRACE(flags);
        TempDir dir;
        const std::string src = dir / "src", dst = dir / "dst";
        writeFile(src, "");
        writeFile(dst, "");
        // The attributes cover three outcomes: user.keep exists on both sides and takes the new
        // value, user.long is added with 3000 bytes, and user.stale exists only on dst and has to
        // disappear. The copy replaces the set instead of merging into it.
        ASSERT_EQ(setXattr(src, "user.keep", "new"), 0);
        ASSERT_EQ(setXattr(src, "user.long", std::string(3000, 'v')), 0);
        ASSERT_EQ(setXattr(dst, "user.keep", "old"), 0);
        ASSERT_EQ(setXattr(dst, "user.stale", "x"), 0);
        ASSERT_EQ(copyfile(src, dst, nullptr, flags), 0);
        EXPECT_EQ(xattrsOf(dst), (std::map<std::string, std::string>{{"user.keep", "new"},
                                                                       {"user.long", std::string(3000, 'v')}}));
    }
}

// A regular file's data copy sets its metadata through the open files; the
// ACLs come out as the source's however the destination began.
TEST(CopyFile, AFilesAccessAclAfterADataCopy)
{
    if (plenar::test::findProgram("setfacl").isEmpty())
        GTEST_SKIP() << "setfacl is not installed";
    struct Case {
        const char *what;
        bool srcAcl;
        bool dstExisting; // a file with an ACL of its own
        bool dstFolderDefault; // the new file inherits the folder's default ACL
    } cases[] = {
        {"source ACL onto a new file", true, false, false},
        {"no source ACL onto a file that has one", false, true, false},
        {"no source ACL onto a file that inherits one", false, false, true},
        {"source ACL onto a file that inherits another", true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = dir / "src", folder = dir / "out", dst = dir / "out/f";
        writeFile(src, "data");
        // The mode is set before the ACL because on a file with an extended ACL the group bits
        // show the mask. Here 0640 joined with u:4321:rw gives a mask of rw, so the mode reads
        // 0660; a chmod afterwards would alter that mask.
        ASSERT_EQ(chmod(src.c_str(), 0640), 0);
        if (c.srcAcl) {
            ASSERT_EQ(plenar::test::run("setfacl", {"-m", "u:4321:rw,g:5432:r", QString::fromStdString(src)}), 0);
        }
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        // The default ACL has to be on the folder before the copy creates the file, since
        // inheritance happens at creation. The new file then starts with an entry for user 7777
        // that the source does not have.
        if (c.dstFolderDefault) {
            ASSERT_EQ(plenar::test::run("setfacl", {"-d", "-m", "u:7777:rwx", QString::fromStdString(folder)}), 0);
        }
        if (c.dstExisting) {
            writeFile(dst, "old contents");
            ASSERT_EQ(plenar::test::run("setfacl", {"-m", "u:7777:rwx", QString::fromStdString(dst)}), 0);
        }
        ASSERT_EQ(copyfile(src, dst, nullptr, COPYFILE_ALL), 0);
        ItemAcl s, d;
        ASSERT_EQ(readAcl(src, s), 0);
        ASSERT_EQ(readAcl(dst, d), 0);
        EXPECT_EQ(d.extendedAccess, s.extendedAccess);
        // Comparing the whole mode also checks the mask, because its bits stand in for the group's
        // permissions when there is an extended ACL.
        EXPECT_EQ(statOf(dst).mode, statOf(src).mode);
        EXPECT_EQ(readFile(dst), "data");
    }
}

// A source the caller saw as a file is opened at once; what is there by then
// is looked at through the open file, and anything but a file is refused.
TEST(CopyFile, ASourceSeenAsAFileThatIsNoLongerOneIsRefused)
{
    TempDir dir;
    const std::string src = dir / "src";
    writeFile(src, "seen");
    // This record stays fixed while src is replaced below, so the later calls are handed a file's
    // record for something that has become a directory and then a link.
    const StatRecord seen = statOf(src);
    ASSERT_EQ(copyfile(At{AT_FDCWD, src}, At{AT_FDCWD, dir / "a"}, nullptr, COPYFILE_ALL, &seen), 0);
    EXPECT_EQ(readFile(dir / "a"), "seen");
    ASSERT_EQ(unlink(src.c_str()), 0);
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    CopyFileState state;
    EXPECT_EQ(copyfile(At{AT_FDCWD, src}, At{AT_FDCWD, dir / "b"}, &state, COPYFILE_ALL, &seen), EEXIST);
    EXPECT_TRUE(state.failedOnSource());
    ASSERT_EQ(rmdir(src.c_str()), 0);
    // The link points to "a", the good copy made above, so following it would find a regular file
    // and succeed. ELOOP therefore shows that the link itself was met and not followed.
    ASSERT_EQ(symlink("a", src.c_str()), 0);
    EXPECT_EQ(copyfile(At{AT_FDCWD, src}, At{AT_FDCWD, dir / "c"}, &state, COPYFILE_ALL, &seen), ELOOP);
    EXPECT_TRUE(state.failedOnSource());
    // lstat would also see a dangling link left at the destination, which stat would miss.
    struct stat st {};
    EXPECT_NE(lstat((dir / "c").c_str(), &st), 0) << "nothing is made for a source refused";
}

TEST(CopyFile, AFileSystemWithoutXattrsOnlyFailsWhenThereAreSome)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    // Declared after dir, so it is destroyed first: the mount is gone before the directory that
    // holds it is cleaned up.
    RamfsMount ramfs(dir / "mnt");
    ASSERT_TRUE(ramfs.mounted());
    writeFile(dir / "plain", "p");
    writeFile(dir / "tagged", "t");
    ASSERT_EQ(setXattr(dir / "tagged", "user.a", "1"), 0);
    EXPECT_EQ(copyfile(dir / "plain", dir / "mnt/plain", nullptr, COPYFILE_ALL), 0);
    EXPECT_EQ(readFile(dir / "mnt/plain"), "p");
    // The plain file copies without error because it has no attribute to store. Here user.a has
    // nowhere to go, and that is reported instead of being dropped silently.
    EXPECT_EQ(copyfile(dir / "tagged", dir / "mnt/tagged", nullptr, COPYFILE_ALL), EOPNOTSUPP);
    // Back the other way: the source has none to give.
    EXPECT_EQ(copyfile(dir / "mnt/plain", dir / "back", nullptr, COPYFILE_ALL), 0);
}

TEST(CopyFile, OwnerAndRootOnlyNamespacesAsRoot)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src, "x");
    ASSERT_EQ(chmod(src.c_str(), 04755), 0);
    // Names under trusted. can be read and set only with administrator rights, hence the need for
    // root.
    ASSERT_EQ(setXattr(src, "trusted.t", "tv"), 0);
    ASSERT_EQ(lchown(src.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(src.c_str(), 04755), 0); // chown took the set-user-id bit away
    ASSERT_EQ(copyfile(src, dst, nullptr, COPYFILE_ALL), 0);
    const StatRecord d = statOf(dst);
    EXPECT_EQ(d.uid, 1234u);
    EXPECT_EQ(d.gid, 5678u);
    // The set-user-id bit arrives only if the copy sets the mode after the owner, for the same
    // reason that this test has to repeat its own chmod.
    EXPECT_EQ(d.permissions(), 04755u);
    std::string v;
    EXPECT_EQ(getXattr(dst, "trusted.t", v), 0);
    EXPECT_EQ(v, "tv");
}

TEST(CopyFile, AnUnprivilegedCopyKeepsWhatItMay)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    const std::string src = dir / "src", out = dir / "out";
    writeFile(src, "read-only data");
    ASSERT_EQ(chmod(src.c_str(), 0444), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    // The other user must be able to pass through this directory to reach src and out.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // The source belongs to root: the copy cannot give it away and keeps the user's own.
    const int rc = runAsUser(65534, 65534, [&] {
        if (int err = copyfile(src, out + "/f", nullptr, COPYFILE_ALL))
            return err;
        StatRecord d;
        if (statItem(out + "/f", d) != 0 || d.uid != 65534 || d.permissions() != 0444)
            return 100;
        if (readFile(out + "/f") != "read-only data")
            return 101;
        // Attributes onto the read-only copy: it is opened up for them and closed again.
        const std::string own = out + "/own", f = out + "/f";
        writeFile(own, "o");
        // Setting a user attribute needs write permission on the file, and being its owner does
        // not replace that. At 0444 the call must therefore fail, which proves that the copy below
        // meets a real obstacle.
        if (chmod(own.c_str(), 0444) != 0 || setXattr(own, "user.a", "1") != EACCES)
            return 102; // the rule worked around here
        // Both files are opened to 0600 just long enough to gain an attribute and then return to
        // 0444. After this, own has user.a to give and f has user.stale to lose.
        if (chmod(own.c_str(), 0600) != 0 || setXattr(own, "user.a", "1") != 0 || chmod(own.c_str(), 0444) != 0
            || chmod(f.c_str(), 0600) != 0 || setXattr(f, "user.stale", "1") != 0 || chmod(f.c_str(), 0444) != 0)
            return 103;
        // STAT is not among the flags, so the 0444 checked at the end has to be put back by the
        // copy after it made f writable.
        if (int err = copyfile(own, f, nullptr, COPYFILE_ACL | COPYFILE_XATTR))
            return err;
        std::string v;
        if (getXattr(f, "user.a", v) != 0 || v != "1" || getXattr(f, "user.stale", v) != ENODATA)
            return 104;
        return statItem(f, d) == 0 && d.permissions() == 0444 ? 0 : 105;
    });
    EXPECT_EQ(rc, 0) << std::strerror(rc);
}

TEST(CopyFile, AccessAndDefaultAcls)
{
    if (plenar::test::findProgram("setfacl").isEmpty())
        GTEST_SKIP() << "setfacl is not installed";
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    ASSERT_EQ(mkdir(src.c_str(), 0750), 0);
    // The entries before -d go into the access ACL and the one after it into the default ACL. The
    // mask becomes rwx, so the directory's mode changes from 0750 to 0770.
    ASSERT_EQ(plenar::test::run("setfacl", {"-m", "u:4321:rwx,g:5432:r", "-d", "-m", "u:4321:rx",
                                            QString::fromStdString(src)}),
              0);
    ASSERT_EQ(copyfile(src, dst, nullptr, COPYFILE_ALL), 0);
    ItemAcl s, d;
    ASSERT_EQ(readAcl(src, s), 0);
    ASSERT_EQ(readAcl(dst, d), 0);
    // Without this, two empty ACLs would satisfy the comparisons below.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(d.extendedAccess, s.extendedAccess);
    EXPECT_EQ(d.defaultAcl, s.defaultAcl);
    EXPECT_EQ(statOf(dst).mode, statOf(src).mode);

    // A source without ACLs takes the destination's away again.
    const std::string plain = dir / "plain";
    // The copy lands on the dst left by the first half, which still has both ACLs, so an empty
    // result means that they were actively removed.
    ASSERT_EQ(mkdir(plain.c_str(), 0700), 0);
    ASSERT_EQ(copyfile(plain, dst, nullptr, COPYFILE_ACL | COPYFILE_STAT), 0);
    ASSERT_EQ(readAcl(dst, d), 0);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(statOf(dst).permissions(), 0700u);
}

TEST(CopyFile, ImmutableAndAppendFlagsAreSetLastOnExt4)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    auto mount = Mount::loopImage("ext4", 32, dir / "img", dir / "mnt");
    ASSERT_TRUE(mount);
    struct Case {
        const char *name;
        uint32_t flags;
    } cases[] = {{"immutable", UF_IMMUTABLE}, {"append", UF_APPEND}, {"both", UF_IMMUTABLE | UF_APPEND}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = dir / "mnt/" + c.name, dst = src + ".copy";
        writeFile(src, c.name);
        // Attributes and times have to be set before setItemFlags(): the kernel refuses both on an
        // immutable or append-only file, even for root.
        ASSERT_EQ(setXattr(src, "user.x", "y"), 0);
        setTimes(src, {1500000000, 42}, {1600000000, 999999999});
        ASSERT_EQ(setItemFlags(src, c.flags), 0);
        ASSERT_EQ(copyfile(src, dst, nullptr, COPYFILE_ALL), 0);
        const StatRecord s = statOf(src), d = statOf(dst);
        EXPECT_EQ(d.flags, c.flags);
        expectSameTimes(s, d); // the times were set before the flags closed the file
        EXPECT_EQ(readFile(dst), c.name);
        // Copying again onto the locked copy opens it up and locks it again.
        ASSERT_EQ(setItemFlags(src, 0), 0);
        writeFile(src, "new data");
        ASSERT_EQ(setItemFlags(src, c.flags), 0);
        ASSERT_EQ(copyfile(src, dst, nullptr, COPYFILE_ALL), 0);
        EXPECT_EQ(readFile(dst), "new data");
        EXPECT_EQ(statOf(dst).flags, c.flags);
        // A later copy of a source without flags takes them away again.
        const std::string plain = src + ".plain";
        writeFile(plain, "");
        ASSERT_EQ(copyfile(plain, dst, nullptr, COPYFILE_STAT), 0);
        EXPECT_EQ(statOf(dst).flags, 0u);
        ASSERT_EQ(setItemFlags(src, 0), 0);
    }
}

TEST(CopyFile, SparseFilesStaySparse)
{
    TempDir dir;
    const std::string src = dir / "band", dst = dir / "band.copy";
    {
        const int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The size is fixed first, and then only two pieces are written, 8192 bytes at the start
        // and 70000 bytes at 32 MiB. The file has a hole in the middle and another at its end, and
        // its second piece ends partway through a block.
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        writeAt(fd, 0, pattern(8192, 2));
        writeAt(fd, 32 << 20, pattern(70000, 3));
        close(fd);
    }
    const StatRecord s = statOf(src);
    // Blocks are counted in units of 512 bytes. The 78192 bytes written need far less than 1 MiB,
    // so a higher count means that the file system filled the holes, and the comparison below
    // would prove nothing.
    ASSERT_LT(s.blocks * 512, uint64_t(1) << 20) << "the file system keeps no holes";
    ASSERT_EQ(copyfile(src, dst, nullptr, COPYFILE_ALL), 0);
    const StatRecord d = statOf(dst);
    EXPECT_EQ(d.size, s.size);
    // Allows 16 blocks, or 8 KiB, for differences in how the two files are laid out.
    EXPECT_LE(d.blocks, s.blocks + 16);
    EXPECT_TRUE(sameContent(src, dst));

    // Ending in a hole, and all hole.
    const std::string empty = dir / "hole";
    // The comma expression creates the empty file and then yields its path. truncate extends it to
    // 5 MiB without writing a byte, so the copy must reach that size with no blocks at all.
    ASSERT_EQ(truncate((writeFile(empty, ""), empty).c_str(), 5 << 20), 0);
    ASSERT_EQ(copyfile(empty, dir / "hole.copy", nullptr, COPYFILE_DATA), 0);
    EXPECT_EQ(statOf(dir / "hole.copy").size, uint64_t(5) << 20);
    EXPECT_EQ(statOf(dir / "hole.copy").blocks, 0u);
}

// Over 100 MiB, on the same file system (copy_file_range) and, as root, onto
// another one (the read/write path).
TEST(CopyFile, LargeFileReportsProgressAndArrivesWhole)
{
    TempDir dir;
    // The extra 12345 bytes keep the size from being a round number of MiB, so the last chunk is a
    // short one.
    const size_t size = (size_t(101) << 20) + 12345;
    const std::string src = dir / "big";
    writeFile(src, pattern(size, 7));
    std::unique_ptr<Mount> other;
    std::vector<std::string> targets = {dir / "big.copy"};
    if (plenar::test::isRoot()) {
        other = Mount::tmpfs(128, dir / "other");
        ASSERT_TRUE(other);
        targets.push_back(dir / "other/big.copy");
    }
    for (const std::string &dst : targets) {
        SCOPED_TRACE(dst);
        std::vector<uint64_t> seen;
        std::vector<CopyStage> stages;
        CopyFileState state;
        state.setStatusCallback([&](CopyStage stage, const CopyFileState &st) {
            stages.push_back(stage);
            if (stage == CopyStage::Progress)
                seen.push_back(st.bytesCopied());
            EXPECT_EQ(st.source(), src);
            EXPECT_EQ(st.destination(), dst);
            EXPECT_EQ(st.totalBytes(), size);
            return COPYFILE_CONTINUE;
        });
        ASSERT_EQ(copyfile(src, dst, &state, COPYFILE_ALL), 0);
        // At least ten reports for about 101 MiB means one for roughly every 10 MiB or less.
        ASSERT_GE(seen.size(), 10u);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // The last progress report must already include the short final chunk, not just the whole
        // ones before it.
        EXPECT_EQ(seen.back(), size);
        EXPECT_EQ(stages.front(), CopyStage::Start);
        EXPECT_EQ(stages.back(), CopyStage::Finish);
        EXPECT_TRUE(sameContent(src, dst));
        unlink(dst.c_str());
    }
}

TEST(CopyFile, ACallbackThatQuitsStopsTheCopyWithAnError)
{
    TempDir dir;
    const std::string src = dir / "big", dst = dir / "big.copy";
    writeFile(src, pattern(size_t(40) << 20, 9));
    // Start is tried first, while dst does not exist yet; the Progress round then copies onto what
    // that round left.
    for (CopyStage quitAt : {CopyStage::Start, CopyStage::Progress}) {
        SCOPED_TRACE(int(quitAt));
        int progress = 0;
        bool errorStage = false;
        CopyFileState state;
        state.setStatusCallback([&](CopyStage stage, const CopyFileState &) {
            errorStage |= stage == CopyStage::Error;
            progress += stage == CopyStage::Progress;
            return stage == quitAt ? COPYFILE_QUIT : COPYFILE_CONTINUE;
        });
        EXPECT_EQ(copyfile(src, dst, &state, COPYFILE_ALL), ECANCELED);
        EXPECT_EQ(state.error(), ECANCELED);
        // No report may follow the answer that quits: none is expected when quitting at Start, and
        // one when quitting at Progress.
        EXPECT_LE(progress, 1);
        // Quitting comes back as ECANCELED from the call and from state.error(), but is not
        // announced to the callback as an error.
        EXPECT_FALSE(errorStage);
        // statOf() fails on a missing file, so an unfinished destination has to exist even after
        // quitting at Start; it must merely be shorter than the source.
        EXPECT_LT(statOf(dst).size, uint64_t(40) << 20);
    }
}

TEST(CopyFile, ASourceThatShrinksWhileCopiedIsNotPaddedOut)
{
    TempDir dir;
    const std::string src = dir / "growing", dst = dir / "copy";
    const std::string data = pattern(size_t(24) << 20, 11);
    writeFile(src, data);
    CopyFileState state;
    state.setStatusCallback([&](CopyStage stage, const CopyFileState &st) {
        // The source shrinks only if a report arrives at exactly 8 MiB. From there 2 MiB remain of
        // the 24 MiB seen at the start, so the copy has to end at 10 MiB and still return 0.
        if (stage == CopyStage::Progress && st.bytesCopied() == (uint64_t(8) << 20)) {
            EXPECT_EQ(truncate(src.c_str(), 10 << 20), 0);
        }
        return COPYFILE_CONTINUE;
    });
    ASSERT_EQ(copyfile(src, dst, &state, COPYFILE_DATA), 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(readFile(dst) == data.substr(0, 10 << 20));
}

TEST(CopyFile, ErrorsAreReportedToTheCallbackAndAnswered)
{
    TempDir dir;
    writeFile(dir / "file", "f");
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    writeFile(dir / "target", "untouched");
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    // The same pair can give different errors depending on the flags: a file onto a directory is
    // EISDIR when data is to be written, but EEXIST when only metadata is, because the types
    // differ.
    struct Case {
        const char *from, *to;
        uint32_t flags;
        int err;
    } cases[] = {
        {"missing", "x", COPYFILE_ALL, ENOENT},
        {"file", "absent", COPYFILE_METADATA, ENOENT},      // metadata needs a destination
        {"file", "dir", COPYFILE_ALL, EISDIR},
        {"file", "dir", COPYFILE_METADATA, EEXIST},
        {"dir", "file", COPYFILE_METADATA, EEXIST},
        {"file", "link", COPYFILE_ALL, ELOOP},              // never written through a link
        {"file", "link", COPYFILE_METADATA, ELOOP},
        {"link", "file", COPYFILE_ALL, EEXIST},
        {"file", "x", 0x100, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        int reported = 0;
        CopyFileState state;
        state.setStatusCallback([&](CopyStage stage, const CopyFileState &st) {
            if (stage == CopyStage::Error)
                reported = st.error();
            return COPYFILE_QUIT; // has no say over an error: it stays itself, not ECANCELED
        });
        EXPECT_EQ(copyfile(dir / c.from, dir / c.to, &state, c.flags), c.err);
        // The callback must see the same value that the call returns. Since reported starts at 0
        // in each round, an error that skips the callback is caught too.
        EXPECT_EQ(reported, c.err);
    }
    EXPECT_EQ(readFile(dir / "target"), "untouched");
    EXPECT_EQ(readFile(dir / "file"), "f");
}

TEST(CopyFile, ASymbolicLinkIsCopiedAsALink)
{
    TempDir dir;
    const std::string target = dir / "target";
    writeFile(target, "t");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    setTimes(target, {100, 1}, {200, 2});
    const std::string link = dir / kNotUtf8;
    const std::string linkText = "target\xff"; // dangling, and not UTF-8
    ASSERT_EQ(symlink(linkText.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink("target", (dir / "good").c_str()), 0);
    // Link and target get different times, so metadata taken from the wrong one of them shows up
    // in the checks.
    setTimes(link, {300, 3}, {400, 4});
    setTimes(dir / "good", {500, 5}, {600, 6});
    const StatRecord before = statOf(target);

    const std::string copy = dir / "copy";
    ASSERT_EQ(copyfile(link, copy, nullptr, COPYFILE_ALL | COPYFILE_NOFOLLOW), 0);
    // The times the link had before the copy read it (reading a link may touch its access time).
    const StatRecord copied = statOf(copy);
    EXPECT_EQ(copied.atime.tv_sec, 300);
    EXPECT_EQ(copied.atime.tv_nsec, 3);
    EXPECT_EQ(copied.mtime.tv_sec, 400);
    EXPECT_EQ(copied.mtime.tv_nsec, 4);
    // readlink adds no terminating zero. The zeroed buffer supplies it for the seven bytes of
    // linkText, which lets the text be compared as a string below.
    char buf[64] = {};
    ASSERT_EQ(readlink(copy.c_str(), buf, sizeof buf), ssize_t(linkText.size()));
    EXPECT_EQ(std::string(buf), linkText);

    // Metadata onto an existing link changes the link, never its target.
    ASSERT_EQ(symlink("target", (dir / "good.copy").c_str()), 0);
    ASSERT_EQ(copyfile(dir / "good", dir / "good.copy", nullptr, COPYFILE_STAT | COPYFILE_XATTR), 0);
    EXPECT_EQ(statOf(dir / "good.copy").mtime.tv_sec, 600);
    EXPECT_EQ(statOf(dir / "good.copy").mtime.tv_nsec, 6);
    // A link whose target differs gets the source's target.
    ASSERT_EQ(copyfile(dir / "good", copy, nullptr, COPYFILE_ALL), 0);
    // The length is compared because buf still holds the earlier text: "target" overwrites six
    // bytes and leaves the old seventh in place.
    ASSERT_EQ(readlink(copy.c_str(), buf, sizeof buf), 6);

    const StatRecord after = statOf(target);
    EXPECT_EQ(after.permissions(), 0600u);
    expectSameTimes(after, before);
    // The change time cannot be set back, so an equal value rules out even a change to the target
    // that was undone afterwards.
    EXPECT_EQ(after.ctime.tv_nsec, before.ctime.tv_nsec);
    EXPECT_EQ(readFile(target), "t");
}

TEST(CopyFile, ALinksOwnerAsRoot)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    writeFile(dir / "target", "");
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(lchown((dir / "link").c_str(), 2345, 3456), 0);
    ASSERT_EQ(copyfile(dir / "link", dir / "copy", nullptr, COPYFILE_ALL), 0);
    EXPECT_EQ(statOf(dir / "copy").uid, 2345u);
    EXPECT_EQ(statOf(dir / "copy").gid, 3456u);
    // The target was created by root, so an owner set through either link would show here as 2345.
    EXPECT_EQ(statOf(dir / "target").uid, 0u);
}

TEST(CopyFile, DirectoriesAndFifos)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0751), 0);
    setTimes(dir / "d", {10, 20}, {30, 40});
    ASSERT_EQ(copyfile(dir / "d", dir / "d2", nullptr, COPYFILE_ALL), 0);
    EXPECT_TRUE(statOf(dir / "d2").isDirectory());
    EXPECT_EQ(statOf(dir / "d2").permissions(), 0751u);
    expectSameTimes(statOf(dir / "d2"), statOf(dir / "d"));
    // An existing directory keeps its contents.
    writeFile(dir / "d2/inside", "i");
    ASSERT_EQ(copyfile(dir / "d", dir / "d2", nullptr, COPYFILE_ALL), 0);
    EXPECT_EQ(readFile(dir / "d2/inside"), "i");

    // Opening a FIFO for reading normally waits for a writer, and there is none here. The copy has
    // to make a new FIFO rather than read from this one.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0640), 0);
    ASSERT_EQ(copyfile(dir / "fifo", dir / "fifo2", nullptr, COPYFILE_ALL), 0);
    EXPECT_TRUE(S_ISFIFO(statOf(dir / "fifo2").mode));
    EXPECT_EQ(statOf(dir / "fifo2").permissions(), 0640u);
}
