// Whole jobs on a generated backup volume, mounted read-only through a bind
// mount so that any write to the source fails loudly.
#include "BackupFixture.h"
#include "TestSupport.h"
#include "WalkerTestSupport.h"

#include "engine/WalkerError.h"
#include "kit/Localized.h"

#include <gtest/gtest.h>

#include <QThread>
#include <chrono>
#include <csignal>
#include <functional>
#include <set>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// Runs whole copy jobs from a generated volume to a destination folder and compares the two trees
// afterwards. The fixture builds the volume, shows it again through a read-only bind mount and
// gives the job that view; tests change the source through the writable path, and the next run
// sees the change because both paths lead to the same files. run() does one job and keeps its byte
// counts, and expectMirror() then checks the destination against a fresh snapshot of the source.
// Runs within a test build on each other, as a later one starts from the destination the earlier
// one left.
constexpr const char *kMac = "/Mac_0017f2c3a4b5.sparsebundle";
constexpr const char *kBook = "/Book_00aa11bb22cc.sparsebundle";
constexpr const char *kStudio = "/Studio_5e6f7a8b9c0d.sparsebundle";
constexpr const char *kDisk = "/Images/Disk.sparsebundle";

// Returns the permission bits, or 01000000 when lstat() fails. That value lies outside the 07777
// mask, so no real mode can equal it: a missing token and a token at mode 000 stay two different
// answers, and waiting for "no token" is the same comparison as waiting for a mode.
unsigned modeOf(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000000;
}

// Polls at 5 ms intervals, so the default of 20000 ms gives 4000 tries; time spent in the
// condition itself comes on top. It is tried once more after the last sleep.
bool waitFor(const std::function<bool()> &condition, int ms = 20000)
{
    for (int i = 0; i < ms / 5; ++i) {
        if (condition())
            return true;
        QThread::msleep(5);
    }
    return condition();
}

class WalkerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLENAR_REQUIRE_ROOT();
        BackupShape shape;
        shape.topBundles = 3;
        shape.seenAt = source();
        layout = buildBackupVolume(volume(), shape);
        ro = Mount::bindReadOnly(volume(), source());
        ASSERT_TRUE(ro);
        ASSERT_EQ(mkdir(dstRoot().c_str(), 0755), 0);
    }

    std::string volume() const { return tmp / "volume"; }   // where the test changes the source
    std::string source() const { return tmp / "backups"; }  // the read-only view the job copies
    std::string dstRoot() const { return tmp / "disc"; }
    std::string dstPath() const { return tmp / "disc/Archive"; }

    // Uses the caller's walker if one is passed, otherwise a local one whose byte counts are
    // copied out before it goes. A job that does not succeed adds a non-fatal failure with the
    // error text, and its status is still returned, so a caller that must stop there wraps the
    // call in ASSERT_EQ.
    int run(const JobOptions &options = {}, Walker *walker = nullptr)
    {
        Walker own;
        Walker &w = walker ? *walker : own;
        const int status = runJob(w, source(), dstRoot(), dstPath(), options);
        if (status != WalkerStatusSuccessful)
            ADD_FAILURE() << "job ended with " << status << ": " << w.getError().fullDescription().toStdString();
        lastBytesCopied = w.bytesCopied();
        lastBytesScavenged = w.bytesScavenged();
        return status;
    }

    // The destination holds what the source holds, links rewritten.
    void expectMirror(const std::vector<std::string> &leaveOut = {})
    {
        Tree expected = snapshot(source());
        Tree actual = snapshot(dstPath());
        dropArchiveRecord(actual);
        // Targets inside the source are expected relative to the link's own folder: the same file
        // is Projects/p1/target.txt from /Documents and p1/target.txt from /Documents/Projects.
        // prefix-sibling begins with the same characters as the source path but lies beside it, so
        // a bare string-prefix test would take it for an inside link.
        const std::map<std::string, std::string> links = {
            {"/Documents/absolute-inside", "Projects/p1/target.txt"},
            {"/Documents/Projects/latest", "p1/target.txt"},
            {"/Documents/system-lib", "/usr/lib"},
            {"/Documents/Projects/escape", tmp.path() + "/outside"},
            {"/Documents/dangling", "missing-target"},
            {"/Documents/prefix-sibling", source() + "-sibling/file"},
        };
        for (const auto &[rel, target] : links)
            if (expected.count(rel)) {
                expected[rel].linkTarget = target;
                // lstat() gives a link's size as the length of its target, so a new target needs a
                // new size: p1/target.txt makes 13.
                expected[rel].size = target.size();
            }
        // Folders that hold bundles change when the bundles are made after them.
        for (const char *rel : {"", "/Images"})
            if (expected.count(rel) && actual.count(rel)) {
                expected[rel].mtimeSec = actual[rel].mtimeSec;
                expected[rel].mtimeNsec = actual[rel].mtimeNsec;
            }
        CompareOptions o;
        o.ignore = leaveOut;
        const auto diffs = differences(expected, actual, o);
        EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);

        // Hard-link groups stay together, and apart from each other.
        std::map<unsigned long long, std::set<unsigned long long>> groups;
        // Gathers, for a source inode with several names, the destination inodes those names ended
        // up with. Names a and b on inode 10 that share inode 70 in the copy give {70}; a split
        // group would give {70, 71}. Names missing from the copy are skipped, as [] would add an
        // empty item.
        for (const auto &[rel, item] : expected)
            if (item.type == 'F' && item.nlink > 1 && actual.count(rel))
                groups[item.inode].insert(actual[rel].inode);
        std::set<unsigned long long> seen;
        for (const auto &[inode, copies] : groups) {
            EXPECT_EQ(copies.size(), 1u) << "a hard-link group was split";
            EXPECT_TRUE(seen.insert(*copies.begin()).second) << "two groups share one file";
        }
    }

    TempDir tmp;
    std::unique_ptr<Mount> ro;
    BackupLayout layout;
    quint64 lastBytesCopied = 0, lastBytesScavenged = 0;
};

