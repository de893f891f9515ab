// The job as a whole: start, refusal, cancel, pause and dry runs, and the
// item operations that decide what a failure leaves behind.
#include "BackupFixture.h"
#include "TestSupport.h"
#include "WalkerTestSupport.h"

#include "containers/DiscVolume.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "engine/ArchiveMetadata.h"
#include "engine/WalkerError.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/InternalError.h"
#include "kit/Localized.h"
#include "platform/files/ExtendedAttributes.h"
#include "platform/files/FileStat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <QFileInfo>
#include <QThread>
#include <fts.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// Starts walkers on generated trees and looks at how their jobs begin, stand still and end, and at
// what they leave on disk. Whole jobs go through syncTM() or runJob(), single item operations are
// called through WalkerTestAccess, and the unprivileged tests use job() to run without root's
// rights. Pauses rest on a token shared with the walker: a test takes it before or during the job
// and has to unlock it before waitUntilFinished(). Where a test must act at a given point in the
// work, it uses a directly connected signal or a probe, so the action happens inside the job
// itself.
QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

class WalkerJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        layout = buildBackupVolume(src(), BackupShape());
        // Makes the parent alone; the Archive folder inside is left for the job, so a test can
        // tell from its absence that nothing was started.
        ASSERT_EQ(mkdir(dstRoot().c_str(), 0755), 0);
    }
    std::string src() const { return tmp / "volume"; }
    std::string dstRoot() const { return tmp / "disc"; }
    std::string dstPath() const { return tmp / "disc/Archive"; }

    TempDir tmp;
    BackupLayout layout;
};

TEST_F(WalkerJob, CancelBeforeStartEndsCancelled)
{
    Walker w;
    // Cancelling a walker that has no job is itself an end: the status is final at once, and the
    // later syncTM() returns false without making the destination folder.
    w.cancel();
    EXPECT_EQ(w.status(), WalkerStatusCancelled);
    EXPECT_TRUE(w.isFinished());
    EXPECT_EQ(w.feedbackPrimary(), text("WalkerPrimaryJobCancelled"));
    EXPECT_FALSE(w.syncTM(sourceSide(src()), destinationSide(dstRoot()), dstPath(), true, true, false, {}));
    EXPECT_EQ(w.status(), WalkerStatusCancelled) << "a start after the end changes nothing";
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dstPath())));
}

TEST_F(WalkerJob, SecondStartIsRefusedWithoutTouchingTheFirstJob)
{
    auto token = std::make_shared<PauseToken>();
    // Locked before the start, so the first job is still held when the second start is tried;
    // otherwise it might already have finished, and the test would meet the refusal after the end
    // instead.
    token->lock();
    Walker w;
    w.setShouldPause(token);
    ASSERT_TRUE(w.syncTM(sourceSide(src()), destinationSide(dstRoot()), dstPath(), true, true, false, {}));
    EXPECT_FALSE(w.syncTM(sourceSide(src()), destinationSide(dstRoot()), dstPath(), true, true, false, {}));
    EXPECT_EQ(w.status(), WalkerStatusRunning);
    EXPECT_FALSE(w.getError());
    token->unlock();
    w.waitUntilFinished();
    EXPECT_EQ(w.status(), WalkerStatusSuccessful);
    EXPECT_FALSE(w.syncTM(sourceSide(src()), destinationSide(dstRoot()), dstPath(), true, true, false, {}));
    EXPECT_EQ(w.status(), WalkerStatusSuccessful);
    EXPECT_FALSE(w.getError());
}

