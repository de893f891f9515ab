// What the job may touch on its destination: only what lies inside the
// destination folder, on its own volume, whatever links, mounts, default
// rights or odd names it meets there.
#include "BackupFixture.h"
#include "TestSupport.h"
#include "WalkerTestSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <acl/libacl.h>
#include <atomic>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

constexpr const char *kMac = "/Mac_0017f2c3a4b5.sparsebundle";

// Looks at the name itself and does not follow a link, so a link whose target is missing still
// counts as present.
bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// On failure the test is marked as failed but goes on with a zeroed struct, so a caller may then
// compare inode 0 or mode 0.
struct stat statOf(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "lstat " << path;
    return st;
}

// Sets access and modification time alike, to a whole second, and on a link itself rather than its
// target. A failed assertion leaves only this helper, not the calling test.
void setMtime(const std::string &path, time_t sec)
{
    const timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Adds inode and change time to the comparison. A file deleted and written again with the same
// content, or one whose rights were changed and put back, still shows up. This suits two snapshots
// of one folder, not a source and its copy, whose inodes differ by nature.
CompareOptions exactly()
{
    CompareOptions o;
    o.inodes = true;
    o.ctimes = true;
    return o;
}

void expectSame(const Tree &before, const Tree &after)
{
    const auto diffs = differences(before, after, exactly());
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
}

// The first flag takes the backup bundles, the second the general files.
JobOptions generalOnly() { return {false, true, false, {}}; }
JobOptions backupsOnly() { return {true, false, false, {}}; }

TEST(WalkerDestinationLinks, FolderSwappedForALinkDuringTheJobLeadsNothingOutside)
{
    TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst", outside = tmp / "outside";
    for (const std::string &d : {src, src + "/A", outside})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (int i = 0; i < 2000; ++i)
        writeFile(src + "/A/f" + std::to_string(i), std::string(500, 'a'));
    {
        Walker first;
        ASSERT_EQ(runJob(first, src, tmp.path(), dst, generalOnly()), WalkerStatusSuccessful);
    }
    // Every file changes, so each is deleted and copied again; some are gone
    // from the source. The outside folder holds the same names.
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "/f" + std::to_string(i);
        // Of the 2000 files, those with a number divisible by 3 (667 of them) vanish from the
        // source and call for a deletion. The other 1333 get a new time and call for a fresh copy.
        // Both passes thus have work in the folder being swapped.
        if (i % 3 == 0)
            ASSERT_EQ(unlink((src + "/A" + name).c_str()), 0);
        else
            setMtime(src + "/A" + name, 1000000 + i);
        writeFile(outside + name, "outside");
    }
    // Taken after the last write to the outside folder, as the strict comparison would report even
    // a change time moved by the test itself.
    const Tree before = snapshot(outside);

    std::atomic<bool> stop{false};
    // Swaps the destination folder for a link to the outside folder and back, over and over while
    // the job walks. For a moment each time, the path dst/A leads outside.
    std::thread swapper([&] {
        const std::string a = dst + "/A", hidden = dst + "/A.swapped";
        while (!stop) {
            // Fails while the folder is missing, for instance before the job has made it again;
            // the loop then simply tries anew. The later results are ignored for the same reason,
            // and unlink() cannot remove a real folder the job may have put there.
            if (rename(a.c_str(), hidden.c_str()) != 0)
                continue;
            (void)symlink(outside.c_str(), a.c_str());
            std::this_thread::yield();
            (void)unlink(a.c_str());
            (void)rename(hidden.c_str(), a.c_str());
        }
    });
    // No fatal assertion may stand between here and join(): leaving the test with the thread still
    // running would end the whole program.
    for (int round = 0; round < 3; ++round) {
        Walker w;
        runJob(w, src, tmp.path(), dst, generalOnly()); // may fail: the folder comes and goes
    }
    // The swapper has to be at rest before the last snapshot is taken.
    stop = true;
    swapper.join();
    expectSame(before, snapshot(outside));
}

