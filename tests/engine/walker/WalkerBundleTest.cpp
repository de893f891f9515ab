// The bundle protocol: busy bundles are waited for, time out, and the lock
// on a bundle's Info.plist gives way to a cancel.
#include "BackupFixture.h"
#include "TestSupport.h"
#include "WalkerTestSupport.h"

#include "engine/ArchiveMetadata.h"
#include "engine/WalkerError.h"
#include "kit/Localized.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <functional>
#include <QThread>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace plenar;
using namespace plenar::test;

namespace {

constexpr const char *kMac = "/Mac_0017f2c3a4b5.sparsebundle";
constexpr const char *kBook = "/Book_00aa11bb22cc.sparsebundle";

// Expected feedback is looked up by key, so the comparisons hold in whatever language the walker's
// texts come out.
QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

// Gives each test its own temporary folder with a source volume of bundles and no general files.
// start() only sets the job going. A test then watches it through waitFor(), interferes by
// releasing a lock or cancelling, and calls waitUntilFinished() before it reads the final status.
class WalkerBundles : public ::testing::Test {
protected:
    void SetUp() override
    {
        BackupShape shape;
        shape.generalFiles = false;
        buildBackupVolume(src(), shape);
    }
    std::string src() const { return tmp / "volume"; }
    std::string dst() const { return tmp / "disc"; }
    bool start(Walker &w)
    {
        // The destination side is the temporary folder, while dst() is a path below it. A first
        // job can therefore run before dst() exists.
        return w.syncTM(sourceSide(src()), destinationSide(tmp.path()), dst(), true, false, false, {});
    }
    static bool waitFor(const std::function<bool()> &condition)
    {
        // Polls for at most 4000 x 5 ms, about 20 seconds, so a condition that is never met fails
        // the test instead of hanging it.
        for (int i = 0; i < 4000 && !condition(); ++i)
            QThread::msleep(5);
        // Asked once more because the condition may have become true during the last sleep.
        return condition();
    }
    TempDir tmp;
};

TEST_F(WalkerBundles, BusyBundleIsWaitedForAndDoneWhenFreed)
{
    // The order counts: the first round's job makes the destination copy, and the second round
    // needs that copy to have a token to lock.
    for (const bool busyDestination : {false, true}) {
        SCOPED_TRACE(busyDestination ? "destination busy" : "source busy");
        if (busyDestination) {
            // A bundle that is already there and has changed since.
            writeRandomFile(src() + kMac + "/bands/0", 16 * 1024, 77);
        }
        // Held before the job starts, so the walker cannot get to the bundle first.
        ForeignLock busy((busyDestination ? dst() : src()) + kMac + "/token");
        Walker w;
        w.setBundleWaitInterval(std::chrono::milliseconds(10));
        ASSERT_TRUE(start(w));
        ASSERT_TRUE(waitFor([&] { return w.feedbackPrimary() == text("WalkerPrimaryBundleWaiting"); }));
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dst() + kBook + "/token")))
            << "the free bundle is done first";
        // Must be read while the lock is still held. In the first round the destination has no
        // such band, so operator[] yields a default entry, which also differs from the source's
        // hash. In the second round the old band stands against the rewritten one.
        EXPECT_NE(snapshot(src() + kMac)["/bands/0"].contentHash, snapshot(dst() + kMac)["/bands/0"].contentHash);
        busy.release();
        w.waitUntilFinished();
        EXPECT_EQ(w.status(), WalkerStatusSuccessful) << w.getError().fullDescription().toStdString();
        EXPECT_TRUE(differences(snapshot(src() + kMac), snapshot(dst() + kMac)).empty());
    }
}

TEST_F(WalkerBundles, BundleThatStaysBusyTimesOut)
{
    // Never released during the job, so each new try finds the bundle busy until the walker gives
    // up.
    ForeignLock busy(src() + kMac + "/token");
    Walker w;
    w.setBundleWaitInterval(std::chrono::milliseconds(1));
    ASSERT_TRUE(start(w));
    w.waitUntilFinished();
    EXPECT_EQ(w.status(), WalkerStatusFailed);
    const Error e = w.getError();
    EXPECT_EQ(e.domain, WalkerErrorDomain);
    EXPECT_EQ(e.code, WalkerErrorCodeKnown);
    // The message names the bundle by the part before the underscore:
    // Mac_0017f2c3a4b5.sparsebundle is reported as Mac.
    EXPECT_EQ(e.description, WalkerError::errorFromTimeoutList({QStringLiteral("Mac")}).description);
    EXPECT_EQ(w.feedbackPrimary(), text("WalkerPrimaryJobFailed"));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dst() + kMac))) << "a busy bundle is not touched";
}

TEST_F(WalkerBundles, CancelEndsTheWaitForBusyBundlesAtOnce)
{
    ForeignLock busy(src() + kMac + "/token");
    Walker w; // the real 5-second period
    ASSERT_TRUE(start(w));
    ASSERT_TRUE(waitFor([&] { return w.feedbackPrimary() == text("WalkerPrimaryBundleWaiting"); }));
    // Started before cancel() so that the whole reaction is measured. The limit of 2000 ms lies
    // well below the 5-second period, so a walker that slept its period out would exceed it.
    QElapsedTimer t;
    t.start();
    w.cancel();
    w.waitUntilFinished();
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_EQ(w.status(), WalkerStatusCancelled);
}