TEST_F(WalkerJob, StartChecks)
{
    {
        Walker w;
        // With both parts switched off there is nothing to run: the start returns false and yet
        // the walker ends as successful. A false result means that no job was started, not that
        // something failed.
        EXPECT_FALSE(w.syncTM(sourceSide(src()), destinationSide(dstRoot()), dstPath(), false, false, false, {}));
        EXPECT_EQ(w.status(), WalkerStatusSuccessful);
        EXPECT_EQ(w.feedbackPrimary(), text("WalkerPrimaryNoWork"));
    }
    {
        Walker w;
        EXPECT_FALSE(w.syncTM(sourceSide(tmp / "missing"), destinationSide(dstRoot()), dstPath(), true, true, false,
                              {}));
        EXPECT_EQ(w.status(), WalkerStatusFailed);
        // True is passed for the source path here and false for the destination path in the next
        // block, so each block expects the message for its own side.
        EXPECT_EQ(w.getError().description, WalkerError::errorFromMacError(fnfErr, "", true).description);
    }
    {
        // Two missing levels are not made.
        Walker w;
        // Both a and b are missing below disc, so b has no parent to be made in. The last block
        // asks for disc/Archive, whose parent exists, and succeeds.
        EXPECT_FALSE(w.syncTM(sourceSide(src()), destinationSide(dstRoot()), dstRoot() + "/a/b", true, true,
                              false, {}));
        EXPECT_EQ(w.status(), WalkerStatusFailed);
        EXPECT_EQ(w.getError().description, WalkerError::errorFromMacError(fnfErr, "", false).description);
    }
    {
        Walker w;
        EXPECT_EQ(runJob(w, src(), dstRoot(), dstPath()), WalkerStatusSuccessful) << "one missing level is made";
        EXPECT_TRUE(QFileInfo(QString::fromStdString(dstPath())).isDir());
        EXPECT_EQ(w.feedbackPrimary(), text("WalkerPrimaryJobSuccessful"));
        EXPECT_FALSE(w.walkingBundle());
    }
}

TEST_F(WalkerJob, PauseTokenHoldsTheJobAndCancelEndsIt)
{
    for (const bool cancelWhilePaused : {false, true}) {
        SCOPED_TRACE(cancelWhilePaused ? "cancel" : "resume");
        TempDir out;
        auto token = std::make_shared<PauseToken>();
        token->lock();
        Walker w;
        w.setShouldPause(token);
        ASSERT_TRUE(w.syncTM(sourceSide(src()), destinationSide(out.path()), out.path(), true, true, false, {}));
        // Waits up to about 2 seconds for the walk to reach its first items; the count is then
        // read twice, 50 ms apart, and must not move while the token is held.
        for (int i = 0; i < 2000 && w.itemsScanned() == 0; ++i)
            QThread::msleep(1);
        const quint64 scanned = w.itemsScanned();
        QThread::msleep(50);
        EXPECT_EQ(w.itemsScanned(), scanned) << "the job stands at its pause point";
        EXPECT_FALSE(w.isFinished());
        // The cancel has to come before the unlock: the other way round the job could run to its
        // end in between and finish as successful.
        if (cancelWhilePaused)
            w.cancel();
        token->unlock();
        w.waitUntilFinished();
        EXPECT_EQ(w.status(), cancelWhilePaused ? WalkerStatusCancelled : WalkerStatusSuccessful);
        EXPECT_EQ(w.feedbackPrimary(),
                  text(cancelWhilePaused ? "WalkerPrimaryJobCancelled" : "WalkerPrimaryJobSuccessful"));
    }
}