TEST_F(WalkerEndToEnd, FirstCopySecondRunAndChangesBroughtIntoLine)
{
    ASSERT_EQ(run(), WalkerStatusSuccessful);
    expectMirror();
    EXPECT_GT(lastBytesCopied, 0u);
    EXPECT_FALSE(snapshot(dstPath()).count("/.DS_Store")) << "system items are not copied";

    // A second run over the unchanged source copies and changes nothing.
    Tree before = snapshot(dstPath());
    ASSERT_EQ(run(), WalkerStatusSuccessful);
    EXPECT_EQ(lastBytesCopied, 0u);
    EXPECT_EQ(lastBytesScavenged, 0u);
    Tree after = snapshot(dstPath());
    dropArchiveRecord(before);
    dropArchiveRecord(after);
    CompareOptions same;
    // Compares inode numbers as well, so a file replaced by an equal copy would show although
    // contents and times match.
    same.inodes = true;
    EXPECT_TRUE(differences(before, after, same).empty())
        << ::testing::PrintToString(differences(before, after, same));
    // Not even metadata is written again outside the bundles' tokens.
    CompareOptions untouched;
    // The kernel moves a file's change time on when its mode or times are written, even with the
    // values already there, so this catches metadata that was needlessly set again.
    untouched.ctimes = true;
    untouched.ignore = {""};
    const Tree docsBefore = [&] {
        Tree t;
        for (const auto &[k, v] : before)
            if (k.rfind("/Documents", 0) == 0)
                t[k] = v;
        return t;
    }();
    Tree docsAfter;
    for (const auto &[k, v] : after)
        if (k.rfind("/Documents", 0) == 0)
            docsAfter[k] = v;
    EXPECT_TRUE(differences(docsBefore, docsAfter, untouched).empty())
        << ::testing::PrintToString(differences(docsBefore, docsAfter, untouched));

    // Changed, added, removed and renamed items on the source.
    changeBands(volume(), layout, 0.3, 5);
    writeFile(volume() + "/Documents/added.txt", "new\n");
    ASSERT_EQ(unlink((volume() + "/Documents/Projects/p2/file2.txt").c_str()), 0);
    writeFile(volume() + "/Documents/tagged.txt", "rewritten, longer than before\n");
    ASSERT_EQ(chmod((volume() + "/Documents/private.txt").c_str(), 0640), 0);
    ASSERT_EQ(unlink((volume() + "/Readme.txt").c_str()), 0);
    ASSERT_EQ(mkdir((volume() + "/Readme.txt").c_str(), 0755), 0) << "a file replaced by a folder";
    const std::string renamed = "/Book_00aa11bb22dd.sparsebundle";
    ASSERT_EQ(rename((volume() + kBook).c_str(), (volume() + renamed).c_str()), 0);
    ASSERT_EQ(system(("rm -rf '" + volume() + kStudio + "'").c_str()), 0);
    struct stat band {};
    // The inode is noted under the old name before the run. A rename within one file system keeps
    // it, while a copy made beside the old file would get another.
    ASSERT_EQ(lstat((dstPath() + kBook + "/bands/2").c_str(), &band), 0);

    ASSERT_EQ(run(), WalkerStatusSuccessful);
    expectMirror();
    struct stat moved {};
    ASSERT_EQ(lstat((dstPath() + renamed + "/bands/2").c_str(), &moved), 0);
    EXPECT_EQ(moved.st_ino, band.st_ino) << "the renamed bundle was moved, not copied afresh";
    EXPECT_GT(lastBytesScavenged, 0u);

    // A new bundle is copied whole.
    writeBundleSkeleton(volume() + "/Air_0a0b0c0d0e0f.sparsebundle", true, 4096);
    writeRandomFile(volume() + "/Air_0a0b0c0d0e0f.sparsebundle/bands/0", 4096, 9);
    ASSERT_EQ(run(), WalkerStatusSuccessful);
    expectMirror();
}

