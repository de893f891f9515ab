/*
 * Walks small directory trees through the enumerator and checks which entries come out, in what
 * order, with what relative path and with what stat record. A shared helper drains a walk into a
 * list of path and fts_info pairs, and the fixture builds a fresh tree that most tests search with
 * two lookup helpers. Tests that care about a single read or its error call the enumerator
 * directly. A second group checks which names count as system items, with and without regard to
 * the top of a volume. The tests that mount a file system need root.
 */
#include "engine/DirectoryEnumerator.h"

#include "TestSupport.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <memory>
#include <vector>

using namespace plenar;

namespace {

// One returned entry. The path is copied into a string because the walk hands out a bare pointer
// that each read sets anew.
struct Seen {
    std::string rel;
    int info;
};

// Drains one walk in the order returned. A non-empty skip asks the enumerator to leave out the
// descendants of the entry with that path, at its FTS_D entry or, with skipOnFile, at whatever
// kind it has. The root's own path is empty, so it cannot be skipped through this helper.
std::vector<Seen> walk(const std::string &root, Error *error = nullptr,
                       const std::string &skip = {}, bool skipOnFile = false)
{
    std::vector<Seen> out;
    Error local;
    // Without an error object from the caller, errors land in a local one that is dropped, and a
    // walk that stops early shows only as a shorter list.
    auto e = DirectoryEnumerator::newWith(root, error ? error : &local);
    if (!e)
        return out;
    const char *rel = nullptr;
    while (FTSENT *entry = e->getNext(&rel, error ? error : &local)) {
        out.push_back({rel, entry->fts_info});
        // The entry is already in the list when the skip is asked for, so a skipped directory
        // still shows its own pre-order entry.
        if (!skip.empty() && rel == skip && (entry->fts_info == FTS_D || skipOnFile))
            e->skipDescendents(entry);
    }
    EXPECT_EQ(e->getNext(&rel, nullptr), nullptr) << "an ended walk stays ended";
    return out;
}

// Path and info must match together, since a directory comes out under one path twice, as FTS_D
// and as FTS_DP.
bool contains(const std::vector<Seen> &seen, const std::string &rel, int info)
{
    for (const Seen &s : seen)
        if (s.rel == rel && s.info == info)
            return true;
    return false;
}

// Gives the first match, or size_t(-1) if there is none. That is the largest size_t, so a missing
// entry on the left of an ASSERT_LT fails it.
size_t indexOf(const std::vector<Seen> &seen, const std::string &rel, int info)
{
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].rel == rel && seen[i].info == info)
            return i;
    return size_t(-1);
}

// Builds the tree anew for each test. The root is a folder inside the temporary directory rather
// than the directory itself, so a test can name or create things beside it that the walk must not
// show.
class DirectoryEnumeratorTest : public testing::Test {
protected:
    void SetUp() override
    {
        root = tmp / "root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/a").c_str(), 0755);
        mkdir((root + "/a/sub").c_str(), 0755);
        test::writeFile(root + "/a/f1", "1");
        test::writeFile(root + "/a/sub/deep", "2");
        mkdir((root + "/b").c_str(), 0755);
        test::writeFile(root + "/b/f2", "3");
        test::writeFile(root + "/top", "4");
        // Both link targets are relative and resolve from root, where "top" exists and
        // "missing-target" does not.
        symlink("missing-target", (root + "/dangling").c_str());
        symlink("top", (root + "/link").c_str());
        mkfifo((root + "/fifo").c_str(), 0644);
    }
    test::TempDir tmp;
    std::string root;
};

} // namespace