// While the token is held, neither the walk nor the copy threads beside it
// copy or delete anything, whatever work they hold queued.
TEST(WalkerPause, TokenHoldsTheCopyThreadsAndTheirDeletions)
{
    constexpr int kFiles = 4000;
    constexpr quint64 kSize = 1000;
    for (const bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "deleting" : "copying");
        TempDir tmp;
        ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp / "dst").c_str(), 0755), 0);
        // One folder: the walk hands its files over without waiting for them.
        const std::string filled = deleting ? tmp / "dst" : tmp / "src";
        // When deleting, the files lie in the destination and the source's folder d is empty, so
        // the job's work is to remove them; when copying, they lie in the source. Either way one
        // folder holds 4000 files of 1000 bytes.
        ASSERT_EQ(mkdir((filled + "/d").c_str(), 0755), 0);
        if (deleting) { // the folder stays, its files are gone from the source
            ASSERT_EQ(mkdir((tmp / "src/d").c_str(), 0755), 0);
        }
        for (int i = 0; i < kFiles; ++i)
            writeFile(filled + "/d/f" + std::to_string(i), std::string(kSize, 'x'));
        auto token = std::make_shared<PauseToken>();
        Pauser pauser(token);
        Walker w;
        w.setShouldPause(token);
        std::atomic<bool> paused{false};
        std::atomic<quint64> atPause{0};
        auto done = [&] { return deleting ? w.bytesScavenged() : w.bytesCopied(); };
        auto pauseOnce = [&](quint64 total) {
            // Acts once 200 files' worth is done (200 × 1000 = 200000 bytes), which leaves about
            // 3800 files still due. Several threads may get here at once; exchange() lets just one
            // of them take the lock.
            if (total >= 200 * kSize && !paused.exchange(true)) {
                pauser.lock(); // this thread goes on to its next pause point
                atPause = done();
            }
        };
        // A direct connection runs the handler on the thread that emits, in the middle of the
        // work. The walker object belongs to the test thread, which sleeps without an event loop,
        // so a queued call would not be delivered in time.
        if (deleting)
            QObject::connect(&w, &Walker::bytesScavengedChanged, &w, pauseOnce, Qt::DirectConnection);
        else
            QObject::connect(&w, &Walker::bytesCopiedChanged, &w, pauseOnce, Qt::DirectConnection);
        ASSERT_TRUE(w.syncTM(sourceSide(tmp / "src"), destinationSide(tmp / "dst"), tmp / "dst", true, true, false,
                             {}));
        for (int i = 0; i < 10000 && !paused; ++i)
            QThread::msleep(1);
        ASSERT_TRUE(paused) << "the job never got that far";
        // Lets files under way come to their end and gives a thread that ignored the token time to
        // show itself: of the 3800 or so files left, 8 at the most may be done by now.
        QThread::msleep(400);
        const quint64 during = done() - atPause;
        // Each thread may finish the one file it was at.
        EXPECT_LE(during, 8 * kSize) << "bytes " << (deleting ? "deleted" : "copied") << " during the pause";
        EXPECT_FALSE(w.isFinished());
        pauser.unlock();
        w.waitUntilFinished();
        EXPECT_EQ(w.status(), WalkerStatusSuccessful) << w.getError().fullDescription().toStdString();
    }
}

// A large file's copy stops between two chunks while the token is held, and
// a cancel during the pause stops it there.
TEST(WalkerPause, TokenHoldsALargeCopyBetweenChunks)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
    writeRandomFile(tmp / "src/big", 400ull << 20, 3);
    auto token = std::make_shared<PauseToken>();
    Pauser pauser(token);
    Walker w;
    w.setShouldPause(token);
    std::atomic<bool> paused{false};
    QObject::connect(&w, &Walker::bytesCopiedChanged, &w, [&](quint64) {
        if (!paused.exchange(true))
            pauser.lock(); // at the first report, 20 MiB in
    }, Qt::DirectConnection);
    ASSERT_TRUE(w.syncTM(sourceSide(tmp / "src"), destinationSide(tmp.path()), tmp / "dst", true, true, false, {}));
    for (int i = 0; i < 20000 && !paused; ++i)
        QThread::msleep(1);
    ASSERT_TRUE(paused);
    // Counts allocated blocks, which stat gives in units of 512 bytes whatever the file system's
    // block size, because st_size can be set ahead of the data. A missing file counts as 0.
    auto sizeOf = [&] {
        struct stat st {};
        return lstat((tmp / "dst/big").c_str(), &st) == 0 ? quint64(st.st_blocks) * 512 : 0;
    };
    // The chunk under way ends; then nothing more is written.
    quint64 atPause = sizeOf();
    // Waits until two readings 100 ms apart agree, for about 10 seconds at most, because the chunk
    // being written when the token was taken still has to land.
    for (int i = 0; i < 100; ++i) {
        QThread::msleep(100);
        const quint64 now = sizeOf();
        if (now == atPause)
            break;
        atPause = now;
    }
    QThread::msleep(400);
    EXPECT_EQ(sizeOf(), atPause) << "the copy went on during the pause";
    EXPECT_LT(atPause, 100ull << 20);
    w.cancel();
    pauser.unlock();
    w.waitUntilFinished();
    EXPECT_EQ(w.status(), WalkerStatusCancelled);
    EXPECT_LT(w.bytesCopied(), 100ull << 20) << "the cancel stopped the copy at the next chunk";
}

