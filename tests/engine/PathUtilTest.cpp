/*
 * Checks helpers for link targets, trailing slashes, status codes, volume capacity, access rights
 * and bundle names, mostly from tables of input and expected result. The later tests lock or
 * disable the token file inside a sparse bundle and then look at the result code, the descriptor,
 * the error and the token's mode. Root passes ordinary permission checks, so cases of refused
 * access run in a forked child that becomes another user and answers through its exit code.
 */
#include "engine/PathUtil.h"

#include "TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plenar;

namespace {

// Runs f in a forked child (as the user nobody when asked) and gives its exit code.
int inChild(const std::function<int()> &f, bool asNobody = false)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The group changes first, because after setuid has given up root the process may no
        // longer change it. The code 100 keeps a failed switch apart from the small codes the
        // callbacks return.
        if (asNobody && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        // _exit runs no destructors or exit handlers, so the child neither cleans up the parent's
        // temporary folder nor flushes its buffered output again. Only the low eight bits of the
        // result reach the parent.
        _exit(f());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code, and -1 cannot be mistaken for one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes the least that counts as a bundle when the name has the right extension: a folder with a
// token and an Info.plist as regular files.
void makeBundle(const std::string &path, mode_t tokenMode = 0644)
{
    mkdir(path.c_str(), 0755);
    test::writeFile(path + "/token", "");
    test::writeFile(path + "/Info.plist", "<plist/>");
    // Set separately so that the umask has no say in the token's mode.
    chmod((path + "/token").c_str(), tokenMode);
}

// lstat gives a link's own mode instead of its target's. Real results are masked to 07777, so
// mode_t(-1) can only mean that lstat failed, which tests use to see that an entry is gone.
mode_t modeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

} // namespace

TEST(PathUtilTest, RelativePathFromDirectory)
{
    // The second path names the link itself, so its last component is dropped first: from
    // /a/b/link the start is /a/b, and /a/c/file becomes ../c/file. A target equal to the link's
    // own folder is spelled ../b and not as a dot.
    const struct {
        std::string target, from, expected;
    } cases[] = {
        {"/a/c/file", "/a/b/link", "../c/file"},
        {"/a/b/x", "/a/b/link", "x"},
        {"/a/b", "/a/b/link", "../b"},
        {"/x", "/link", "x"},
        {"/a/b/c/d", "/a/link", "b/c/d"},
        {"/q/r", "/a/b/c/link", "../../../q/r"},
        {"/caf\xe9/f", "/caf\xe9/l", "f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(relativePathFromDirectory(c.target, c.from), c.expected) << c.target << " from " << c.from;
}

TEST(PathUtilTest, TrailingSlashesAndStatusCodes)
{
    // At most one slash goes, so "a//" keeps one, and "/" stays whole because removing its slash
    // would leave no path.
    const struct {
        std::string in, out;
    } cases[] = {{"/", "/"}, {"a//", "a/"}, {"/a/", "/a"}, {"a", "a"}, {"", ""}};
    for (const auto &c : cases) {
        std::string s = c.in;
        stripTrailingSlash(s);
        EXPECT_EQ(s, c.out);
        QString q = QString::fromStdString(c.in);
        stripTrailingSlash(q);
        EXPECT_EQ(q.toStdString(), c.out);
    }
    EXPECT_EQ(osStatusOfError(Error(), permErr), permErr);
    // Only an error in the OSStatus domain gives its own code. An empty error or a POSIX one gives
    // the fallback.
    EXPECT_EQ(osStatusOfError(Error::fromErrno(ENOENT), permErr), permErr);
    EXPECT_EQ(osStatusOfError(Error::make(NSOSStatusErrorDomain, -36, {}), permErr), -36);
}

TEST(PathUtilTest, VolumeCapacity)
{
    test::TempDir tmp;
    test::writeFile(tmp / "file", "x");
    VolumeStats stats;
    // Something that exists but is not a folder gets the same answer as a missing path. A null
    // result pointer is accepted and turns the call into a plain check.
    EXPECT_EQ(getVolumeCapacity(tmp / "file", &stats), fnfErr);
    EXPECT_EQ(getVolumeCapacity(tmp / "missing", &stats), fnfErr);
    EXPECT_EQ(getVolumeCapacity(tmp.path(), nullptr), noErr);
    ASSERT_EQ(getVolumeCapacity(tmp.path(), &stats), noErr);
    EXPECT_GT(stats.totalBytes, 0u);
    EXPECT_LE(stats.freeBytes, stats.totalBytes);
}

TEST(PathUtilTest, VolumeCapacityOfASmallVolume)
{
    PLENAR_REQUIRE_ROOT();
    test::TempDir tmp;
    auto mount = test::Mount::tmpfs(8, tmp / "vol");
    ASSERT_TRUE(mount);
    VolumeStats stats;
    ASSERT_EQ(getVolumeCapacity(tmp / "vol", &stats), noErr);
    // The mount is made with size 8, which is 8 * 1048576 = 8388608 bytes, and with nothing
    // written to it all of them are free.
    EXPECT_EQ(stats.totalBytes, 8u * 1024 * 1024);
    EXPECT_EQ(stats.freeBytes, 8u * 1024 * 1024);
}

TEST(PathUtilTest, AccessRights)
{
    test::TempDir tmp;
    EXPECT_TRUE(canAccessPath(tmp.path(), F_OK));
    EXPECT_FALSE(canAccessPath(tmp / "missing", F_OK));
    EXPECT_TRUE(hasAccessRights(tmp.qpath(), false));
    EXPECT_FALSE(hasAccessRights(tmp / "missing", true));
    if (!test::isRoot())
        GTEST_SKIP() << "the read-only case needs another user; CI runs as root";
    // The child runs as nobody and needs search permission on the parent folder to reach "ro" at
    // all.
    chmod(tmp.path().c_str(), 0755);
    mkdir((tmp / "ro").c_str(), 0555);
    const std::string ro = tmp / "ro";
    // On a 0555 folder true is granted and false refused, so true asks for reading only and false
    // for writing as well. The child's code 0 stands for granted.
    EXPECT_EQ(inChild([&] { return hasAccessRights(ro, true) ? 0 : 1; }, true), 0);
    EXPECT_EQ(inChild([&] { return hasAccessRights(ro, false) ? 0 : 1; }, true), 1);
}

TEST(PathUtilTest, ExtensionsAndBundleRecognition)
{
    // Only the last extension counts, case matters, and a name that is nothing but the extension
    // with its dot is accepted.
    const struct {
        const char *name;
        bool yes;
    } ext[] = {{"sparsebundle", false}, {".sparsebundle", true}, {"a.SparseBundle", false},
               {"a.b.sparsebundle", true}, {"a.sparsebundle.x", false}, {"a.sparsebundle", true}};
    for (const auto &c : ext)
        EXPECT_EQ(hasExtension(c.name, "sparsebundle"), c.yes) << c.name;

    test::TempDir tmp;
    const std::string root = tmp.path();
    mkdir((root + "/Images").c_str(), 0755);
    makeBundle(root + "/Images/Disk.sparsebundle");
    makeBundle(root + "/Mac_00aa.sparsebundle");
    // Each folder from here on fails for one reason: no token, an Info.plist that is a directory,
    // or both files present under the wrong extension.
    mkdir((root + "/NoToken.sparsebundle").c_str(), 0755);
    test::writeFile(root + "/NoToken.sparsebundle/Info.plist", "");
    mkdir((root + "/DirPlist.sparsebundle").c_str(), 0755);
    test::writeFile(root + "/DirPlist.sparsebundle/token", "");
    mkdir((root + "/DirPlist.sparsebundle/Info.plist").c_str(), 0755);
    makeBundle(root + "/Plain.folder");

    EXPECT_TRUE(isSparseBundle(root.c_str(), "/Images/Disk.sparsebundle"));
    EXPECT_TRUE(isSparseBundle(root.c_str(), "/Mac_00aa.sparsebundle"));
    EXPECT_FALSE(isSparseBundle(root.c_str(), "/NoToken.sparsebundle"));
    EXPECT_FALSE(isSparseBundle(root.c_str(), "/DirPlist.sparsebundle"));
    EXPECT_FALSE(isSparseBundle(root.c_str(), "/Plain.folder"));
    EXPECT_FALSE(isSparseBundle(root.c_str(), "/Missing.sparsebundle"));
}

TEST(PathUtilTest, BundleNames)
{
    // The suffix is what follows the last underscore if it is hexadecimal: "My_Mac_00aa" splits
    // into "My_Mac" and "00aa", while "xyz" stays in the name. The folder flag needs a component
    // before the bundle, and a leading slash alone is none. Unlike hasExtension, this accepts the
    // extension in capitals. A null name means the path does not end in a bundle.
    const struct {
        QString path;
        QString name, suffix;
        bool folder;
    } cases[] = {
        {"Mac_0017f2c3a4b5.sparsebundle", "Mac", "0017f2c3a4b5", false},
        {"/Mac_0017f2c3a4b5.sparsebundle", "Mac", "0017f2c3a4b5", false},
        {"My_Mac_00aa.sparsebundle", "My_Mac", "00aa", false},
        {"Mac_xyz.sparsebundle", "Mac_xyz", QString(), false},
        {"Images/Disk.sparsebundle", "Disk", QString(), true},
        {"/Images/Disk.sparsebundle", "Disk", QString(), true},
        {"/Disk.sparsebundle", "Disk", QString(), false},
        {"Mac.SPARSEBUNDLE", "Mac", QString(), false},
        {"/Mac.sparsebundle/", QString(), QString(), false},
        {"/Mac.dmg", QString(), QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Both out values start out wrong, so the test fails if the call leaves one of them
        // unwritten.
        QString suffix = QStringLiteral("stale");
        bool folder = !c.folder;
        const QString name = getBundleName(c.path, &suffix, &folder);
        EXPECT_EQ(name, c.name);
        // A null QString compares equal to an empty one, so null has to be checked separately.
        EXPECT_EQ(name.isNull(), c.name.isNull());
        EXPECT_EQ(suffix, c.suffix);
        EXPECT_EQ(suffix.isNull(), c.suffix.isNull());
        EXPECT_EQ(folder, c.folder);
    }
    EXPECT_EQ(getBundleName(std::string("/Imag\xe9s/Disk_0f.sparsebundle")), QStringLiteral("Disk"));
    EXPECT_EQ(getBundleName(QStringLiteral("/a.sparsebundle")), QStringLiteral("a")) << "no out values asked for";
}

// Gives each test its own bundle with a token at 0644, which the tests are free to lock, change or
// replace.
class BundleLockTest : public testing::Test {
protected:
    void SetUp() override
    {
        bundle = tmp / "Mac.sparsebundle";
        makeBundle(bundle);
    }
    test::TempDir tmp;
    std::string bundle;
};

TEST_F(BundleLockTest, LockedAndBusy)
{
    int fd = -1;
    ASSERT_EQ(tryLockBundle(bundle, fd), BundleLocked);
    ASSERT_GE(fd, 0);

    // The same process is refused a second lock, so the lock belongs to the open file and not to
    // the process, and a failed attempt leaves the caller's descriptor untouched.
    int other = -1;
    EXPECT_EQ(tryLockBundle(bundle, other), BundleBusy) << "another descriptor of this process";
    EXPECT_EQ(other, -1);
    EXPECT_EQ(tryDisableBundle(bundle), BundleBusy);
    EXPECT_EQ(modeOf(bundle + "/token"), 0644u) << "a busy token keeps its mode";

    // Another process holding the lock.
    close(fd);
    // The child reports its lock attempt through this pipe. Without the wait the parent could try
    // the bundle before the child holds it.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        int held = -1;
        const char ok = tryLockBundle(bundle, held) == BundleLocked ? 'L' : 'E';
        (void)!write(pipeFds[1], &ok, 1);
        // Keeps the process, and with it the locked descriptor, alive until the parent kills it.
        pause();
        _exit(0);
    }
    char got = 0;
    ASSERT_EQ(read(pipeFds[0], &got, 1), 1);
    ASSERT_EQ(got, 'L');
    EXPECT_EQ(tryLockBundle(bundle, other), BundleBusy);
    EXPECT_EQ(tryDisableBundle(bundle), BundleBusy);
    kill(holder, SIGKILL);
    // Once the child has been reaped its descriptors are closed, so the lock can be taken again
    // below without a race.
    waitpid(holder, nullptr, 0);
    close(pipeFds[0]);
    close(pipeFds[1]);

    ASSERT_EQ(tryLockBundle(bundle, fd), BundleLocked) << "the lock goes with its holder";
    close(fd);
}

TEST_F(BundleLockTest, DisablingAndMissingTokens)
{
    EXPECT_EQ(tryDisableBundle(bundle), BundleDisabled);
    EXPECT_EQ(modeOf(bundle + "/token"), 0u);
    EXPECT_EQ(tryDisableBundle(bundle), BundleDisabled) << "an already disabled token";
    EXPECT_EQ(modeOf(bundle + "/token"), 0u);

    const std::string empty = tmp / "Empty.sparsebundle";
    mkdir(empty.c_str(), 0755);
    Error error;
    EXPECT_EQ(tryDisableBundle(empty, &error), BundleNoToken);
    int fd = -1;
    // The same missing token is an ordinary result when disabling but an error when locking, with
    // ENOENT as the underlying cause.
    EXPECT_EQ(tryLockBundle(empty, fd, &error), BundleError);
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->code, ENOENT);
    EXPECT_EQ(error.description, WalkerError::errorFromPosixError(ENOENT, {}, true).description);
}

TEST_F(BundleLockTest, ATokenThatIsALinkIsNeverFollowed)
{
    const std::string outside = tmp / "outside";
    test::writeFile(outside, "");
    chmod(outside.c_str(), 0644);
    unlink((bundle + "/token").c_str());
    // The target resolves from the bundle's folder, so it is the file beside the bundle.
    ASSERT_EQ(symlink("../outside", (bundle + "/token").c_str()), 0);

    // On the source, the bundle is not locked through it.
    Error error;
    int fd = -1;
    EXPECT_EQ(tryLockBundle(bundle, fd, &error), BundleError);
    EXPECT_EQ(fd, -1);
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->code, ELOOP);

    // On the destination, it is no token: it goes, and the bundle counts as
    // one whose token is still to come.
    EXPECT_EQ(tryDisableBundle(bundle, &error), BundleNoToken);
    EXPECT_EQ(modeOf(outside), 0644u) << "the link's target keeps its mode";
    EXPECT_EQ(modeOf(bundle + "/token"), mode_t(-1));
    EXPECT_EQ(test::readFile(outside), "");
}

TEST_F(BundleLockTest, TokensTheUserMayNotOpen)
{
    PLENAR_REQUIRE_ROOT();
    chmod(tmp.path().c_str(), 0755);
    chmod((bundle + "/token").c_str(), 0);
    // Without rights: a token at 000 counts as disabled, and cannot be locked.
    EXPECT_EQ(inChild([&] { return tryDisableBundle(bundle); }, true), BundleDisabled);
    // A failed expectation inside the child would not reach the parent's test results, so all
    // conditions are folded into one exit code.
    EXPECT_EQ(inChild([&] {
                  int fd = -1;
                  Error error;
                  const BundleLockResult r = tryLockBundle(bundle, fd, &error);
                  return r == BundleError && error.underlying && error.underlying->code == EACCES
                                 && error.description == WalkerError::errorFromPosixError(EACCES, {}, true).description
                             ? 0
                             : 1;
              }, true),
              0);
    // A token that still has permission bits but is refused is an error.
    chmod((bundle + "/token").c_str(), 0600);
    // The result code itself travels as the exit code. The refusal is the same as above, but the
    // remaining permission bits turn it from disabled into an error.
    EXPECT_EQ(inChild([&] { return tryDisableBundle(bundle); }, true), BundleError);
    EXPECT_EQ(modeOf(bundle + "/token"), 0600u);
}
