// The progress panel running the real copy job on real folders.
#include "app/QMRAppDelegate.h"
#include "app/job/JobProgress.h"
#include "BackupFixture.h"
#include "JobTestSupport.h"
#include "kit/AppPreferences.h"
#include "kit/Localized.h"
#include "kit/ui/WindowDelegate.h"
#include "platform/core/UserDefaults.h"
#include "Sheets.h"
#include "WalkerTestSupport.h"

#include <QCheckBox>
#include <QDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace plenar;
using namespace plenar::test;

namespace {

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

const QString Bundle = QStringLiteral("/Mac_0017f2c3a4b5.sparsebundle");

// A backup volume of plain files in folders, and a Time Machine bundle.
void buildSource(const std::string &root, int files)
{
    // File f goes to folder f % 20, so from f = 20 on the mkdir finds its folder already there and
    // its failure is ignored. File 23, for example, lands in folder3 with 64 + 23 = 87 bytes and
    // seed 24.
    for (int f = 0; f < files; ++f) {
        const std::string dir = root + "/folder" + std::to_string(f % 20);
        ::mkdir(dir.c_str(), 0755);
        writeRandomFile(dir + "/file" + std::to_string(f), 64 + f % 700, f + 1);
    }
    const std::string bundle = root + native(Bundle);
    writeBundleSkeleton(bundle, true, 4096);
    for (int b = 0; b < 3; ++b)
        writeRandomFile(bundle + "/bands/" + std::to_string(b), 4096, 100 + b);
}

// What the copy holds, as the source holds it.
std::vector<std::string> mirrorDifferences(const std::string &source, const std::string &copy)
{
    Tree expected = snapshot(source), actual = snapshot(copy);
    // The entry "" stands for the top folder itself. Its "user.org.plenar" attributes and its
    // modification time are blanked in both trees, so they cannot count as differences. Its other
    // properties, and everything on the entries below it, are still compared.
    for (Tree *tree : {&expected, &actual})
        if (auto it = tree->find(""); it != tree->end()) {
            std::erase_if(it->second.xattrs, [](const auto &kv) { return kv.first.rfind("user.org.plenar", 0) == 0; });
            it->second.mtimeSec = 0;
            it->second.mtimeNsec = 0;
        }
    return differences(expected, actual);
}

// Each test drives a JobProgress wired to a real window, the shared delegate and a real source and
// disc folder. start() launches the job, waitForEnd() runs until the delegate has let go of it,
// and waitForQuit() until the panel has come to rest. Tests that run several jobs delete progress
// and panel after each round and call makeProgress() again, so counters and panel state do not
// carry over.
class JobProgressTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // Closing the window must not end the test program.
        QApplication::setQuitOnLastWindowClosed(false);
        // The delegate is a shared instance that outlives the test, so it is pointed at this
        // test's window here and TearDown() takes the window and the task controller away from it
        // again.
        delegate = QMRAppDelegate::sharedInstance();
        delegate->setWindow(window.get());
        setWindowDelegate(window.get(), delegate);
        // The stored selections are shared by all tests in the process. Without this, an entry
        // left by an earlier test would spoil the counts taken from recentEntries().
        for (const char *key : {"RecentSrc", "RecentDst"})
            UserDefaults::standard().removeObject(QString::fromLatin1(key));
        // With the warning suppressed, start() goes straight to the job. The tests about the
        // warning set this back to false themselves.
        AppPreferences::setBool(true, JobProgress::SuppressTMAlertWarning);
        root = disc / "disc";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        makeProgress();
    }
    // The order matters. A job still executing, as after a failed assertion, is cancelled and
    // waited for before its owner is deleted. The base TearDown() then takes the current panel out
    // of the window before destroying it; otherwise the window would delete the panel as its child
    // and the delete that follows would be a second one.
    void TearDown() override
    {
        if (progress && progress->walker() && progress->walker()->isExecuting()) {
            progress->walker()->cancel();
            progress->walker()->waitUntilFinished();
        }
        delete progress;
        MainWindowFixture::TearDown();
        delete panel;
        delegate->setTaskController(nullptr);
        delegate->setWindow(nullptr);
        QApplication::setQuitOnLastWindowClosed(true);
    }
    // Overwrites both raw pointers, so a caller must have deleted the previous pair first. The
    // connections are set before awakeFromNib(), which by convention runs once they are all in
    // place.
    void makeProgress()
    {
        panel = new ProgressPanel;
        progress = new JobProgress;
        progress->setJobControl(&navigator);
        progress->setPanelView(panelView());
        progress->setProgressPanel(panel);
        progress->awakeFromNib();
    }
    // An empty `into` means the disc root. No selection at all (nullopt) is distinct from a list:
    // only a test that passes a list names the backups to copy.
    void start(bool general = true, bool timeMachine = true, bool partial = false,
               const std::optional<QStringList> &selection = std::nullopt, const std::string &into = {})
    {
        progress->startWalkerWithSrc(src.volume, dst, QString::fromStdString(into.empty() ? root : into), general,
                                     timeMachine, partial, selection);
    }
    // Until the job has ended and its end has been handled.
    bool waitForEnd(int milliseconds = 120000)
    {
        // Two conditions, because the walker's status can change before the main thread has dealt
        // with the end; the cleared task controller shows that it has. Without a walker the
        // condition stays false, so a job that never started gives false after the timeout.
        return waitUntil(
            [&] {
                return progress->walker() && progress->walker()->status() != WalkerStatusRunning &&
                       !delegate->taskController();
            },
            milliseconds);
    }
    // Until the panel has settled with its Quit button.
    bool waitForQuit()
    {
        // The button alone is not enough: the lower part of the panel must also have shrunk to
        // height 0, or the heights compared afterwards would still be moving.
        return waitUntil([&] { return !panel->quitButton()->isHidden() && panel->progressPanelSubView()->height() == 0; });
    }
    QVariantList recentEntries() const
    {
        // The preference maps a destination's UUID, here "uuid-Disc", to its list of entries. A
        // missing preference or an unknown disc both give an empty list, so callers can check for
        // 0 entries without a special case.
        const std::optional<QVariantMap> recent = AppPreferences::dictionaryOfRecentDictionaryArrayForKey(QStringLiteral("RecentSrc"));
        return recent ? recent->value(dst->UUID()).toList() : QVariantList();
    }

    // Members are initialised in declaration order: both temporary folders must stay above src and
    // dst, whose initialisers use their paths.
    TempDir source, disc;
    std::string root;
    ServerVolume src{source.path()};
    FileContainerPtr dst = discAt(disc / "disc");
    QMRAppDelegate *delegate = nullptr;
    RecordingNavigator navigator;
    ProgressPanel *panel = nullptr;
    JobProgress *progress = nullptr;
};

} // namespace