// An exception anywhere in the job ends it with the engine's error; copies
// still queued are dropped with the walk that made them.
TEST(WalkerExceptions, EndTheJobWithTheEnginesErrorAndDropTheQueuedCopies)
{
    for (const char *thrownOn : {"copy", "walk"}) {
        SCOPED_TRACE(thrownOn);
        TempDir tmp;
        ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
        for (int i = 0; i < 3000; ++i)
            writeFile(tmp / "src" + "/f" + std::to_string(i), "data");
        Walker w;
        std::mutex lock;
        std::condition_variable told;
        bool thrown = false, stopped = false, gaveUp = false;
        int calls = 0, copiesAfterThrow = 0;
        WalkerTestAccess::setProbe(w, [&](const char *step) {
            std::unique_lock<std::mutex> l(lock);
            if (std::strcmp(step, "stop") == 0) {
                // A stop step counts once the exception has been thrown; one seen earlier has
                // nothing to do with it.
                stopped = stopped || thrown;
                told.notify_all();
                return;
            }
            // The call that throws is not counted, since thrown is still false when it passes
            // here. wait_for() gives up the mutex while it waits, so other threads can still enter
            // the probe and report the stop. Once a wait of 20 seconds has run out, gaveUp lets
            // later calls through at once instead of holding them as long.
            if (std::strcmp(step, "copy") == 0 && thrown) {
                ++copiesAfterThrow;
                // However long the throwing thread takes to unwind, the
                // others get no further than this file until it has told them.
                if (!told.wait_for(l, std::chrono::seconds(20), [&] { return stopped || gaveUp; }))
                    gaveUp = true;
            }
            // The count reaches 500 once, so a single exception is thrown; on the copy step that
            // leaves 2500 files not yet begun. Unwinding releases the mutex held by l, so the
            // other threads are not shut out of the probe.
            if (std::strcmp(step, thrownOn) == 0 && ++calls == 500) {
                thrown = true;
                throw std::runtime_error("injected");
            }
        });
        EXPECT_EQ(runJob(w, tmp / "src", tmp.path(), tmp / "dst"), WalkerStatusFailed);
        const Error e = w.getError();
        EXPECT_EQ(e.domain, WalkerErrorDomain);
        EXPECT_EQ(e.code, WalkerErrorCodeException);
        EXPECT_FALSE(gaveUp) << "the copies were never told to stop";
        // Each thread may be at a file while the failure spreads; the work
        // queued behind them (hundreds of files) never runs.
        EXPECT_LE(copiesAfterThrow, 10);
    }
}

TEST_F(WalkerJob, DryRunChangesNothing)
{
    {
        Walker w;
        ASSERT_EQ(runJob(w, src(), dstRoot(), dstPath()), WalkerStatusSuccessful);
    }
    changeBands(src(), layout, 1.0, 4);
    writeFile(src() + "/Documents/added.txt", "x");
    ASSERT_EQ(unlink((src() + "/Documents/old.txt").c_str()), 0);
    ASSERT_EQ(rename((src() + "/Mac_0017f2c3a4b5.sparsebundle").c_str(),
                     (src() + "/Mac_0017f2c3a4b6.sparsebundle").c_str()),
              0);
    // Taken of the whole disc folder, not of Archive, so that a folder made for the second dry
    // run's new destination, Other, would show up too.
    const Tree before = snapshot(dstRoot());

    AppPreferences::setBool(true, QStringLiteral("DryRun"));
    Walker w;
    const int status = runJob(w, src(), dstRoot(), dstPath());
    Walker fresh;
    const int freshStatus = runJob(fresh, src(), dstRoot(), dstRoot() + "/Other");
    // Set back before the first check, with the two statuses kept in variables until then, so a
    // failing check cannot leave the setting on for later tests.
    AppPreferences::setBool(false, QStringLiteral("DryRun"));

    EXPECT_EQ(status, WalkerStatusSuccessful);
    EXPECT_EQ(freshStatus, WalkerStatusSuccessful);
    CompareOptions exact;
    exact.inodes = true;
    exact.ctimes = true;
    const auto diffs = differences(before, snapshot(dstRoot()), exact);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
}

