/*
 * Checks removeTree on real directory trees: what it deletes, in which order, what it refuses and
 * how it reports a failure. Several tests start from the same small tree built by makeTree, which
 * holds a link, a fifo and a name that is not UTF-8. They then call removeTree and look at the
 * disk, the callback's record or the Error. Mounts, inode flags and foreign owners need root; the
 * ownership tests do the removal in a forked child through runAsUser, since root would pass the
 * permission checks they are about.
 */
#include "platform/files/FileStat.h"
#include "platform/files/RemoveTree.h"

#include "FilesTestSupport.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace plenar::files;
using plenar::files::test::runAsUser;
using plenar::test::Mount;
using plenar::test::TempDir;
using plenar::test::readFile;
using plenar::test::writeFile;

namespace {

// Not valid UTF-8: 0xc3 must be followed by a continuation byte, and 0x28 is a plain parenthesis.
// Paths have to stay raw bytes to reach this item.
const std::string kNotUtf8 = "\xc3\x28-\xff";

// Uses lstat, so a link counts as existing even when its target does not. Any failure gives false,
// including a directory that may not be searched.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// tree/{a, sub/{b, link -> outside, NOTUTF8/{c}, fifo}}
void makeTree(const std::string &tree, const std::string &outside)
{
    // A failed ASSERT returns from makeTree alone; the calling test goes on with a partial tree.
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    writeFile(tree + "/a", std::string(1000, 'a'));
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    writeFile(tree + "/sub/b", "b");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link").c_str()), 0);
    ASSERT_EQ(mkdir((tree + "/sub/" + kNotUtf8).c_str(), 0755), 0);
    writeFile(tree + "/sub/" + kNotUtf8 + "/c", "c");
    ASSERT_EQ(mkfifo((tree + "/sub/fifo").c_str(), 0600), 0);
}

} // namespace

TEST(RemoveTree, RemovesEverythingDepthFirstWithoutFollowingLinks)
{
    TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    writeFile(outside + "/keep", "k");
    const std::string tree = dir / "tree";
    makeTree(tree, outside);

    std::vector<std::string> order;
    uint64_t bytes = 0;
    plenar::Error error;
    // The trailing slash is deliberate: the paths handed to the callback must come without it, as
    // the comparison of the last one with tree shows. The callback runs after its item is gone.
    ASSERT_TRUE(removeTree(tree + "/", [&](const std::string &path, const StatRecord &st) {
        order.push_back(path);
        bytes += st.isRegular() ? st.size : 0;
        EXPECT_FALSE(exists(path));
        return true;
    }, &error)) << error.fullDescription().toStdString();
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readFile(outside + "/keep"), "k");
    // The root, a, sub, b, link, the odd directory, c and fifo make 8.
    EXPECT_EQ(order.size(), 8u);
    EXPECT_EQ(order.back(), tree);
    // Only regular files are counted: 1000 for a, 1 for b and 1 for c.
    EXPECT_EQ(bytes, 1002u);
    auto pos = [&](const std::string &p) { return std::find(order.begin(), order.end(), p) - order.begin(); };
    EXPECT_LT(pos(tree + "/sub/" + kNotUtf8 + "/c"), pos(tree + "/sub/" + kNotUtf8));
    EXPECT_LT(pos(tree + "/sub/" + kNotUtf8), pos(tree + "/sub"));
}

TEST(RemoveTree, SingleItemsAndBadRoots)
{
    TempDir dir;
    writeFile(dir / kNotUtf8, "x");
    ASSERT_EQ(symlink((dir / kNotUtf8).c_str(), (dir / "link").c_str()), 0);
    // Removing a link as the root deletes the link and leaves its target.
    EXPECT_TRUE(removeTree(dir / "link"));
    EXPECT_TRUE(exists(dir / kNotUtf8));
    EXPECT_TRUE(removeTree(dir / kNotUtf8));
    EXPECT_FALSE(exists(dir / kNotUtf8));

    // Roots ending in "." or ".." and "/" itself are refused with EINVAL before anything is
    // removed; the TempDir must still be there afterwards.
    struct Case {
        std::string path;
        int err;
    } cases[] = {{dir / "missing", ENOENT}, {dir / "missing/x", ENOENT}, {dir.path() + "/.", EINVAL},
                 {dir.path() + "/..", EINVAL}, {"/", EINVAL}};
    for (const Case &c : cases) {
        plenar::Error error;
        EXPECT_FALSE(removeTree(c.path, {}, &error)) << c.path;
        EXPECT_EQ(error.code, c.err) << c.path;
        EXPECT_EQ(error.domain, plenar::Error::PosixDomain);
    }
    EXPECT_TRUE(exists(dir.path()));
}

TEST(RemoveTree, ACallbackThatAnswersNoStopsIt)
{
    TempDir dir;
    const std::string tree = dir / "tree";
    makeTree(tree, "/nonexistent");
    int seen = 0;
    plenar::Error error;
    // seen is 1 at the first item, so 1 < 2 lets it go on; at the second, 2 < 2 is false and the
    // removal ends with ECANCELED. The root goes last, so it is still there.
    EXPECT_FALSE(removeTree(tree, [&](const std::string &, const StatRecord &) { return ++seen < 2; }, &error));
    EXPECT_EQ(error.code, ECANCELED);
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(exists(tree));
}