TEST_F(JobProgressTest, ASuccessfulJobCopiesTheSourceAndLeavesQuit)
{
    buildSource(source.path(), 60);
    // Both heights are taken before start() puts the panel into the window, as the later checks
    // build on them. With a panel of 200 and a window of 400, the end would be a panel of 200 - 76
    // = 124 and a window of 400 + 124 = 524.
    const int heightBefore = window->height();
    const int panelHeight = panel->height();
    start();
    // These checks run without waiting, so start() itself must have stopped the navigator, shown
    // the panel and registered with the delegate before it returns.
    EXPECT_EQ(navigator.stopped, 1) << "the selection stops when the job starts";
    EXPECT_EQ(panelView()->currentPanel(), panel);
    EXPECT_EQ(delegate->taskController(), progress);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(progress->walker()->status(), WalkerStatusSuccessful);
    EXPECT_TRUE(mirrorDifferences(source.path(), root).empty())
        << ::testing::PrintToString(mirrorDifferences(source.path(), root));

    ASSERT_TRUE(waitForQuit());
    EXPECT_TRUE(panel->cancelButton()->isHidden());
    EXPECT_FALSE(progress->caffeine()->isInsomniac()) << "the computer may sleep again";
    EXPECT_FALSE(progress->stopWatch()->isRunning());
    EXPECT_FALSE(visibleMessageBox()) << "success asks for attention, with no sheet";
    EXPECT_EQ(panel->feedbackPrimary()->text(), text("WalkerPrimaryJobSuccessful"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(panel->height(), panelHeight - 76) << "the panel lost its lower part";
    EXPECT_EQ(window->height(), heightBefore + panel->height()) << "and the window with it";

    // The pair is the recent selection, under the source's mount.
    const QVariantList entries = recentEntries();
    ASSERT_EQ(entries.size(), 1);
    // The entry names the mount, whose UUID ServerVolume sets to "Capsule:Backups", and not the
    // volume object that was handed to start().
    EXPECT_EQ(entries.first().toMap().value(QStringLiteral("src")).toString(), src.mount->UUID());
    EXPECT_TRUE(entries.first().toMap().value(QStringLiteral("incgen")).toBool());
    // A close now goes ahead: nothing runs any more.
    EXPECT_TRUE(progress->performCancelOrClose(delegate, true));
}

TEST_F(JobProgressTest, OnlyAnAcceptedFullJobBecomesTheRecentSelection)
{
    buildSource(source.path(), 4);
    // The stored case has to come last. Recent entries are not cleared between rounds, so after it
    // the other two would no longer find 0 entries.
    const struct {
        const char *what;
        bool partial;
        std::string into; // "" the disc root
        bool stored;
    } cases[] = {
        {"partial", true, {}, false},
        {"refused", false, "/nonexistent/disc", false},
        {"with a choice of backups", false, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SeenSheet seen;
        if (!c.into.empty())
            whenSheetShows(&seen, pressing(text("OK")));
        start(true, true, c.partial, QStringList{Bundle}, c.into);
        ASSERT_TRUE(waitForEnd());
        const QVariantList entries = recentEntries();
        EXPECT_EQ(entries.size(), c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_EQ(entries.first().toMap().value(QStringLiteral("seltm")).toStringList(), QStringList{Bundle});
        }
        if (!c.into.empty()) {
            EXPECT_TRUE(seen.shown) << "the refusal is the engine's error alert";
            EXPECT_EQ(progress->walker()->status(), WalkerStatusFailed);
        }
        // The panel settles before it is deleted, so the next round does not begin in the middle
        // of its folding.
        ASSERT_TRUE(waitForQuit());
        delete progress;
        delete panel;
        makeProgress();
    }
}

TEST_F(JobProgressTest, TheTimeMachineWarningComesUntilItIsSuppressed)
{
    AppPreferences::setBool(false, JobProgress::SuppressTMAlertWarning);
    const struct {
        bool tick;
        bool shown;
        bool suppressedAfter;
    } runs[] = {{false, true, false}, {true, true, true}, {false, false, true}};
    for (const auto &run : runs) {
        SeenSheet seen;
        whenSheetShows(&seen, [tick = run.tick](QMessageBox *box) {
            if (tick && box->checkBox())
                box->checkBox()->setChecked(true);
            box->accept();
        }, run.shown ? 20000 : 1500);
        start(false, false); // nothing to copy: the job ends at once
        ASSERT_TRUE(waitForEnd());
        EXPECT_EQ(seen.shown, run.shown);
        if (run.shown) {
            EXPECT_EQ(seen.text, text("JobProgressTMAlertWarning"));
            EXPECT_EQ(seen.informative, text("JobProgressTMAlertInform"));
            EXPECT_EQ(seen.parent, window.get());
        }
        EXPECT_EQ(AppPreferences::boolForKey(JobProgress::SuppressTMAlertWarning), run.suppressedAfter);
        // The watch for an unexpected sheet was armed for 1500 ms and holds a pointer to this
        // round's `seen`. Waiting 1600 ms lets it run out before that variable goes out of scope.
        if (!run.shown)
            waitUntil([] { return false; }, 1600); // the watch for a sheet has ended
        delete progress;
        delete panel;
        makeProgress();
    }
}

// The cancel question holds the job at its next item; declining lets it go
// on to its end, confirming ends it as cancelled.
TEST_F(JobProgressTest, TheCancelQuestionPausesTheJob)
{
    // Enough files that the job is still under way when the question comes up; a handful could be
    // copied before the click.
    buildSource(source.path(), 3000);
    for (const bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "confirmed" : "declined");
        // Each round starts with an empty disc folder, so the files copied in the declined round
        // are not already there for the confirmed one.
        QDir(QString::fromStdString(root)).removeRecursively();
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        start();
        Walker *walker = progress->walker();
        SeenSheet seen;
        // Two samples of the item count, 400 ms apart, decide `held`: 812 and then 812 means
        // paused, 812 and then 815 does not. The executing flag is needed as well, since a job
        // that had already ended would also show a standing count.
        bool held = false, executingMeanwhile = false;
        whenSheetShows(&seen, [&](QMessageBox *box) {
            waitUntil([] { return false; }, 150); // whatever was under way settles
            const quint64 before = walker->itemsScanned();
            waitUntil([] { return false; }, 400);
            held = walker->itemsScanned() == before;
            executingMeanwhile = walker->isExecuting();
            clickButton(box, text(confirm ? "OK" : "Cancel"));
        });
        panel->cancelButton()->click();
        // Checked right after click(), so the click must return only once the question has been
        // answered. The callback's results are complete at this point.
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.text, text("JobProgressReallyCancel"));
        EXPECT_EQ(seen.parent, window.get());
        EXPECT_TRUE(held) << "no item was walked while the question was up";
        EXPECT_TRUE(executingMeanwhile);
        if (confirm) {
            // A second Cancel while the job winds down only beeps.
            panel->cancelButton()->click();
            EXPECT_EQ(progress->beepCount(), 1);
            // Armed before the wait, because the sheet about the cancelled job appears while
            // waitForEnd() processes events and needs someone to press OK.
            SeenSheet cancelled;
            whenSheetShows(&cancelled, pressing(text("OK")));
            ASSERT_TRUE(waitForEnd());
            EXPECT_EQ(walker->status(), WalkerStatusCancelled);
            EXPECT_EQ(cancelled.text, text("JobProgressOperationCancelled"));
            EXPECT_EQ(cancelled.informative, text("JobProgressExplainCancelled"));
        } else {
            ASSERT_TRUE(waitForEnd());
            EXPECT_EQ(walker->status(), WalkerStatusSuccessful);
            EXPECT_TRUE(mirrorDifferences(source.path(), root).empty());
        }
        ASSERT_TRUE(waitForQuit());
        EXPECT_TRUE(window->isVisible()) << "Cancel never closes the window";
        delete progress;
        delete panel;
        makeProgress();
    }
}

TEST_F(JobProgressTest, AFailedJobShowsTheEnginesErrorAndLeavesQuit)
{
    // The sync must remove a folder on the disc that nothing can remove.
    buildSource(source.path(), 10);
    // The source has no "stuck", so the sync has to delete it and cannot. The destructor lifts the
    // mount or restores the rights when the test body ends, before the temporary folders are
    // removed.
    Unmovable stuck(root + "/stuck");
    SeenSheet seen;
    whenSheetShows(&seen, pressing(text("OK")));
    start();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(progress->walker()->status(), WalkerStatusFailed);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, progress->walker()->getError().description);
    EXPECT_EQ(seen.parent, window.get());
    ASSERT_TRUE(waitForQuit());
    EXPECT_TRUE(window->isVisible());
}