TEST_F(WalkerJob, ExtraTrackingLogsEachWalk)
{
    AppPreferences::setBool(true, QStringLiteral("ExtraTracking"));
    Walker w;
    const int status = runJob(w, src(), dstRoot(), dstPath());
    AppPreferences::setBool(false, QStringLiteral("ExtraTracking"));
    EXPECT_EQ(status, WalkerStatusSuccessful);
    QFile log(DebugLog::getLogFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << DebugLog::getLogFile().toStdString();
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("post walk, destRoot " + QByteArray::fromStdString(dstPath())));
    EXPECT_TRUE(text.contains("Actions: "));
    EXPECT_TRUE(text.contains("oneHourCount = "));
}

// Copies that fail or are stopped leave no file with the source's times.
TEST_F(WalkerJob, StoppedCopyLeavesNoPartialFileAndProgressComesInSteps)
{
    const std::string big = tmp / "big";
    writeRandomFile(big, 50ull << 20, 1);
    StatRecord s;
    ASSERT_EQ(files::statItem(big, s), 0);

    Walker w;
    std::vector<quint64> steps;
    quint64 last = 0;
    QObject::connect(&w, &Walker::bytesCopiedChanged, &w, [&](quint64 total) {
        steps.push_back(total - last);
        last = total;
    }, Qt::DirectConnection);
    Error err;
    ASSERT_TRUE(WalkerTestAccess::doCopyFile(w, big, tmp / "copy", 15, FTS_F, &s, nullptr, &err));
    ASSERT_FALSE(steps.empty());
    // With at least 20 MiB to a step, a file of 50 MiB comes out as 20, 20 and a rest of 10, so
    // three steps at the most.
    EXPECT_LE(steps.size(), 3u) << "two steps during the copy at most, the rest at its end";
    for (size_t i = 0; i + 1 < steps.size(); ++i)
        EXPECT_GE(steps[i], 20u << 20);
    EXPECT_EQ(w.bytesCopied(), 50ull << 20);

    Walker c;
    // The handler runs inside the copy, at its first report, so the cancel finds the file partly
    // written.
    QObject::connect(&c, &Walker::bytesCopiedChanged, &c, [&c](quint64) { c.cancel(); }, Qt::DirectConnection);
    EXPECT_FALSE(WalkerTestAccess::doCopyFile(c, big, tmp / "stopped", 15, FTS_F, &s, nullptr, &err));
    EXPECT_TRUE(err) << "a stopped copy still says why";
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(tmp / "stopped"))) << "no truncated copy is left";
}