TEST_F(DirectoryEnumeratorTest, RelativePathsAndOrder)
{
    const std::vector<Seen> seen = walk(root);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().rel, "");
    EXPECT_EQ(seen.front().info, FTS_D);
    EXPECT_EQ(seen.back().rel, "");
    EXPECT_EQ(seen.back().info, FTS_DP);
    // A leading slash on every path but the root's means that root + rel is the full path.
    for (const Seen &s : seen) {
        if (!s.rel.empty()) {
            EXPECT_EQ(s.rel.front(), '/') << s.rel;
        }
    }

    // Every directory's contents come between its pre- and post-order entries.
    for (const std::string &dir : {std::string("/a"), std::string("/a/sub"), std::string("/b")}) {
        const size_t pre = indexOf(seen, dir, FTS_D), post = indexOf(seen, dir, FTS_DP);
        ASSERT_LT(pre, post) << dir;
        for (size_t i = 0; i < seen.size(); ++i) {
            // rfind from position 0 can match only at the start, so this is a prefix test. The
            // added slash keeps the directory itself, and a sibling such as /ab beside /a, out of
            // it.
            if (seen[i].rel.rfind(dir + "/", 0) == 0) {
                EXPECT_TRUE(i > pre && i < post) << seen[i].rel;
            }
        }
    }
    EXPECT_TRUE(contains(seen, "/a/sub/deep", FTS_F));
    EXPECT_TRUE(contains(seen, "/top", FTS_F));
    EXPECT_TRUE(contains(seen, "/link", FTS_SL)) << "links are not followed";
    EXPECT_TRUE(contains(seen, "/dangling", FTS_SL)) << "a dangling link still comes out as a link";
    for (const Seen &s : seen)
        EXPECT_NE(s.rel, "/fifo") << "FIFOs never come out";

    // The top level comes in the order the file system lists it.
    std::vector<std::string> listed;
    DIR *d = opendir(root.c_str());
    while (dirent *de = readdir(d))
        if (std::string n = de->d_name; n != "." && n != ".." && n != "fifo")
            listed.push_back("/" + n);
    closedir(d);
    std::vector<std::string> walked;
    // The search starts at 1 to pass over the leading slash: /a has no further slash and counts as
    // top level, while /a/f1 has one at 2 and does not. Dropping FTS_DP counts each folder once,
    // as readdir does.
    for (const Seen &s : seen)
        if (s.info != FTS_DP && !s.rel.empty() && s.rel.find('/', 1) == std::string::npos)
            walked.push_back(s.rel);
    EXPECT_EQ(walked, listed);
}

TEST_F(DirectoryEnumeratorTest, TrailingSlashOnTheRootChangesNothing)
{
    const std::vector<Seen> plain = walk(root), slashed = walk(root + "/");
    ASSERT_EQ(plain.size(), slashed.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].rel, slashed[i].rel);
        EXPECT_EQ(plain[i].info, slashed[i].info);
    }
}

TEST_F(DirectoryEnumeratorTest, UnderTheFileSystemRootPathsHaveNoLeadingSlash)
{
    // This root already ends in a slash, so a child comes out as "name" and not "/name". Two
    // reads, the root and its first child, show this without walking the whole machine.
    auto e = DirectoryEnumerator::newWith("/", nullptr);
    ASSERT_TRUE(e);
    const char *rel = nullptr;
    ASSERT_TRUE(e->getNext(&rel, nullptr));
    EXPECT_STREQ(rel, "");
    ASSERT_TRUE(e->getNext(&rel, nullptr));
    ASSERT_NE(rel, nullptr);
    EXPECT_NE(rel[0], '/');
    EXPECT_NE(rel[0], '\0');
}

TEST_F(DirectoryEnumeratorTest, SkippingDescendants)
{
    const std::vector<Seen> seen = walk(root, nullptr, "/a");
    EXPECT_TRUE(contains(seen, "/a", FTS_D));
    EXPECT_FALSE(contains(seen, "/a", FTS_DP)) << "the skipped directory's post-order entry is dropped";
    EXPECT_FALSE(contains(seen, "/a/f1", FTS_F));
    EXPECT_FALSE(contains(seen, "/a/sub", FTS_D));
    EXPECT_TRUE(contains(seen, "/b", FTS_DP)) << "later post-order entries still come";
    EXPECT_TRUE(contains(seen, "", FTS_DP));

    const std::vector<Seen> all = walk(root);
    // "/top" comes out as FTS_F, so only skipOnFile lets the request through for it.
    const std::vector<Seen> onFile = walk(root, nullptr, "/top", true);
    EXPECT_EQ(onFile.size(), all.size()) << "skipping anything but a pre-order directory changes nothing";
}