TEST(WalkerDestinationLinks, LinkedArchiveFolderOrBundleIsNeverWrittenThrough)
{
    for (const bool linkedBundle : {false, true}) {
        SCOPED_TRACE(linkedBundle ? "a bundle is a link" : "the archive folder is a link");
        TempDir tmp;
        BackupShape shape;
        shape.generalFiles = false;
        const BackupLayout layout = buildBackupVolume(tmp / "volume", shape);
        ASSERT_EQ(mkdir((tmp / "disc").c_str(), 0755), 0);
        const std::string archive = tmp / "disc/Archive", elsewhere = tmp / "elsewhere";
        {
            Walker first;
            // Either way the folder elsewhere ends up with a genuine copy of the bundle, which a
            // job following the link would recognise and update. For the linked bundle the copy is
            // made in the archive and moved out below; for the linked archive it is made there
            // directly.
            ASSERT_EQ(runJob(first, tmp / "volume", tmp / "disc", linkedBundle ? archive : elsewhere, backupsOnly()),
                      WalkerStatusSuccessful);
        }
        if (linkedBundle) {
            ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
            ASSERT_EQ(rename((archive + kMac).c_str(), (elsewhere + kMac).c_str()), 0);
            ASSERT_EQ(symlink((elsewhere + kMac).c_str(), (archive + kMac).c_str()), 0);
        } else {
            ASSERT_EQ(symlink(elsewhere.c_str(), archive.c_str()), 0);
        }
        // The share 1.0 rewrites the bands of all bundles, so the job has real data that it could
        // write through the link.
        changeBands(tmp / "volume", layout, 1.0, 7);
        const Tree before = snapshot(elsewhere);
        // Limits the job to the one bundle that lies behind the link in both cases.
        JobOptions partial{true, false, true, QStringList{QString::fromLatin1(kMac)}};
        Walker w;
        EXPECT_NE(runJob(w, tmp / "volume", tmp / "disc", archive, partial), WalkerStatusSuccessful);
        expectSame(before, snapshot(elsewhere));
    }
}