TEST_F(WalkerEndToEnd, PartialJobLeavesOtherBackupsAndGeneralFilesAlone)
{
    ASSERT_EQ(run(), WalkerStatusSuccessful);
    // Another backup that only the destination holds.
    writeBundleSkeleton(dstPath() + "/Other_aaaaaaaaaaaa.sparsebundle", true, 4096);
    changeBands(volume(), layout, 1.0, 3);
    writeFile(volume() + "/Documents/added.txt", "new\n");
    const Tree before = snapshot(dstPath());

    JobOptions partial;
    partial.generalFiles = false;
    partial.partial = true;
    partial.selection = QStringList{QString::fromLatin1(kMac)};
    ASSERT_EQ(run(partial), WalkerStatusSuccessful);

    const Tree after = snapshot(dstPath());
    const Tree src = snapshot(source());
    for (const auto &[rel, item] : after) {
        const bool inMac = rel.rfind(kMac, 0) == 0;
        // Inside the selected bundle files are compared with the source, and at() throws for a
        // file the source does not have, so a leftover fails the test too. Outside it, hash and
        // inode must both match the earlier snapshot; the root itself is left out.
        if (inMac && item.type == 'F') {
            EXPECT_EQ(item.contentHash, src.at(rel).contentHash) << rel << " brought into line";
        } else if (!inMac && rel != "" && before.count(rel)) {
            EXPECT_EQ(item.contentHash, before.at(rel).contentHash) << rel << " left alone";
            EXPECT_EQ(item.inode, before.at(rel).inode) << rel << " left alone";
        }
    }
    // The loop goes over what is there after the run and so cannot notice a deletion; the bundle
    // held by the destination alone is therefore looked up by name.
    EXPECT_TRUE(after.count("/Other_aaaaaaaaaaaa.sparsebundle/token"));
    EXPECT_FALSE(after.count("/Documents/added.txt")) << "the general files are not part of this job";
}

TEST_F(WalkerEndToEnd, GeneralFilesOnlyThenTimeMachineOnly)
{
    JobOptions general;
    general.timeMachine = false;
    ASSERT_EQ(run(general), WalkerStatusSuccessful);
    Tree t = snapshot(dstPath());
    EXPECT_FALSE(t.count(kMac)) << "top-level backups belong to the Time Machine part";
    EXPECT_TRUE(t.count(std::string(kDisk) + "/token")) << "a bundle inside a folder is a general file";
    EXPECT_TRUE(t.count("/Documents/nanos.txt"));

    JobOptions tmOnly;
    tmOnly.generalFiles = false;
    // Runs into the folder that the general-files job filled, so the items checked below must be
    // removed, not merely left uncopied.
    ASSERT_EQ(run(tmOnly), WalkerStatusSuccessful);
    t = snapshot(dstPath());
    for (const char *bundle : {kMac, kBook, kStudio})
        EXPECT_EQ(t.count(std::string(bundle) + "/bands/0"), 1u) << bundle;
    for (const char *gone : {"/Documents", "/Readme.txt", "/Images", "/Shared"})
        EXPECT_FALSE(t.count(gone)) << gone << " is not part of a Time Machine-only archive";
}