TEST(RemoveTree, NeverCrossesIntoAnotherMount)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    const std::string tree = dir / "tree";
    makeTree(tree, "/nonexistent");
    ASSERT_EQ(mkdir((tree + "/sub/mnt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "fixture").c_str(), 0755), 0);
    writeFile(dir / "fixture/precious", "p");
    struct Case {
        const char *kind;
        // Mounting is put off to the loop, because both cases use the same mount point and one
        // must be gone before the next begins.
        std::function<std::unique_ptr<Mount>()> mount;
    } cases[] = {
        {"tmpfs", [&] { return Mount::tmpfs(4, tree + "/sub/mnt"); }},
        // A bind mount of the same file system has the same device number.
        {"bind", [&] { return Mount::bindReadOnly(dir / "fixture", tree + "/sub/mnt"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        auto mount = c.mount();
        ASSERT_TRUE(mount);
        // A new tmpfs is empty, so its file is written after mounting. The bind mount is read-only
        // and already shows the file from fixture.
        if (std::string(c.kind) == "tmpfs")
            writeFile(tree + "/sub/mnt/precious", "p");
        plenar::Error error;
        EXPECT_FALSE(removeTree(tree, {}, &error));
        EXPECT_EQ(error.code, EXDEV);
        EXPECT_EQ(error.path, QFile::decodeName(QByteArray::fromStdString(tree + "/sub/mnt")));
        EXPECT_EQ(readFile(tree + "/sub/mnt/precious"), "p");
        // The mount point itself as the root is refused too, untouched.
        EXPECT_FALSE(removeTree(tree + "/sub/mnt", {}, &error));
        EXPECT_EQ(error.code, EXDEV);
        EXPECT_EQ(readFile(tree + "/sub/mnt/precious"), "p");
    }
    EXPECT_EQ(readFile(dir / "fixture/precious"), "p");
    // With the last mount gone, the same tree can be removed, so it was the mount that stopped it
    // before.
    EXPECT_TRUE(removeTree(tree));
}

// The kernel refuses to delete a flagged file, and refuses to delete entries from a flagged
// directory. A directory's flags must therefore be cleared before its contents, not just before
// its own removal.
TEST(RemoveTree, ClearsImmutableAndAppendOnlyFlagsOnExt4)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    auto mount = Mount::loopImage("ext4", 16, dir / "img", dir / "mnt");
    ASSERT_TRUE(mount);
    const std::string tree = dir / "mnt/tree";
    makeTree(tree, "/nonexistent");
    ASSERT_EQ(setItemFlags(tree + "/a", UF_IMMUTABLE), 0);
    ASSERT_EQ(setItemFlags(tree + "/sub/b", UF_APPEND), 0);
    ASSERT_EQ(setItemFlags(tree + "/sub/" + kNotUtf8, UF_IMMUTABLE), 0); // its file cannot go before it opens
    ASSERT_EQ(setItemFlags(tree + "/sub", UF_APPEND), 0);
    plenar::Error error;
    EXPECT_TRUE(removeTree(tree, {}, &error)) << error.fullDescription().toStdString();
    EXPECT_FALSE(exists(tree));
}

TEST(RemoveTree, AnOwnerRemovesHisReadOnlyDirectories)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    // The other user has to be able to pass through the TempDir to reach home.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir / "home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    const std::string tree = home + "/tree";
    // The child's answer comes back only as an exit status: 1 or 2 for a failed setup, 3 for a
    // tree that is still there, otherwise the errno from removeTree.
    const int rc = runAsUser(65534, 65534, [&] {
        if (mkdir(tree.c_str(), 0755) != 0 || mkdir((tree + "/ro").c_str(), 0755) != 0
            || mkdir((tree + "/ro/" + kNotUtf8).c_str(), 0755) != 0)
            return 1;
        writeFile(tree + "/ro/f", "f");
        writeFile(tree + "/ro/" + kNotUtf8 + "/g", "g");
        // Deleting entries takes write and search rights on their directory, and listing takes
        // read. Mode 0 denies its owner all three, so removeTree has to restore them. The files
        // are written first, while that is still possible.
        if (chmod((tree + "/ro/" + kNotUtf8).c_str(), 0) != 0 || chmod((tree + "/ro").c_str(), 0555) != 0
            || chmod(tree.c_str(), 0500) != 0)
            return 2;
        plenar::Error error;
        if (!removeTree(tree, {}, &error))
            return int(error.code);
        return exists(tree) ? 3 : 0;
    });
    EXPECT_EQ(rc, 0) << std::strerror(rc);
}

TEST(RemoveTree, OthersReadOnlyDirectoriesStayAndTheErrorNamesThePlace)
{
    PLENAR_REQUIRE_ROOT();
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tree + "/roots").c_str(), 0755), 0); // root's, not the user's
    writeFile(tree + "/roots/f", "f");
    // Deleting f needs write permission on roots, which belongs to root with mode 0755, and only
    // its owner or root may change that mode. The path is checked before the code is returned, so
    // an rc of EACCES proves both.
    const int rc = runAsUser(65534, 65534, [&] {
        plenar::Error error;
        if (removeTree(tree, {}, &error))
            return 1;
        if (error.path != QFile::decodeName(QByteArray::fromStdString(tree + "/roots/f")))
            return 2;
        return int(error.code);
    });
    EXPECT_EQ(rc, EACCES);
    EXPECT_EQ(readFile(tree + "/roots/f"), "f");
    struct stat st;
    ASSERT_EQ(stat((tree + "/roots").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u); // rights of another's directory are left alone
}