TEST_F(DirectoryEnumeratorTest, MissingRootEndsOnTheFirstRead)
{
    Error error;
    auto e = DirectoryEnumerator::newWith(tmp / "nowhere", &error);
    ASSERT_TRUE(e) << "the walk opens";
    // Starts non-null to show that the failed read clears it.
    const char *rel = "x";
    EXPECT_EQ(e->getNext(&rel, &error), nullptr);
    EXPECT_EQ(rel, nullptr);
    EXPECT_EQ(error.domain, Error::PosixDomain);
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.description, QStringLiteral("fts_read failure"));
}

TEST_F(DirectoryEnumeratorTest, NamesThatAreNotUtf8PassUnchanged)
{
    // 0xe9 is followed by a hyphen instead of a continuation byte, and 0xff never occurs in UTF-8,
    // so passing the name through a decoded string would change it.
    const std::string odd = "/caf\xe9-\xff\xfe";
    test::writeFile(root + odd, "x");
    EXPECT_TRUE(contains(walk(root), odd, FTS_F));
}

TEST_F(DirectoryEnumeratorTest, SocketsNeverComeOut)
{
    const std::string path = root + "/sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed, so a path strictly shorter than sun_path still has a null after it once
    // copied.
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    path.copy(addr.sun_path, path.size());
    // Binding is what creates the socket's entry in the folder.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    for (const Seen &s : walk(root))
        EXPECT_NE(s.rel, "/sock");
    close(fd);
}

TEST_F(DirectoryEnumeratorTest, AVolumeMountedInsideIsAnEmptyDirectory)
{
    PLENAR_REQUIRE_ROOT();
    // Another file system, and a folder of this one mounted again (same device).
    for (const bool bind : {false, true}) {
        SCOPED_TRACE(bind ? "bind mount" : "tmpfs");
        mkdir((root + "/mnt").c_str(), 0755);
        std::unique_ptr<test::Mount> mount;
        // A bind mount of the same file system keeps the device number, so comparing devices alone
        // would not reveal this one. Its file is written before mounting because the mount is
        // read-only. On the tmpfs the order is reversed, since the mount would hide a file written
        // earlier.
        if (bind) {
            mkdir((tmp / "elsewhere").c_str(), 0755);
            test::writeFile(tmp / "elsewhere/inside", "x");
            mount = test::Mount::bindReadOnly(tmp / "elsewhere", root + "/mnt");
        } else {
            mount = test::Mount::tmpfs(1, root + "/mnt");
            test::writeFile(root + "/mnt/inside", "x");
        }
        ASSERT_TRUE(mount);
        const std::vector<Seen> seen = walk(root);
        const size_t pre = indexOf(seen, "/mnt", FTS_D);
        // size_t(-1) + 1 wraps to 0, so a missing entry has to be ruled out before pre + 1 serves
        // as an index.
        ASSERT_NE(pre, size_t(-1));
        ASSERT_LT(pre + 1, seen.size());
        EXPECT_EQ(seen[pre + 1].rel, "/mnt");
        EXPECT_EQ(seen[pre + 1].info, FTS_DP);
        EXPECT_FALSE(contains(seen, "/mnt/inside", FTS_F));
    }
}

TEST(SystemItemsTest, TheNineNamesAndNearMisses)
{
    const struct {
        std::string name;
        bool system;
    } cases[] = {
        {".DS_Store", true},
        {".DocumentRevisions-V100", true},
        {".Spotlight-V100", true},
        {".TemporaryItems", true},
        {".Trashes", true},
        {".fseventsd", true},
        {".hotfiles.btree", true},
        {".vol", true},
        {".HFS+ Private Directory Data\r", true},
        {".HFS+ Private Directory Data", false},
        {".HFS+ Private Directory Data\r\n", false},
        {"Trashes", false},
        {".trashes", false},
        {".ds_store", false},
        {".DS_Store ", false},
        // Linux's own folders count at the top of a volume only (below).
        {"lost+found", false},
        {".Trash", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSystemItemName(c.name.c_str()), c.system);
        EXPECT_EQ(isSystemItemPath(c.name), c.system);
        EXPECT_EQ(isSystemItemPath("/Volumes/Disk/" + c.name), c.system && !c.name.empty());
        EXPECT_EQ(isSystemItemPath(QString::fromStdString("/Volumes/Disk/" + c.name)), c.system && !c.name.empty());
    }
    // There are 28 characters before the carriage return, which is itself part of the name and
    // brings it to 29.
    EXPECT_EQ(std::string(".HFS+ Private Directory Data\r").size(), 29u);
    EXPECT_FALSE(isSystemItemPath(std::string("/.Trashes/item"))) << "only the last component counts";
    EXPECT_FALSE(isSystemItemName(nullptr));
}