// Closing the window or quitting during a job: the question, with the job
// paused; declining keeps both, confirming cancels the job and closes the
// window once it has ended.
TEST_F(JobProgressTest, CloseAndQuitDuringAJobAskFirst)
{
    buildSource(source.path(), 3000);
    const struct {
        const char *what;
        bool quit; // else the window's close button
        bool confirm;
    } cases[] = {
        {"close, declined", false, false},
        {"close, confirmed", false, true},
        {"quit, confirmed", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(QString::fromStdString(root)).removeRecursively();
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        // A confirmed case ends with the window closed, so the quit case, which follows one, has
        // to bring it back on screen first.
        if (!window->isVisible()) {
            ASSERT_TRUE(showAndExpose(window.get()));
        }
        start();
        SeenSheet seen;
        whenSheetShows(&seen, pressing(text(c.confirm ? "OK" : "Cancel")));
        // Both routes are refused at first even when the user confirms: the job has only been told
        // to stop, and the window closes later, after its end has been handled.
        if (c.quit)
            EXPECT_EQ(delegate->applicationShouldTerminate(), QMRAppDelegate::TerminateCancel);
        else
            EXPECT_FALSE(window->close());
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.text, text("JobProgressReallyCancel"));
        EXPECT_TRUE(window->isVisible()) << "never closed while the job runs";
        SeenSheet cancelled;
        if (c.confirm)
            whenSheetShows(&cancelled, pressing(text("OK")));
        ASSERT_TRUE(waitForEnd());
        if (c.confirm) {
            EXPECT_EQ(progress->walker()->status(), WalkerStatusCancelled);
            EXPECT_TRUE(cancelled.shown);
            EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); })) << "closed once the job ended";
        } else {
            EXPECT_EQ(progress->walker()->status(), WalkerStatusSuccessful);
            ASSERT_TRUE(waitForQuit());
            EXPECT_TRUE(window->isVisible());
        }
        delete progress;
        delete panel;
        makeProgress();
    }
}

