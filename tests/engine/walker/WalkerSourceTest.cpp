// What the job does when its source is not what it was, or cannot be read
// whole: it deletes nothing it cannot prove gone, goes on with what it can
// read where that is safe, and names the source in its error.
#include "BackupFixture.h"
#include "TestSupport.h"
#include "WalkerTestSupport.h"

#include "containers/DiscVolume.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "engine/WalkerError.h"
#include "kit/Localized.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// Starts with a slash so that it can be appended straight to a root, as in src + kMac +
// "/bands/0".
constexpr const char *kMac = "/Mac_0017f2c3a4b5.sparsebundle";

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

// Uses lstat, so a symlink counts as existing even when its target is gone.
bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The record the job keeps on its destination is no part of the comparison.
Tree withoutRecord(Tree tree)
{
    // The record is kept in attributes of the tree's top item, whose key is the empty string. The
    // tree is taken by value, so the caller's snapshot keeps them.
    if (auto it = tree.find(""); it != tree.end())
        std::erase_if(it->second.xattrs, [](const auto &kv) { return kv.first.rfind("user.org.plenar", 0) == 0; });
    return tree;
}

// Inodes are compared as well, so an item that was deleted and then copied again with equal
// content still shows up as a difference.
void expectUntouched(const Tree &before, const Tree &after)
{
    CompareOptions same;
    same.inodes = true;
    const auto diffs = differences(withoutRecord(before), withoutRecord(after), same);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
}

bool namesTheSource(const Error &e) { return e.description.contains(appLocalizedString(WalkerErrorSourceDesc)); }

// A server's backup volume seen through a read-only bind mount, copied onto
// a tmpfs disc through the containers, as the application does.
class WalkerSourceVolume : public ::testing::Test {
protected:
    // The disc has to be mounted before dest is made from its mount point, and the server has to
    // exist before the volume that hangs on it. The source is mounted last, once there is a built
    // volume to show.
    void SetUp() override
    {
        PLENAR_REQUIRE_ROOT();
        BackupShape shape;
        shape.topBundles = 2;
        // Enough items for a hook that waits for 1500 scanned ones to fire in the middle of a
        // scan, and for the check that an archive holds more than 4000.
        shape.smallFiles = 4000;
        shape.seenAt = source();
        buildBackupVolume(volume(), shape);
        disc = Mount::tmpfs(256, tmp / "disc");
        ASSERT_TRUE(disc);
        dest = DiscVolume::newWithPath(QString::fromStdString(disc->mountPoint()));
        server = TimeMachineServer::newWithName(QStringLiteral("tc"), QStringLiteral("127.0.0.1"));
        backups = TimeMachineVolume::newWithParent(server, QStringLiteral("Backups"));
        ASSERT_TRUE(dest && backups);
        mountSource();
    }
    // Both mounts sit on folders inside tmp, so they are released before tmp itself goes.
    void TearDown() override
    {
        ro.reset();
        disc.reset();
    }
    // Called again whenever a test has lost its mount. The volume is looked up afresh and handed
    // to backups each time, so that path and mounted volume belong to the current mount.
    void mountSource()
    {
        ro = Mount::bindReadOnly(volume(), source());
        ASSERT_TRUE(ro);
        auto mounted = DiscVolume::newWithPath(QString::fromStdString(source()));
        ASSERT_TRUE(mounted);
        backups->setMountKind(MountKindInternal);
        backups->setMountPath(mounted->rootPath());
        backups->setAfpMountedVolume(mounted);
    }
    // The status of a whole job into archive.
    int run(Walker &w, const std::string &archive)
    {
        // A job that does not start has no end to wait for, so its status is read at once.
        if (!w.syncTM(backups, dest, QString::fromStdString(archive), true, true, false, std::nullopt))
            return w.status();
        w.waitUntilFinished();
        return w.status();
    }
    // The backup is built in volume() and read by the job through source(). archive() needs disc
    // to be mounted, since it asks it for its mount point.
    std::string volume() const { return tmp / "volume"; }
    std::string source() const { return tmp / "backups"; }
    std::string archive() const { return disc->mountPoint() + "/Archive"; }

    TempDir tmp;
    std::unique_ptr<Mount> ro, disc;
    DiscVolumePtr dest;
    std::shared_ptr<TimeMachineServer> server;
    std::shared_ptr<TimeMachineVolume> backups;
};