TEST_F(WalkerEndToEnd, InterruptedBundleStaysMarkedAndIsCompletedNextRun)
{
    const std::string dstToken = dstPath() + kMac + "/token";
    // Kills a job in a process of its own once the bundle's contents are in
    // place: holding the source's Info.plist stops it before the token copy.
    auto interrupt = [&](unsigned markedMode) {
        // The lock lives until the lambda returns, past the kill, so the job cannot get beyond
        // Info.plist, while the run that follows meets no lock.
        auto info = std::make_unique<ForeignLock>(volume() + kMac + "/Info.plist");
        const std::string program = walkerJobProgram();
        const pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), program.c_str(), "--tm", source().c_str(), dstRoot().c_str(),
                  dstPath().c_str(), static_cast<char *>(nullptr));
            // _exit() ends the child without running destructors or exit handlers: it holds copies
            // of the fixture's mount and temporary folder, which belong to the parent.
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        const bool reached = waitFor([&] {
            // The mode alone is not enough, since before a first copy the token is missing from
            // the start. Equal hashes of a band show that contents have arrived as well.
            return modeOf(dstToken) == markedMode &&
                   snapshot(dstPath() + kMac)["/bands/2"].contentHash == snapshot(source() + kMac)["/bands/2"].contentHash;
        });
        kill(pid, SIGKILL);
        int status = 0;
        // Once the child is reaped it can write nothing more, so the mode checked below is final,
        // and no process is left over if the ASSERT returns.
        waitpid(pid, &status, 0);
        ASSERT_TRUE(reached) << "the job never reached the token copy";
        EXPECT_EQ(modeOf(dstToken), markedMode) << "an incomplete bundle keeps its mark";
    };

    // A first copy: the bundle has no token until it is whole. A Time
    // Machine-only run completes it rather than starting it again.
    interrupt(01000000);
    struct stat band {};
    ASSERT_EQ(lstat((dstPath() + kMac + "/bands/2").c_str(), &band), 0);
    JobOptions tmOnly;
    tmOnly.generalFiles = false;
    ASSERT_EQ(run(tmOnly), WalkerStatusSuccessful);
    EXPECT_EQ(modeOf(dstToken), modeOf(source() + kMac + "/token"));
    struct stat after {};
    ASSERT_EQ(lstat((dstPath() + kMac + "/bands/2").c_str(), &after), 0);
    // The same inode and the same change time together rule out both a new file and a write to the
    // old one.
    EXPECT_TRUE(after.st_ino == band.st_ino && after.st_ctim.tv_sec == band.st_ctim.tv_sec &&
                after.st_ctim.tv_nsec == band.st_ctim.tv_nsec)
        << "the interrupted bundle was copied afresh";
    ASSERT_EQ(run(), WalkerStatusSuccessful);
    expectMirror();

    // An update: the token is at 000 until the bundle is whole.
    changeBands(volume(), layout, 1.0, 8);
    interrupt(0);
    ASSERT_EQ(run(), WalkerStatusSuccessful);
    EXPECT_EQ(modeOf(dstToken), modeOf(source() + kMac + "/token"));
    expectMirror();
}

TEST_F(WalkerEndToEnd, FullDestinationFailsWithNoSpaceAndLeavesTheSourceAlone)
{
    // A small disc: the bundles do not fit.
    auto small = Mount::loopImage("ext4", 8, tmp / "small.img", tmp / "small");
    ASSERT_TRUE(small);
    BackupShape big;
    big.topBundles = 3;
    big.bandsPerBundle = 4;
    big.bandSize = 1 << 20;
    big.seenAt = tmp / "bigro";
    buildBackupVolume(tmp / "big", big);
    auto bigRo = Mount::bindReadOnly(tmp / "big", tmp / "bigro");
    ASSERT_TRUE(bigRo);
    const Tree sourceBefore = snapshot(tmp / "bigro");

    Walker w;
    // Calls runJob() directly, as run() would report the expected failure as a failed test.
    const int status = runJob(w, tmp / "bigro", small->mountPoint(), small->mountPoint() + "/Archive");
    EXPECT_EQ(status, WalkerStatusFailed);
    const Error e = w.getError();
    EXPECT_EQ(e.domain, WalkerErrorDomain);
    EXPECT_EQ(e.description, WalkerError::errorFromPosixError(ENOSPC, "", false).description);

    CompareOptions exact;
    exact.inodes = true;
    exact.ctimes = true;
    EXPECT_TRUE(differences(sourceBefore, snapshot(tmp / "bigro"), exact).empty());
    // No file was left half-copied.
    const Tree src = snapshot(tmp / "bigro");
    for (const auto &[rel, item] : snapshot(small->mountPoint() + "/Archive"))
        if (item.type == 'F' && src.count(rel)) {
            EXPECT_EQ(item.size, src.at(rel).size) << rel;
        }
    // Both mount points lie inside tmp, so they are released here while it still exists.
    bigRo.reset();
    small.reset();
}

} // namespace