TEST_F(JobProgressTest, ACloseWhileTheJobWindsDownIsRememberedAndAnotherBeeps)
{
    buildSource(source.path(), 3000);
    start();
    SeenSheet seen;
    whenSheetShows(&seen, pressing(text("OK")));
    panel->cancelButton()->click();
    ASSERT_TRUE(seen.shown);
    // The job has been told to stop; its end has not been seen yet. A
    // question now would be an error: it is counted and answered.
    int asked = 0;
    // If the question did come up, close() would sit in its event loop and the test would hang.
    // This timer keeps firing there every 10 ms, counts the box and rejects it, so the mistake
    // shows up as asked > 0.
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QMessageBox *box = visibleMessageBox(); box && box->text() == text("JobProgressReallyCancel")) {
            ++asked;
            box->reject();
        }
    });
    guard.start(10);
    // No events are processed between the confirmed Cancel and these two calls, so the main thread
    // cannot have handled the job's end yet. Unlike a second Cancel, which beeps at once, the
    // first close only sets closeOnCompletion().
    EXPECT_FALSE(window->close());
    EXPECT_EQ(progress->beepCount(), 0) << "the first close is remembered silently";
    EXPECT_TRUE(progress->closeOnCompletion());
    EXPECT_FALSE(window->close());
    EXPECT_EQ(progress->beepCount(), 1);
    guard.stop();
    EXPECT_EQ(asked, 0) << "no question while the job winds down";
    SeenSheet cancelled;
    whenSheetShows(&cancelled, pressing(text("OK")));
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(waitUntil([&] { return cancelled.shown; }));
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
}