TEST(WalkerDestinationTokens, TokenThatIsNoFileIsReplacedByTheSourcesToken)
{
    // Lambdas that capture nothing convert to plain function pointers. Each returns 0 on success
    // like the system call it wraps, which is what the assertion on make() checks.
    struct Case {
        const char *what;
        int (*make)(const std::string &token, const std::string &outside);
    } cases[] = {
        {"link", [](const std::string &t, const std::string &o) { return symlink(o.c_str(), t.c_str()); }},
        {"folder", [](const std::string &t, const std::string &) { return mkdir(t.c_str(), 0755); }},
        {"fifo", [](const std::string &t, const std::string &) { return mkfifo(t.c_str(), 0644); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        BackupShape shape;
        shape.generalFiles = false;
        buildBackupVolume(tmp / "volume", shape);
        const std::string dst = tmp / "disc", outside = tmp / "outside-token";
        writeFile(outside, "not a token");
        // Fixes the mode whatever the umask. The walker changes the rights of a token while it
        // works on a bundle, so a chmod that followed the link would show on this file.
        ASSERT_EQ(chmod(outside.c_str(), 0644), 0);
        {
            Walker first;
            ASSERT_EQ(runJob(first, tmp / "volume", tmp.path(), dst, backupsOnly()), WalkerStatusSuccessful);
        }
        const std::string token = dst + kMac + "/token";
        // The real token has to go first, since symlink(), mkdir() and mkfifo() all fail on an
        // existing name.
        ASSERT_EQ(unlink(token.c_str()), 0);
        ASSERT_EQ(c.make(token, outside), 0);
        // The first run meets the odd item, the second a bundle already repaired; both must
        // succeed.
        for (int run = 0; run < 2; ++run) {
            Walker w;
            EXPECT_EQ(runJob(w, tmp / "volume", tmp.path(), dst, backupsOnly()), WalkerStatusSuccessful)
                << w.getError().fullDescription().toStdString();
        }
        const struct stat t = statOf(token), s = statOf(tmp / "volume" + kMac + "/token");
        EXPECT_TRUE(S_ISREG(t.st_mode));
        // st_mode holds the file type as well as the rights, so both must match the source's
        // token.
        EXPECT_EQ(t.st_mode, s.st_mode);
        EXPECT_EQ(statOf(outside).st_mode & 07777, 0644u);
        EXPECT_EQ(readFile(outside), "not a token");
    }
}

TEST(WalkerDestinationRights, NewItemsInFoldersTheWalkMadeGetTheSourcesAccessControlListOnly)
{
    TempDir tmp;
    const std::string src = tmp / "src", disc = tmp / "disc";
    for (const std::string &d : {src, src + "/a", src + "/a/b", src + "/f", disc})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    for (const char *f : {"/a/b/c.txt", "/a/d.txt", "/e.txt", "/acl.txt"})
        writeFile(src + f, "x");
    // Set below as the default list of the disc, this one is handed down to whatever is created
    // there and grants user 65534 full rights. The source has no such entry, so a right the walker
    // fails to remove shows as a difference.
    acl_t inherit = acl_from_text("u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
    // A list of the source's own, set on acl.txt, which the copy must carry over exactly. It tells
    // copying the source's list apart from merely clearing the inherited one.
    acl_t own = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
    ASSERT_TRUE(inherit && own);
    const int setDefault = acl_set_file(disc.c_str(), ACL_TYPE_DEFAULT, inherit);
    const int setOwn = acl_set_file((src + "/acl.txt").c_str(), ACL_TYPE_ACCESS, own);
    // Freed before the skip below, so that neither way out leaks the lists.
    acl_free(inherit);
    acl_free(own);
    if (setDefault != 0 || setOwn != 0)
        GTEST_SKIP() << "no POSIX ACLs on " << tmp.path();

    Walker w;
    ASSERT_EQ(runJob(w, src, disc, disc + "/Archive", generalOnly()), WalkerStatusSuccessful)
        << w.getError().fullDescription().toStdString();
    const Tree source = snapshot(src), copy = snapshot(disc + "/Archive");
    for (const auto &[rel, item] : source) {
        // The empty path is the top folder itself, which is left out of the comparison; only the
        // items inside it are checked.
        if (rel.empty())
            continue;
        // Fatal on purpose, as at() below would throw for a missing item.
        ASSERT_TRUE(copy.count(rel)) << rel;
        EXPECT_EQ(copy.at(rel).acl, item.acl) << rel;
        EXPECT_EQ(copy.at(rel).defaultAcl, item.defaultAcl) << rel;
    }
}

TEST(WalkerDestinationBundles, BundleRenamedOnlyInCaseIsReusedNotCopiedBeside)
{
    for (const bool withGeneral : {false, true}) {
        SCOPED_TRACE(withGeneral ? "with the general files" : "backups only");
        TempDir tmp;
        BackupShape shape;
        shape.generalFiles = withGeneral;
        buildBackupVolume(tmp / "volume", shape);
        const std::string dst = tmp / "disc";
        const JobOptions options{true, withGeneral, false, {}};
        {
            Walker first;
            ASSERT_EQ(runJob(first, tmp / "volume", tmp.path(), dst, options), WalkerStatusSuccessful);
        }
        const std::string renamed = "/mac_0017f2c3a4b5.sparsebundle";
        // Only the first letter changes, from Mac_ to mac_. On a file system that tells case apart
        // these are two different names, so a plain comparison would see one bundle gone and
        // another added.
        ASSERT_EQ(rename((tmp / "volume" + kMac).c_str(), (tmp / "volume" + renamed).c_str()), 0);
        // Noted before the second job. The same inode under the new name afterwards proves that
        // the folder was renamed and its band not written again.
        const ino_t band = statOf(dst + kMac + "/bands/0").st_ino;
        Walker w;
        EXPECT_EQ(runJob(w, tmp / "volume", tmp.path(), dst, options), WalkerStatusSuccessful)
            << w.getError().fullDescription().toStdString();
        EXPECT_FALSE(exists(dst + kMac)) << "the old name was left beside the new one";
        ASSERT_TRUE(exists(dst + renamed + "/token"));
        EXPECT_EQ(statOf(dst + renamed + "/bands/0").st_ino, band) << "the bundle was copied afresh";
    }
}

TEST(WalkerDestinationLinks, HardLinkGroupSplitOnTheSourceIsSplitOnTheDestination)
{
    TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    writeFile(src + "/a.txt", "shared");
    ASSERT_EQ(link((src + "/a.txt").c_str(), (src + "/b.txt").c_str()), 0);
    auto job = [&] {
        Walker w;
        EXPECT_EQ(runJob(w, src, tmp.path(), dst, generalOnly()), WalkerStatusSuccessful)
            << w.getError().fullDescription().toStdString();
    };
    job();
    // Makes sure the copy starts out as one hard-link group, without which the split below would
    // prove nothing.
    ASSERT_EQ(statOf(dst + "/a.txt").st_ino, statOf(dst + "/b.txt").st_ino);

    // b becomes a copy of its own that keeps the times, as cp -p makes it.
    const struct stat a = statOf(src + "/a.txt");
    // Written under another name and then renamed over b.txt. Writing to b.txt directly would go
    // through the shared inode and change a.txt as well.
    writeFile(src + "/b.tmp", "shared");
    // With content, times and rights all equal to the old ones, the split shows only in the inode
    // and the link count.
    const timespec times[2] = {a.st_atim, a.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/b.tmp").c_str(), times, 0), 0);
    ASSERT_EQ(chmod((src + "/b.tmp").c_str(), a.st_mode & 07777), 0);
    ASSERT_EQ(rename((src + "/b.tmp").c_str(), (src + "/b.txt").c_str()), 0);
    job();
    EXPECT_NE(statOf(dst + "/a.txt").st_ino, statOf(dst + "/b.txt").st_ino);

    // Changes b alone. Were the two names still one file on the destination, a.txt would take on
    // 0600 too.
    ASSERT_EQ(chmod((src + "/b.txt").c_str(), 0600), 0);
    job();
    const struct stat a1 = statOf(dst + "/a.txt"), b1 = statOf(dst + "/b.txt");
    EXPECT_EQ(a1.st_mode & 07777, a.st_mode & 07777);
    EXPECT_EQ(b1.st_mode & 07777, 0600u);
    job(); // settled: nothing is written again
    const struct stat a2 = statOf(dst + "/a.txt"), b2 = statOf(dst + "/b.txt");
    // The system moves the change time with each write, rights change or new link and utimensat()
    // cannot set it back, so equal values down to the nanosecond mean the file was left alone.
    EXPECT_TRUE(a2.st_ctim.tv_sec == a1.st_ctim.tv_sec && a2.st_ctim.tv_nsec == a1.st_ctim.tv_nsec);
    EXPECT_TRUE(b2.st_ctim.tv_sec == b1.st_ctim.tv_sec && b2.st_ctim.tv_nsec == b1.st_ctim.tv_nsec);
}

TEST(WalkerDeepTrees, TreeOfFiveThousandLevelsCopiesAndUpdates)
{
    // One folder named d per level makes a path of about 10000 characters, beyond Linux's limit of
    // 4096 for a single path. The deep files can therefore only be reached step by step through
    // folder handles, here and in the walker.
    constexpr int kDepth = 5000;
    TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    makeDeepTree(src, kDepth);
    {
        Walker w;
        ASSERT_EQ(runJob(w, src, tmp.path(), dst, generalOnly()), WalkerStatusSuccessful)
            << w.getError().fullDescription().toStdString();
    }
    // Each level's file holds its own number as text, so level 64 must read "64"; a file copied to
    // the wrong depth would be noticed.
    for (const int level : {1, 64, 65, 1000, kDepth})
        EXPECT_EQ(readDeepFile(dst, level), std::to_string(level)) << level;

    // An update goes through both passes at every depth: a file deep down is
    // gone from the source, another changed.
    {
        int dir = open(src.c_str(), O_RDONLY | O_DIRECTORY);
        // Takes 4999 steps down, so dir ends at level 4999, where f is deleted, and d/f below it
        // is the file of level 5000. Each handle is closed once the next is open. A failed step
        // leaves -1, which ends the loop and trips the assertion after it.
        for (int i = 0; dir >= 0 && i < kDepth - 1; ++i) {
            const int next = openat(dir, "d", O_RDONLY | O_DIRECTORY);
            close(dir);
            dir = next;
        }
        ASSERT_GE(dir, 0);
        ASSERT_EQ(unlinkat(dir, "f", 0), 0);
        const int f = openat(dir, "d/f", O_WRONLY | O_TRUNC);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, "changed", 7), 7);
        close(f);
        close(dir);
    }
    Walker w;
    ASSERT_EQ(runJob(w, src, tmp.path(), dst, generalOnly()), WalkerStatusSuccessful)
        << w.getError().fullDescription().toStdString();
    // An empty string stands for a file that is not there: the deletion reached level 4999 while
    // the folder d beside it stayed.
    EXPECT_EQ(readDeepFile(dst, kDepth - 1), "");
    EXPECT_EQ(readDeepFile(dst, kDepth), "changed");
}

TEST(WalkerDestinationMounts, WalkDoesNotCrossIntoAnotherMountOnTheDestination)
{
    PLENAR_REQUIRE_ROOT();
    TempDir tmp;
    BackupShape shape;
    shape.topBundles = 0;
    shape.folderBundle = false;
    buildBackupVolume(tmp / "volume", shape);
    ASSERT_EQ(mkdir((tmp / "disc").c_str(), 0755), 0);
    const std::string archive = tmp / "disc/Archive", outside = tmp / "outside";
    {
        Walker first;
        ASSERT_EQ(runJob(first, tmp / "volume", tmp / "disc", archive, generalOnly()), WalkerStatusSuccessful);
    }
    // Another folder of the same file system, mounted inside the archive: its
    // items differ from the source's and one is not there at all.
    ASSERT_EQ(system(("cp -a '" + archive + "/Documents/Projects' '" + outside + "'").c_str()), 0);
    // A walk that crossed the mount would replace this file for its different time and delete
    // extra.txt, which the source lacks. Either would show in the snapshot.
    setMtime(outside + "/p1/target.txt", 12345);
    writeFile(outside + "/extra.txt", "not in the source");
    // A bind mount of the same file system reports the same device number as its surroundings, so
    // comparing device numbers alone would not reveal this border.
    ASSERT_EQ(mount(outside.c_str(), (archive + "/Documents/Projects").c_str(), nullptr, MS_BIND, nullptr), 0);
    const Tree before = snapshot(outside);
    Walker w;
    EXPECT_EQ(runJob(w, tmp / "volume", tmp / "disc", archive, generalOnly()), WalkerStatusFailed);
    // Unmounted before the temporary folder is cleaned up. The status above is checked with
    // EXPECT, so a wrong status does not skip this step.
    ASSERT_EQ(umount2((archive + "/Documents/Projects").c_str(), MNT_DETACH), 0);
    expectSame(before, snapshot(outside));
}

// fsck's folder and the trash folders belong to the volume at its top only.
TEST(WalkerSystemItems, LinuxSystemFoldersCountAtTheTopOfAVolumeOnly)
{
    PLENAR_REQUIRE_ROOT();
    TempDir tmp;
    auto disc = Mount::loopImage("ext4", 32, tmp / "disc.img", tmp / "disc");
    ASSERT_TRUE(disc);
    const std::string root = disc->mountPoint();
    // mkfs makes this folder on ext4; the checks below rely on its being there from the start.
    ASSERT_TRUE(exists(root + "/lost+found"));
    const std::string volume = tmp / "volume";
    BackupShape shape;
    // Absolute links into the volume must name the place where the job sees it, which is the bind
    // mount made below and not the folder it is built in.
    shape.seenAt = tmp / "backups";
    buildBackupVolume(volume, shape);
    // Two names at the top of the volume, which the job must pass over, and two of the same kind
    // inside Documents, which are ordinary user folders and must be copied.
    for (const char *d : {"/lost+found", "/.Trash-1000", "/Documents/lost+found", "/Documents/.Trash"}) {
        ASSERT_EQ(mkdir((volume + d).c_str(), 0700), 0);
        writeFile(volume + d + "/item", d);
    }
    // Mounted only after the last item has been written, since the volume cannot be changed
    // through this mount.
    auto backups = Mount::bindReadOnly(volume, tmp / "backups");
    ASSERT_TRUE(backups);

    {
        Walker w;
        EXPECT_EQ(runJob(w, backups->mountPoint(), root, root, backupsOnly()), WalkerStatusSuccessful)
            << w.getError().fullDescription().toStdString();
        EXPECT_TRUE(exists(root + "/lost+found")) << "a backups-only job deleted the disc's lost+found";
    }
    {
        Walker w;
        EXPECT_EQ(runJob(w, backups->mountPoint(), root, root), WalkerStatusSuccessful)
            << w.getError().fullDescription().toStdString();
        EXPECT_TRUE(exists(root + "/lost+found"));
        EXPECT_FALSE(exists(root + "/lost+found/item")) << "the source volume's own lost+found was copied";
        EXPECT_FALSE(exists(root + "/.Trash-1000"));
        EXPECT_TRUE(exists(root + "/Documents/lost+found/item")) << "a user's folder named lost+found";
        EXPECT_TRUE(exists(root + "/Documents/.Trash/item")) << "a user's folder named .Trash";
    }
    {
        // The same job as an ordinary user, on a disc the user owns.
        ASSERT_EQ(system(("chown -R 65534:65534 '" + root + "'; chown 0:0 '" + root + "/lost+found'").c_str()), 0);
        const std::string home = tmp / "home";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
        // Lets user 65534 pass through the temporary folder to the disc, the volume and its home.
        chmod(tmp.path().c_str(), 0755);
        // Starts at a value that differs from success in case the child never reports one.
        int status = -1;
        const std::string out = runAsNobody({"--tm", backups->mountPoint(), root, root}, home, &status);
        EXPECT_EQ(status, WalkerStatusSuccessful) << out;
        // The disc's top folder now belongs to this user, who could remove an empty lost+found
        // even though root owns it. That it is still there is the walker's doing, not an effect of
        // missing rights.
        EXPECT_TRUE(exists(root + "/lost+found"));
    }
    // The mounts go in reverse order of their making, and before the temporary folder that holds
    // their mount points and the disc image.
    backups.reset();
    disc.reset();
}

} // namespace