TEST_F(WalkerJob, MakingADirectoryWritableAddsOwnerRightsOnly)
{
    Walker w;
    Error err;
    // Without a stat record the folder does not exist yet and is made at 0700: owner rights and
    // nothing more.
    ASSERT_TRUE(WalkerTestAccess::makeWritableDirectory(w, tmp / "new", nullptr, &err));
    struct stat st {};
    ASSERT_EQ(lstat((tmp / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    if (!isRoot())
        GTEST_SKIP() << "the rest needs root (immutable flag)";
    const std::string dir = tmp / "locked";
    ASSERT_EQ(mkdir(dir.c_str(), 0555), 0);
    // mkdir() takes the umask off the mode it is given and chmod() does not, so this makes 0555
    // certain. It must come before the immutable flag, which bars mode changes.
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    ASSERT_EQ(files::setItemFlags(dir, files::UF_IMMUTABLE), 0);
    StatRecord rec;
    ASSERT_EQ(files::statItem(dir, rec), 0);
    ASSERT_TRUE(WalkerTestAccess::makeWritableDirectory(w, dir, &rec, &err)) << err.fullDescription().toStdString();
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    // 0555 with 0700 added is 0755: group and others keep read and search and gain no write.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "owner rights added, never 0777";
    uint32_t flags = 1;
    ASSERT_EQ(files::itemFlags(dir, flags), 0);
    EXPECT_EQ(flags & files::UF_IMMUTABLE, 0u);
}

TEST_F(WalkerJob, IdentityRecordSurvivesTheCopyOfTheFolderAttributes)
{
    const std::string from = tmp / "from", to = tmp / "to";
    ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
    writeFile(from + "/a.txt", "a");
    ASSERT_TRUE(ArchiveMetadata::createAt(to, {QStringLiteral("tc:Backups"), QStringLiteral("Backups"), {}},
                                          {QStringLiteral("0000"), QStringLiteral("Dest"), {}}, true));
    // The source folder's own attributes must be carried over all the same.
    ASSERT_EQ(files::setXattr(from, "user.colour", "red"), 0);
    Walker w;
    // Names the destination as the folder whose identity record must outlast the sync. It is set
    // before syncTree(), which carries the source folder's attributes over to it.
    WalkerTestAccess::setRecordHolder(w, to);
    Error err;
    ASSERT_TRUE(WalkerTestAccess::syncTree(w, from, to, true, nullptr, nullptr, &err))
        << err.fullDescription().toStdString();
    EXPECT_TRUE(ArchiveMetadata::isArchive(to, nullptr));
    std::string colour;
    EXPECT_EQ(files::getXattr(to, "user.colour", colour), 0);
    EXPECT_EQ(colour, "red");
}

class WalkerUnprivileged : public UnprivilegedJob {};

TEST_F(WalkerUnprivileged, SourceItemThatCannotBeExaminedDeletesNothing)
{
    ASSERT_EQ(mkdir((tmp / "src/locked").c_str(), 0755), 0);
    writeFile(tmp / "src/locked/file", "kept");
    // The first job puts the item in the destination; without it the last check would prove
    // nothing. Afterwards the source folder still exists but cannot be looked into, which must
    // count as an error and not as a removed item.
    ASSERT_EQ(job({"--gen"}), WalkerStatusSuccessful);
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(tmp / "dst/locked/file")));

    ASSERT_EQ(chmod((tmp / "src/locked").c_str(), 0700), 0); // nobody may not look inside
    std::string out;
    EXPECT_EQ(job({"--gen"}, &out), WalkerStatusFailed) << out;
    EXPECT_NE(out.find(WalkerError::errorFromPosixError(EACCES, "", true).description.toStdString()),
              std::string::npos)
        << out;
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(tmp / "dst/locked/file")))
        << "an item whose source could not be examined was deleted";
}

TEST_F(WalkerUnprivileged, UnreadableSourceItemIsAnErrorUnlessHiddenAndTolerated)
{
    // Being tolerated takes both conditions: a name that starts with a dot and the --hidden-ok
    // flag. locked with the flag fails for want of the dot, .locked without it fails for want of
    // the flag, and files follow the same rule.
    struct Case {
        const char *name;
        bool folder;
        bool hiddenOK;
        int status;
    } cases[] = {
        {"locked", true, false, WalkerStatusFailed},
        {"locked", true, true, WalkerStatusFailed},
        {".locked", true, false, WalkerStatusFailed},
        {".locked", true, true, WalkerStatusSuccessful},
        {"secret", false, true, WalkerStatusFailed},
        {".secret", false, false, WalkerStatusFailed},
        {".secret", false, true, WalkerStatusSuccessful},
    };
    writeFile(tmp / "src/visible.txt", "v");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.hiddenOK ? " tolerated" : ""));
        const std::string item = tmp / "src" + "/" + c.name;
        if (c.folder) {
            ASSERT_EQ(mkdir(item.c_str(), 0700), 0);
            writeFile(item + "/inside", "unreadable for nobody");
        } else {
            writeFile(item, "unreadable for nobody");
            ASSERT_EQ(chmod(item.c_str(), 0600), 0);
        }
        std::vector<std::string> flags{"--gen"};
        if (c.hiddenOK)
            flags.push_back("--hidden-ok");
        std::string out;
        EXPECT_EQ(job(flags, &out), c.status) << out;
        EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(tmp / "dst/visible.txt")) ||
                    c.status == WalkerStatusFailed);
        // Removed from source and destination because names recur: a second mkdir() of locked
        // would fail, and an unreadable item left behind would decide the next case's result.
        ASSERT_EQ(system(("rm -rf '" + item + "' '" + tmp / "dst" + "/" + c.name + "'").c_str()), 0);
    }
}