// One good job fills the archive, then the source is lost in three ways: before the job, during
// the scan, and between scan and copy. Each time the job must fail, name the source and leave the
// archive as it was, which also makes the archive fit for the next round.
TEST_F(WalkerSourceVolume, SourceThatIsNoLongerTheVolumeDeletesNothing)
{
    {
        Walker first;
        ASSERT_EQ(run(first, archive()), WalkerStatusSuccessful) << first.getError().fullDescription().toStdString();
    }
    const std::string mp = source();
    // A plain umount is refused while something in the mount is still in use. The lazy one then
    // takes the mount out of the folder tree all the same.
    auto detach = [mp] {
        if (umount2(mp.c_str(), 0) != 0)
            umount2(mp.c_str(), MNT_DETACH);
    };
    enum class Loss { EmptyMountPoint, DetachedInPass1, UnmountedBetweenPasses };
    for (const Loss loss : {Loss::EmptyMountPoint, Loss::DetachedInPass1, Loss::UnmountedBetweenPasses}) {
        SCOPED_TRACE(int(loss));
        // The first round uses the mount from SetUp. Each later one finds ro empty, because the
        // round before dropped it.
        if (!ro)
            mountSource();
        const Tree before = snapshot(archive());
        // Keeps the comparison below from passing on nothing: snapshot gives an empty tree for a
        // root it cannot open, and two empty trees are equal.
        ASSERT_GT(before.size(), 4000u);
        Walker w;
        // Atomic because the hooks run in whichever thread emits the signal. The exchange lets the
        // first caller through and turns later ones away, so the unmount happens once.
        std::atomic<bool> done{false};
        if (loss == Loss::EmptyMountPoint) {
            ro.reset(); // its folder stays behind, empty
        } else if (loss == Loss::DetachedInPass1) {
            // With a direct connection the slot runs inside the emit, so the source is gone before
            // the emitting thread goes on. The stage text is checked too, because a count of 1500
            // alone would not tell which stage the job is in.
            QObject::connect(&w, &Walker::itemsScannedChanged, &w, [&](quint64 n) {
                if (n >= 1500 && w.feedbackSecondary() == text("WalkerSecondaryScavenging") && !done.exchange(true))
                    umount2(mp.c_str(), MNT_DETACH); // open folders stay readable, new lookups find nothing
            }, Qt::DirectConnection);
        } else {
            // The change to the copying text marks the end of the scan. Detaching within that
            // signal takes the source away before the emitting thread can go further.
            QObject::connect(&w, &Walker::feedbackSecondaryChanged, &w, [&](const QString &t) {
                if (t == text("WalkerSecondaryCopying") && !done.exchange(true))
                    detach();
            }, Qt::DirectConnection);
        }
        EXPECT_EQ(run(w, archive()), WalkerStatusFailed);
        // With an empty mount point no hook is installed and done stays false. In the other two
        // rounds a false value means that the hook did not fire and the round proved nothing.
        EXPECT_TRUE(loss == Loss::EmptyMountPoint || done) << "the source was never taken away";
        EXPECT_TRUE(namesTheSource(w.getError())) << w.getError().fullDescription().toStdString();
        expectUntouched(before, snapshot(archive()));
        // The hook unmounted the path without going through ro. Dropping the object here makes the
        // next round mount the source again.
        if (done)
            ro.reset();
    }
}

// There is no earlier archive to protect here, so just the status and the named source are
// checked.
TEST_F(WalkerSourceVolume, SourceThatVanishesDuringAFirstCopyIsNamed)
{
    Walker w;
    std::atomic<bool> done{false};
    const std::string mp = source();
    // Waits until 1048576 bytes are copied, so the loss falls into the copying and not into the
    // scan before it.
    QObject::connect(&w, &Walker::bytesCopiedChanged, &w, [&](quint64 total) {
        if (total >= (1u << 20) && !done.exchange(true))
            umount2(mp.c_str(), MNT_DETACH);
    }, Qt::DirectConnection);
    EXPECT_EQ(run(w, archive()), WalkerStatusFailed);
    EXPECT_TRUE(done);
    EXPECT_TRUE(namesTheSource(w.getError())) << w.getError().fullDescription().toStdString();
    ro.reset();
}

// Source folders that the user may not read, as the user nobody.
class WalkerUnreadable : public UnprivilegedJob {};