TEST_F(WalkerBundles, LockedInfoPlistGivesWayToCancel)
{
    {
        // This job leaves finished copies behind. A destination token with mode 0 can then only be
        // the mark the second job sets on a bundle it is working on.
        Walker first;
        ASSERT_TRUE(start(first));
        first.waitUntilFinished();
        ASSERT_EQ(first.status(), WalkerStatusSuccessful);
    }
    ForeignLock info(src() + kBook + "/Info.plist");
    Walker w;
    ASSERT_TRUE(start(w));
    const std::string token = dst() + kBook + "/token";
    // The walker takes all rights from the destination token before it asks for the Info.plist
    // lock, so mode 0 on the token shows that it is just short of the wait. A token that cannot be
    // read counts as not yet there.
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return w.walkingBundle() && lstat(token.c_str(), &st) == 0 && (st.st_mode & 0777) == 0;
    }));
    QThread::msleep(50); // into the wait for the lock
    w.cancel();
    w.waitUntilFinished();
    EXPECT_EQ(w.status(), WalkerStatusCancelled);
    struct stat st {};
    ASSERT_EQ(lstat(token.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0u) << "the unfinished bundle stays marked";
    EXPECT_EQ(w.currentBundle(), QStringLiteral("Book"));
}

// Bundles on the source are locked through their own files only.
TEST_F(WalkerBundles, BundleWhoseTokenOrInfoPlistIsALinkIsRefusedBeforeAnyDeletion)
{
    const std::string outside = tmp / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    for (const char *file : {"token", "Info.plist"}) {
        SCOPED_TRACE(file);
        // Each round starts without a destination, so the first job makes complete copies and
        // nothing from the round before can affect the result.
        ASSERT_EQ(system(("rm -rf '" + dst() + "'").c_str()), 0);
        {
            Walker first;
            ASSERT_TRUE(start(first));
            first.waitUntilFinished();
            ASSERT_EQ(first.status(), WalkerStatusSuccessful);
        }
        // A backup only the destination has: the plan would delete it.
        writeBundleSkeleton(dst() + "/Old_aaaaaaaaaaaa.sparsebundle", true, 4096);
        const std::string bundleFile = src() + kMac + "/" + file;
        const std::string target = outside + "/" + file;
        // The real file moves outside and a link takes its place. The file must go first, since
        // symlink() fails on a name that exists.
        ASSERT_EQ(rename(bundleFile.c_str(), target.c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), bundleFile.c_str()), 0);
        ForeignLock held(target); // a lock taken through the link would wait for ever

        Walker w;
        w.setBundleWaitInterval(std::chrono::milliseconds(10));
        ASSERT_TRUE(start(w));
        // Waits at most 1000 x 10 ms, 10 seconds. A job stuck on the outside lock is then
        // cancelled, or waitUntilFinished() below would never return.
        for (int i = 0; i < 1000 && !w.isFinished(); ++i)
            QThread::msleep(10);
        if (!w.isFinished()) {
            ADD_FAILURE() << "the job waited for a lock outside the source";
            w.cancel();
        }
        w.waitUntilFinished();
        EXPECT_EQ(w.status(), WalkerStatusFailed);
        const Error e = w.getError();
        // The path may sit on the underlying error rather than on the outer one, so the inner one
        // is preferred when there is one.
        const QString path = e.underlying ? e.underlying->path : e.path;
        EXPECT_TRUE(path.contains(QString::fromLatin1(kMac))) << e.fullDescription().toStdString();
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dst() + "/Old_aaaaaaaaaaaa.sparsebundle/token")))
            << "a backup was deleted";
        held.release();
        // Puts the real file back in the bundle, because the next round needs an intact source for
        // its first job.
        ASSERT_EQ(unlink(bundleFile.c_str()), 0);
        ASSERT_EQ(rename(target.c_str(), bundleFile.c_str()), 0);
    }
}

// Where a destination takes no extended attributes, the record is a hidden
// file at its top, which no source item stands for.
TEST(WalkerRecord, HiddenRecordFileOutlivesTheDeletionPass)
{
    PLENAR_REQUIRE_ROOT();
    TempDir tmp;
    // ramfs takes no user attributes.
    struct Ramfs {
        // Detaches the mount even when an assertion leaves the test early. The object is declared
        // after tmp and so goes first, before the temporary folder is removed.
        std::string mp;
        ~Ramfs() { umount2(mp.c_str(), MNT_DETACH); }
        const std::string &mountPoint() const { return mp; }
    };
    ASSERT_EQ(mkdir((tmp / "ram").c_str(), 0755), 0);
    ASSERT_EQ(run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ramfs"), QStringLiteral("none"),
                                            tmp.qpath() + QStringLiteral("/ram")}),
              0);
    // Made only after mount() has succeeded, so the destructor never unmounts something that was
    // not mounted here.
    auto disc = std::make_unique<Ramfs>();
    disc->mp = tmp / "ram";
    ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
    writeFile(tmp / "src/a.txt", "a");
    const std::string record = disc->mountPoint() + "/" + ArchiveMetadata::hiddenFileName();
    {
        Walker w;
        EXPECT_EQ(runJob(w, tmp / "src", disc->mountPoint(), disc->mountPoint(), {true, true, false, {}}),
                  WalkerStatusSuccessful)
            << w.getError().fullDescription().toStdString();
    }
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(record)));
    Walker w;
    // Starts as false, so the test also fails if the copying text never arrives.
    bool presentAfterPass1 = false;
    // The direct connection runs the check in the emitting thread at the moment the copying text
    // is set, between deletion and copying. A queued call would come later and could see a record
    // written again by the end of the job.
    QObject::connect(&w, &Walker::feedbackSecondaryChanged, &w, [&](const QString &t) {
        if (t == text("WalkerSecondaryCopying"))
            presentAfterPass1 = QFileInfo::exists(QString::fromStdString(record));
    }, Qt::DirectConnection);
    EXPECT_EQ(runJob(w, tmp / "src", disc->mountPoint(), disc->mountPoint()), WalkerStatusSuccessful);
    EXPECT_TRUE(presentAfterPass1);
    disc.reset();
}

} // namespace
