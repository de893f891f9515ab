/*
 * Moves the contents of a directory down into a new child folder and back up into the parent, on a
 * real file system, and checks what is left behind. The fixture mounts a fresh tmpfs volume for
 * each test, since the failure cases need root and the immutable flag. A test builds a small tree,
 * calls one of the move functions, then compares sorted listings, file contents and the reported
 * Error. Items made immutable have to be released again before the volume is cleaned up; the tests
 * do so inline and teardown repeats it.
 */
#include "engine/DirectoryEnumerator.h"
#include "engine/DirectoryUtil.h"

#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

using namespace plenar;

namespace {

// In the order the file system lists them.
std::vector<std::string> unsortedListing(const std::string &dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, not an error.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..")
                names.push_back(n);
        closedir(d);
    }
    return names;
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names = unsortedListing(dir);
    // Sorting is by byte, so expected lists put dot names first, then upper case before lower
    // case: "Folder" comes before "a".
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the item itself, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// An immutable item cannot be renamed: the one reliable way to make a move fail.
void setImmutable(const std::string &path, bool on)
{
    // A failed ASSERT in a helper marks the test as failed but returns only from the helper; the
    // calling test runs on.
    ASSERT_EQ(test::run(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"),
                                                   QString::fromStdString(path)}),
              0)
        << path;
}

using Names = std::vector<std::string>;

} // namespace

class DirectoryUtilTest : public testing::Test {
protected:
    void SetUp() override
    {
        // tmpfs carries the immutable flag the failure cases need.
        PLENAR_REQUIRE_ROOT();
        mount = test::Mount::tmpfs(8, tmp / "vol");
        ASSERT_TRUE(mount);
        disk = tmp / "vol";
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early, hence the null check. The recursive pass
        // frees items that a test left immutable because it ended before its own release.
        if (mount)
            test::run(QStringLiteral("chattr"), {QStringLiteral("-R"), QStringLiteral("-f"), QStringLiteral("-i"),
                                                 QString::fromStdString(disk)});
        mount.reset();
    }
    // Declared before mount so that it is destroyed after it: the mount point lies inside this
    // directory.
    test::TempDir tmp;
    std::unique_ptr<test::Mount> mount;
    std::string disk;
};

TEST_F(DirectoryUtilTest, IntoANewChild)
{
    test::writeFile(disk + "/a", "A");
    mkdir((disk + "/Folder").c_str(), 0755);
    test::writeFile(disk + "/Folder/inner", "I");
    // The byte 0xff can never occur in UTF-8, so this name survives only if it is handled as raw
    // bytes.
    test::writeFile(disk + "/odd\xff", "O");
    test::writeFile(disk + "/.DS_Store", "S");
    mkdir((disk + "/.Trashes").c_str(), 0755);

    Error error;
    // Starts as the opposite of the expected result, so a call that never writes it is caught.
    bool itemsMoved = false;
    ASSERT_TRUE(DirectoryUtil::moveFromDirectory(disk, "Archive", isSystemItemPath, &error, &itemsMoved));
    EXPECT_TRUE(error.isNull());
    EXPECT_TRUE(itemsMoved);
    EXPECT_EQ(listing(disk), (Names{".DS_Store", ".Trashes", "Archive"})) << "system items stay";
    EXPECT_EQ(listing(disk + "/Archive"), (Names{"Folder", "a", "odd\xff"}));
    EXPECT_EQ(test::readFile(disk + "/Archive/Folder/inner"), "I");
}

TEST_F(DirectoryUtilTest, OnlySystemItemsGiveAnEmptyChild)
{
    test::writeFile(disk + "/.DS_Store", "S");
    bool itemsMoved = false;
    ASSERT_TRUE(DirectoryUtil::moveFromDirectory(disk, "Archive", isSystemItemPath, nullptr, &itemsMoved));
    // True although the only item was skipped: the flag cannot be read as "at least one item
    // moved".
    EXPECT_TRUE(itemsMoved);
    EXPECT_EQ(listing(disk + "/Archive"), Names{});

    // Without a skip function system items move like any other.
    const std::string other = disk + "/Other";
    mkdir(other.c_str(), 0755);
    test::writeFile(other + "/.DS_Store", "S");
    // The skip function and both out values may each be null.
    ASSERT_TRUE(DirectoryUtil::moveFromDirectory(other, "In", nullptr, nullptr, nullptr));
    EXPECT_EQ(listing(other), Names{"In"});
    EXPECT_EQ(listing(other + "/In"), Names{".DS_Store"});
}

TEST_F(DirectoryUtilTest, AnItemBearingTheChildsName)
{
    // No folder can be called Archive while this file holds the name, so the items must gather in
    // a folder with a temporary name, which becomes Archive once the file is inside.
    test::writeFile(disk + "/Archive", "file named like the child");
    mkdir((disk + "/.vexlor_0").c_str(), 0755); // the first temporary name is taken
    ASSERT_TRUE(DirectoryUtil::moveFromDirectory(disk, "Archive", nullptr, nullptr, nullptr));
    // The folder that held the first temporary name is moved like any other item, and no temporary
    // folder stays behind.
    EXPECT_EQ(listing(disk), Names{"Archive"});
    EXPECT_EQ(listing(disk + "/Archive"), (Names{".vexlor_0", "Archive"}));
    EXPECT_EQ(test::readFile(disk + "/Archive/Archive"), "file named like the child");
}