// Every case runs three jobs: one with the folder readable, to fill the destination, one with it
// locked and other items changed, and one after it is opened again. The second must copy the rest
// and delete nothing under the folder; the third must clear out what the source lacks.
TEST_F(WalkerUnreadable, UnreadableFolderKeepsNothingElseFromBeingCopied)
{
    struct Case {
        const char *folder;
        // The folder belongs to root and the job runs as nobody, so the last digit decides: 4
        // allows listing the names but not examining the items, 1 allows reaching known names but
        // no listing, 0 allows neither.
        mode_t mode;
        bool hiddenOK;
        int status;
        bool sub = true; // it holds a folder too, not only files
    } cases[] = {
        {"Locked", 0700, false, WalkerStatusFailed},  // neither listed nor searched
        {"Locked", 0744, false, WalkerStatusFailed},  // listed, its items not examined
        {"Locked", 0744, false, WalkerStatusFailed, false}, // the same, files only: the copy threads look at them
        {"Locked", 0711, false, WalkerStatusFailed},  // searched, never listed
        {".Locked", 0700, true, WalkerStatusSuccessful},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + std::to_string(c.mode) + (c.sub ? "" : " files only"));
        const std::string src = tmp / "src", dst = tmp / "dst";
        // The pattern .[!.]* catches names such as .Locked but not the entries . and ..
        // themselves. A pattern without a match is passed on as it stands, and rm -f does not
        // count a missing name as an error.
        ASSERT_EQ(system(("rm -rf '" + src + "'/* '" + src + "'/.[!.]* '" + dst + "'/* '" + dst + "'/.[!.]*").c_str()),
                  0);
        const std::string locked = src + "/" + c.folder;
        ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
        writeFile(locked + "/inside.txt", "inside");
        if (c.sub) {
            ASSERT_EQ(mkdir((locked + "/sub").c_str(), 0755), 0);
            writeFile(locked + "/sub/deep.txt", "deep");
        } else {
            for (int i = 0; i < 100; ++i)
                writeFile(locked + "/file" + std::to_string(i), "file");
        }
        ASSERT_EQ(mkdir((src + "/Other").c_str(), 0755), 0);
        writeFile(src + "/Other/a.txt", "a");
        writeBundleSkeleton(src + kMac, true, 4096);
        writeRandomFile(src + kMac + "/bands/0", 4096, 1);
        std::vector<std::string> flags{"--tm", "--gen"};
        if (c.hiddenOK)
            flags.push_back("--hidden-ok");
        std::string out;
        // The folder still has mode 0755 here, so its items reach the destination and can be
        // looked for after the second job.
        ASSERT_EQ(job(flags, &out), WalkerStatusSuccessful) << out;
        // Only the destination has it: whether it is gone cannot be told.
        writeFile(dst + "/" + c.folder + "/extra.txt", "extra");
        // The test itself runs as root, so the file is handed to 65534, the user the job runs as.
        ASSERT_EQ(chown((dst + "/" + c.folder + "/extra.txt").c_str(), 65534, 65534), 0);

        // Work for the second job outside the locked folder. Both changes are looked for
        // afterwards, to show that it did not stop at the folder.
        writeRandomFile(src + kMac + "/bands/0", 4096, 2);
        writeFile(src + "/Other/new.txt", "new");
        ASSERT_EQ(chmod(locked.c_str(), c.mode), 0);
        EXPECT_EQ(job(flags, &out), c.status) << out;
        if (c.status == WalkerStatusFailed) {
            EXPECT_NE(out.find(c.folder), std::string::npos) << "the error names the folder: " << out;
        }
        EXPECT_TRUE(readFile(dst + kMac + "/bands/0") == readFile(src + kMac + "/bands/0")) << "the backup was copied: " << out;
        EXPECT_TRUE(exists(dst + "/Other/new.txt"));
        // Checked in the hidden case too: a job that ends well must still delete nothing it could
        // not look at. The files-only case has no sub folder, so its deep file is left out.
        for (const char *kept : {"/inside.txt", "/sub/deep.txt", "/extra.txt"})
            if (c.sub || std::strcmp(kept, "/sub/deep.txt") != 0) {
                EXPECT_TRUE(exists(dst + "/" + c.folder + kept)) << kept << " was deleted under an unread folder";
            }

        ASSERT_EQ(chmod(locked.c_str(), 0755), 0);
        EXPECT_EQ(job(flags, &out), WalkerStatusSuccessful) << out;
        EXPECT_FALSE(exists(dst + "/" + c.folder + "/extra.txt")) << "once readable, the folder is brought into line";
    }
}