// The job ends (here: its source goes away) while the cancel question is up:
// the answer to the question is not lost, it is carried out once the end has
// been shown.
TEST_F(JobProgressTest, AJobThatEndsWhileTheQuestionIsUpKeepsTheAnswer)
{
    buildSource(source.path(), 5);
    // Held through a pointer so that the callback below can release the lock in the middle of the
    // test.
    auto busy = std::make_unique<ForeignLock>(source.path() + native(Bundle) + "/token");
    ASSERT_TRUE(busy->held());
    start();
    // The job waits for the bundle someone else holds: it is not at one of its pause points.
    ASSERT_TRUE(waitUntil([&] { return progress->walker()->feedbackPrimary() == text("WalkerPrimaryBundleWaiting"); }));

    // Both live in the test body, because the watch for the failure sheet is set inside the
    // question's callback but is fulfilled only after that callback has returned.
    SeenSheet question, failure;
    whenSheetShows(&question, [&](QMessageBox *box) {
        // Meanwhile the backup goes, and the job fails at its next look at it.
        whenSheetShows(&failure, pressing(text("OK")), 60000,
                       [&](QMessageBox *other) { return other->text() != text("JobProgressReallyCancel"); });
        // The lock is released and the bundle deleted while the question is still open. The job
        // then ends by its own error before the answer arrives, which is why the status expected
        // below is failed and not cancelled.
        busy.reset();
        QDir(QString::fromStdString(source.path() + native(Bundle))).removeRecursively();
        EXPECT_TRUE(waitUntil([&] { return progress->walker()->isFinished(); }, 30000));
        waitUntil([] { return false; }, 200); // its status reaches the main thread
        EXPECT_FALSE(failure.shown) << "nothing on top of the question";
        clickButton(box, text("OK")); // yes, cancel (and close)
    });
    EXPECT_FALSE(window->close());
    ASSERT_TRUE(question.shown);
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(progress->walker()->status(), WalkerStatusFailed);
    EXPECT_TRUE(waitUntil([&] { return failure.shown; })) << "the end is shown after the question, not on top of it";
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); })) << "the close that was confirmed is carried out";
}

// The window closed while the Time Machine warning is up: the application
// goes, and no job starts behind its back.
TEST_F(JobProgressTest, NoJobStartsWhenTheWindowClosedDuringTheWarning)
{
    AppPreferences::setBool(false, JobProgress::SuppressTMAlertWarning);
    buildSource(source.path(), 4);
    SeenSheet seen;
    bool closed = false;
    // The close happens inside the warning's own event loop, while start() has not returned.
    // Accepting the box then lets start() continue, and it has to notice that the window is gone.
    whenSheetShows(&seen, [&](QMessageBox *box) {
        closed = window->close();
        box->accept();
    });
    start();
    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(closed) << "nothing runs yet: the window may close";
    // A null walker shows that no job was even created. The source holds files to copy, so the
    // empty disc folder checked below is real evidence too.
    EXPECT_FALSE(progress->walker());
    EXPECT_FALSE(delegate->taskController());
    EXPECT_TRUE(QDir(QString::fromStdString(root)).isEmpty()) << "nothing copied";
}