TEST_F(WalkerUnprivileged, UnlistableSourceRootFailsBeforeAnyBundleIsDeleted)
{
    writeBundleSkeleton(tmp / "dst/Mac_0017f2c3a4b5.sparsebundle", true, 4096);
    // The bundle is given to user 65534, nobody on Linux, so that the job would be able to delete
    // it. Otherwise its survival could come from missing rights and not from the job stopping at
    // the listing.
    ASSERT_EQ(system(("chown -R 65534:65534 '" + tmp / "dst" + "'").c_str()), 0);
    ASSERT_EQ(chmod((tmp / "src").c_str(), 0700), 0);
    std::string out;
    EXPECT_EQ(job({"--tm"}, &out), WalkerStatusFailed) << out;
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(tmp / "dst/Mac_0017f2c3a4b5.sparsebundle/token")))
        << "a bundle was deleted on an incomplete listing";
}

} // namespace

namespace {

TEST(WalkerContainers, SidesComeFromTheContainersAndGoIntoTheRecord)
{
    PLENAR_REQUIRE_ROOT();
    TempDir tmp;
    buildBackupVolume(tmp / "volume", BackupShape());
    auto ro = Mount::bindReadOnly(tmp / "volume", tmp / "backups");
    auto disc = Mount::tmpfs(64, tmp / "disc");
    ASSERT_TRUE(ro && disc);
    auto server = TimeMachineServer::newWithName(QStringLiteral("tc"), QStringLiteral("127.0.0.1"));
    auto backups = TimeMachineVolume::newWithParent(server, QStringLiteral("Backups"));
    auto mounted = DiscVolume::newWithPath(QString::fromStdString(ro->mountPoint()));
    auto dest = DiscVolume::newWithPath(QString::fromStdString(disc->mountPoint()));
    ASSERT_TRUE(mounted && dest);
    // These three calls tie the named backup volume to the read-only mount the job is to read
    // from, so they come before it is handed to syncTM().
    backups->setMountKind(MountKindInternal);
    backups->setMountPath(mounted->rootPath());
    backups->setAfpMountedVolume(mounted);
    const QString archive = QString::fromStdString(disc->mountPoint() + "/Archive");

    {
        Walker w;
        // A disc is refused as the source, and in the next block a backup volume as the
        // destination, each with an error code of its own.
        EXPECT_FALSE(w.syncTM(dest, dest, archive, true, true, false, std::nullopt));
        EXPECT_EQ(w.status(), WalkerStatusFailed);
        EXPECT_EQ(w.getError().domain, InternalError::Domain);
        EXPECT_EQ(w.getError().code, InternalError::CodeBadSource);
    }
    {
        Walker w;
        EXPECT_FALSE(w.syncTM(backups, backups, archive, true, true, false, std::nullopt));
        EXPECT_EQ(w.getError().code, InternalError::CodeBadDestination);
    }
    Walker w;
    ASSERT_TRUE(w.syncTM(backups, dest, archive, true, true, false, std::nullopt))
        << w.getError().fullDescription().toStdString();
    w.waitUntilFinished();
    EXPECT_EQ(w.status(), WalkerStatusSuccessful) << w.getError().fullDescription().toStdString();
    ArchiveMetadataRecord record;
    ASSERT_TRUE(ArchiveMetadata::isArchive(disc->mountPoint() + "/Archive", &record));
    EXPECT_EQ(record.value("Src").toString(), backups->UUID());
    EXPECT_EQ(record.value("SrcDisp").toString(), QStringLiteral("Backups"));
    EXPECT_EQ(record.value("SrcServerDisp").toString(), QStringLiteral("tc"));
    EXPECT_EQ(record.value("Dst").toString(), dest->UUID());
    EXPECT_TRUE(record.value("CreationSync").toBool());
    EXPECT_TRUE(QFileInfo::exists(archive + QStringLiteral("/Mac_0017f2c3a4b5.sparsebundle/token")));
    disc.reset();
    ro.reset();
}

} // namespace