TEST_F(DirectoryUtilTest, AFailedMoveIsUndone)
{
    for (const char *n : {"1", "2", "3", "4", "5"})
        test::writeFile(disk + "/" + n, n);
    // The third in listing order fails, after two have moved.
    const std::string third = disk + "/" + unsortedListing(disk).at(2);
    setImmutable(third, true);
    Error error;
    bool itemsMoved = true;
    EXPECT_FALSE(DirectoryUtil::moveFromDirectory(disk, "Archive", nullptr, &error, &itemsMoved));
    // Linux refuses to rename an immutable file with EPERM, even for root, so this code comes from
    // the failed move and not from the undoing.
    EXPECT_EQ(error.code, EPERM);
    EXPECT_FALSE(itemsMoved) << "everything came back";
    EXPECT_EQ(listing(disk), (Names{"1", "2", "3", "4", "5"})) << "and the new folder went";
    setImmutable(third, false);
}

TEST_F(DirectoryUtilTest, NothingChangesWhenNoFolderCanBeMade)
{
    const std::string locked = disk + "/locked";
    mkdir(locked.c_str(), 0755);
    test::writeFile(locked + "/a", "A");
    // An immutable directory takes no new entries, so making the child fails before any item is
    // touched.
    setImmutable(locked, true);
    Error error;
    bool itemsMoved = true;
    EXPECT_FALSE(DirectoryUtil::moveFromDirectory(locked, "Archive", nullptr, &error, &itemsMoved));
    EXPECT_EQ(error.code, EPERM);
    EXPECT_FALSE(itemsMoved);
    EXPECT_EQ(listing(locked), Names{"a"});
    setImmutable(locked, false);

    // The Error still holds EPERM from the call above and has to be overwritten.
    EXPECT_FALSE(DirectoryUtil::moveFromDirectory(disk + "/missing", "Archive", nullptr, &error, &itemsMoved));
    EXPECT_EQ(error.code, ENOENT);
    std::string created;
    EXPECT_FALSE(createChildOrTemporary(disk + "/missing", "x", &created, &error));
}

TEST_F(DirectoryUtilTest, UpIntoTheParent)
{
    const std::string folder = disk + "/Archive";
    mkdir(folder.c_str(), 0755);
    test::writeFile(folder + "/new", "N");
    test::writeFile(folder + "/same", "from the child");
    test::writeFile(folder + "/.DS_Store", "skipped");
    test::writeFile(disk + "/same", "from the parent");

    Error error;
    // False here does not mean that items were left behind: "same" collides, is moved on a second
    // try, and the collision is still reported.
    EXPECT_FALSE(DirectoryUtil::tryMoveToParent(folder, isSystemItemPath, &error));
    EXPECT_EQ(error.code, EEXIST) << "the first move's failure is reported";
    EXPECT_EQ(test::readFile(disk + "/same"), "from the child") << "the child's item replaces the parent's";
    EXPECT_EQ(test::readFile(disk + "/new"), "N");
    EXPECT_FALSE(exists(folder)) << "the folder goes, with its skipped items";
    EXPECT_EQ(listing(disk), (Names{"new", "same"}));

    mkdir(folder.c_str(), 0755);
    test::writeFile(folder + "/plain", "P");
    // Same move, named by parent and child. The Error still holds EEXIST and must be cleared on
    // success.
    EXPECT_TRUE(DirectoryUtil::tryMoveFromChild("Archive", disk, nullptr, &error));
    EXPECT_TRUE(error.isNull());
    EXPECT_EQ(listing(disk), (Names{"new", "plain", "same"}));
}

TEST_F(DirectoryUtilTest, UpWhenTheFolderHoldsItsNamesake)
{
    const std::string folder = disk + "/Archive";
    mkdir(folder.c_str(), 0755);
    // The inner Archive has to land on the path of the folder it is leaving, so that folder must
    // first give up its name.
    mkdir((folder + "/Archive").c_str(), 0755);
    test::writeFile(folder + "/Archive/deep", "D");
    test::writeFile(folder + "/other", "O");
    Error error;
    // The trailing slash must not be taken for an empty last component, or the parent would come
    // out as the folder itself.
    EXPECT_FALSE(DirectoryUtil::tryMoveToParent(folder + "/", nullptr, &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_EQ(listing(disk), (Names{"Archive", "other"})) << "the temporary folder is gone";
    EXPECT_EQ(test::readFile(disk + "/Archive/deep"), "D");
}

TEST_F(DirectoryUtilTest, AFailedRetryKeepsTheParentsItem)
{
    const std::string folder = disk + "/Archive";
    mkdir(folder.c_str(), 0755);
    test::writeFile(folder + "/same", "from the child");
    test::writeFile(folder + "/fine", "F");
    test::writeFile(disk + "/same", "from the parent");
    // The first try meets the parent's "same"; the second sets that one aside and fails on the
    // flag, so the parent's has to be put back.
    setImmutable(folder + "/same", true); // neither try can move it

    Error error;
    EXPECT_FALSE(DirectoryUtil::tryMoveToParent(folder, nullptr, &error));
    EXPECT_FALSE(error.isNull());
    EXPECT_EQ(test::readFile(disk + "/same"), "from the parent") << "the parent's item is restored";
    EXPECT_EQ(test::readFile(disk + "/fine"), "F");
    EXPECT_EQ(test::readFile(folder + "/same"), "from the child") << "an item that could not move is not removed";
    EXPECT_EQ(listing(disk), (Names{"Archive", "fine", "same"})) << "no temporary item is left";
    setImmutable(folder + "/same", false);

    EXPECT_FALSE(DirectoryUtil::tryMoveFromChild("missing", disk, nullptr, &error));
    EXPECT_EQ(error.code, ENOENT);
}