// A source bundle that cannot be examined is no missing bundle and no folder.
TEST_F(WalkerUnreadable, BundleThatCannotBeExaminedIsNeitherDeletedNorCopiedAsAFolder)
{
    // The damages are plain function pointers, which works because the lambdas capture nothing.
    // They return void, as ASSERT_EQ requires of the function it stands in.
    struct Damage {
        const char *what;
        void (*apply)(const std::string &bundle);
    } damages[] = {
        {"folder unreadable", [](const std::string &b) { ASSERT_EQ(chmod(b.c_str(), 0700), 0); }},
        {"token not examined", [](const std::string &b) { ASSERT_EQ(chmod(b.c_str(), 0744), 0); }},
        {"Info.plist missing", [](const std::string &b) { ASSERT_EQ(unlink((b + "/Info.plist").c_str()), 0); }},
    };
    // The job with --gen alone is included because a bundle that cannot be recognised could
    // otherwise pass for a general folder.
    const std::vector<std::vector<std::string>> jobs = {{"--tm"}, {"--tm", "--gen"}, {"--gen"}};
    const std::string src = tmp / "src", dst = tmp / "dst";
    for (const auto &damage : damages) {
        for (const auto &flags : jobs) {
            SCOPED_TRACE(std::string(damage.what) + " " + ::testing::PrintToString(flags));
            ASSERT_EQ(system(("rm -rf '" + src + "'/* '" + dst + "'/*").c_str()), 0);
            writeBundleSkeleton(src + kMac, true, 4096);
            writeRandomFile(src + kMac + "/bands/0", 4096, 1);
            writeFile(src + "/Readme.txt", "general");
            std::string out;
            // The first job uses both flags whatever the round tests, so the destination holds a
            // whole bundle before the damage.
            ASSERT_EQ(job({"--tm", "--gen"}, &out), WalkerStatusSuccessful) << out;
            const Tree before = snapshot(dst + kMac);
            damage.apply(src + kMac);
            EXPECT_EQ(job(flags, &out), WalkerStatusFailed) << out;
            EXPECT_NE(out.find("path=" + src + kMac), std::string::npos) << "the error names the bundle: " << out;
            expectUntouched(before, snapshot(dst + kMac));
            chmod((src + kMac).c_str(), 0755);
        }
    }
}

TEST(WalkerLinks, LinksToTheSourceRootLeadToTheDestinationRoot)
{
    TempDir tmp;
    const std::string src = tmp / "src", dst = tmp / "dst";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
    // Five spellings of the same place: relative and absolute, with and without a final slash,
    // from the root and from one level down. An absolute target copied word for word would make
    // dst/abs resolve to src and fail the comparison.
    const std::pair<const char *, std::string> links[] = {
        {"/self", "."}, {"/abs", src}, {"/abs-slash", src + "/"}, {"/sub/up", ".."}, {"/sub/abs", src},
    };
    for (const auto &[rel, target] : links)
        ASSERT_EQ(symlink(target.c_str(), (src + rel).c_str()), 0) << rel;
    Walker w;
    ASSERT_EQ(runJob(w, src, tmp.path(), dst, {false, true, false, {}}), WalkerStatusSuccessful)
        << w.getError().fullDescription().toStdString();
    char root[PATH_MAX], resolved[PATH_MAX];
    // Resolved after the job, since the test does not create dst itself. The root goes through
    // realpath as well, so a symlink higher up in the temporary path changes both sides alike.
    ASSERT_TRUE(realpath(dst.c_str(), root));
    for (const auto &[rel, target] : links) {
        ASSERT_TRUE(realpath((dst + rel).c_str(), resolved)) << rel;
        EXPECT_STREQ(resolved, root) << rel;
    }
}

} // namespace

// Files are looked at by the copy threads, after the walk has listed them: a
// file gone by then, or no longer a file, fails the job as a source error
// naming it, and nothing half-made of it is left.
TEST(WalkerSourceFiles, FileGoneOrReplacedAfterTheListingFailsTheJob)
{
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by a folder" : "gone");
        TempDir tmp;
        ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp / "src/d").c_str(), 0755), 0);
        for (int i = 0; i < 200; ++i)
            writeFile(tmp / "src/d/f" + std::to_string(i), "data");
        Walker w;
        std::atomic<bool> changed{false};
        // Steps with another name return before the exchange, so they do not use up the one
        // change. The first "copy" step makes it, and later ones leave the files alone.
        WalkerTestAccess::setProbe(w, [&](const char *step) {
            if (std::strcmp(step, "copy") != 0 || changed.exchange(true))
                return;
            // Every file, once the first copy has started: all of them were listed.
            for (int i = 0; i < 200; ++i) {
                const std::string f = tmp / "src/d/f" + std::to_string(i);
                unlink(f.c_str());
                if (replaced)
                    mkdir(f.c_str(), 0755);
            }
        });
        EXPECT_EQ(runJob(w, tmp / "src", tmp.path(), tmp / "dst"), WalkerStatusFailed);
        const Error e = w.getError();
        EXPECT_TRUE(namesTheSource(e)) << e.fullDescription().toStdString();
        // Which of the 200 files is met first is not fixed, so the check stops at the part of the
        // path they share.
        EXPECT_TRUE(e.fullDescription().contains(QString::fromStdString(tmp / "src/d/f")))
            << e.fullDescription().toStdString();
        for (const auto &[rel, item] : snapshot(tmp / "dst"))
            if (item.type == 'F' && rel.rfind("/d/", 0) == 0) {
                // Each source file holds "data", 4 bytes. A file that got through before the
                // change may be there, but then it has to be whole.
                EXPECT_EQ(item.size, 4u) << rel << " was left half-made";
            }
    }
}