TEST(SystemItemsTest, LinuxFoldersAreSystemItemsAtTheTopOfAVolumeOnly)
{
    // The numbered trash folders need at least one digit after the hyphen and nothing else:
    // ".Trash-0" counts, ".Trash-" and ".Trash-12a" do not. Case matters too.
    const struct {
        const char *name;
        bool linux;
    } names[] = {{"lost+found", true}, {".Trash", true}, {".Trash-1000", true}, {".Trash-0", true},
                 {".Trash-", false},   {".Trash-12a", false}, {"Lost+Found", false}, {".DS_Store", false}};
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(isVolumeTopSystemName(n.name), n.linux);
        // At the top of a volume both lists apply, elsewhere only the general one. ".DS_Store" is
        // therefore a system item in both places without being one of the Linux names.
        EXPECT_EQ(isSystemItemIn(n.name, true), n.linux || isSystemItemName(n.name));
        EXPECT_EQ(isSystemItemIn(n.name, false), isSystemItemName(n.name));
    }
    PLENAR_REQUIRE_ROOT();
    test::TempDir tmp;
    auto volume = test::Mount::tmpfs(1, tmp / "volume");
    ASSERT_TRUE(volume);
    // Nothing here creates these items, so the answer has to come from the name and the folder
    // above it.
    EXPECT_TRUE(isSystemItemPath(volume->mountPoint() + "/lost+found"));
    EXPECT_TRUE(isSystemItemPath(QString::fromStdString(volume->mountPoint() + "/.Trash-1000")));
    EXPECT_FALSE(isSystemItemPath(volume->mountPoint() + "/Documents/lost+found")) << "a user's own folder";
    EXPECT_FALSE(isSystemItemPath(tmp / "lost+found"));
}

TEST_F(DirectoryEnumeratorTest, DeepTreesComeOutWhole)
{
    // Deeper than the folders the walk keeps open.
    std::string rel;
    // Each level holds one file and the next level, so the path grows as /d0/d1/d2 down to /d99.
    for (int i = 0; i < 100; ++i) {
        rel += "/d" + std::to_string(i);
        ASSERT_EQ(mkdir((root + rel).c_str(), 0755), 0);
        test::writeFile(root + rel + "/f", "x");
    }
    const std::vector<Seen> seen = walk(root);
    std::string at;
    for (int i = 0; i < 100; ++i) {
        at += "/d" + std::to_string(i);
        EXPECT_LT(indexOf(seen, at, FTS_D), indexOf(seen, at + "/f", FTS_F)) << at;
        EXPECT_LT(indexOf(seen, at + "/f", FTS_F), indexOf(seen, at, FTS_DP)) << at;
    }
}

TEST_F(DirectoryEnumeratorTest, TheRecordIsTheEntrysOwnStat)
{
    auto e = DirectoryEnumerator::newWith(root, nullptr);
    ASSERT_TRUE(e);
    const char *rel = nullptr;
    int checked = 0;
    while (FTSENT *entry = e->getNext(&rel, nullptr)) {
        files::StatRecord r;
        // The tree has a dangling link, and the call must succeed for it as well, so the record
        // describes the link and not its target.
        ASSERT_EQ(files::statItem(entry->fts_path, r), 0) << entry->fts_path;
        EXPECT_EQ(e->record().inode, r.inode) << rel;
        EXPECT_EQ(e->record().mode, r.mode) << rel;
        EXPECT_EQ(e->record().flagsKnown, r.flagsKnown) << rel;
        EXPECT_EQ(entry->fts_statp->st_ino, r.inode) << rel;
        EXPECT_EQ(entry->fts_statp->st_mtim.tv_nsec, r.mtime.tv_nsec) << rel;
        ++checked;
    }
    // Keeps the test from passing on a walk that gave little or nothing. The full tree gives 14
    // entries: two for each of the four folders and one for each of the four files and two links.
    EXPECT_GT(checked, 5);
}
