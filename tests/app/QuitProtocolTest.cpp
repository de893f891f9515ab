/*
 * Tests what happens when the application is asked to quit or its main window is closed. The
 * fixture brings up the debug window and the main interface for each test; a fake job, window
 * delegates with fixed answers and stray windows then show who is asked, what closes and what
 * reply comes back. Some tests call applicationShouldTerminate() directly, others run the real
 * event loop and tell the outcome by its exit code. Jobs live on the stack of a test, so they are
 * normally taken off the delegate before they go.
 */
#include "app/MainWindow.h"
#include "app/QMRAppDelegate.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/ui/DebugLogWindow.h"
#include "containers/SandboxBookmarks.h"
#include "kit/MacOSVersion.h"
#include "kit/NotificationCenter.h"
#include "platform/core/UserDefaults.h"

#include <QTemporaryDir>
#include <QUrl>

#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QTimer>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

// A job whose answer is fixed beforehand. It counts the questions and keeps the last arguments;
// onAsked runs before the answer is returned, so a test can queue something at that moment.
class Task : public ApplicationTaskController {
public:
    explicit Task(bool agrees) : agrees(agrees) {}
    bool performCancelOrClose(QObject *sender, bool windowClosing) override
    {
        ++asked;
        lastSender = sender;
        lastClosing = windowClosing;
        if (onAsked)
            onAsked();
        return agrees;
    }
    bool agrees;
    std::function<void()> onAsked;
    int asked = 0;
    QObject *lastSender = nullptr;
    bool lastClosing = false;
};

// A delegate that records being asked and answers as told.
class Asked : public WindowDelegate {
public:
    explicit Asked(bool answer) : answer(answer) {}
    bool windowShouldClose(QWidget *) override
    {
        ++asked;
        return answer;
    }
    bool answer;
    int asked = 0;
};

// A window that answers the question itself.
class SelfAnswering : public QWidget, public WindowDelegate {
public:
    // No delegate is set for such a window: the code under test has to find that the widget is one
    // itself.
    bool windowShouldClose(QWidget *) override { return true; }
};

class QuitProtocolTest : public ::testing::Test {
protected:
    // The debug options are switched on before the controller and the interface exist, so that
    // messages from the launch are logged too.
    void SetUp() override
    {
        DebugLog::displayDebugWindow(true);
        DebugLog::logAllMessages(true);
        debugWindow = std::make_unique<DebugLogWindowController>();
        ui = loadMainInterface();
        finishLaunching(ui);
        // Logged so that there is at least one message to bring the debug window up before it is
        // checked.
        DebugLog::msg(QStringLiteral("the debug window is up"));
        ASSERT_TRUE(debugWindow->window());
        ASSERT_TRUE(debugWindow->window()->isVisible());
        ASSERT_TRUE(ui.window->isVisible());
    }
    // Window and delegate go first, then the debug window; the options are switched off last so
    // they do not carry over into the next test. GoogleTest also runs this when an assertion in
    // SetUp() failed.
    void TearDown() override
    {
        ui.window.reset();
        delete ui.delegate;
        debugWindow.reset();
        DebugLog::displayDebugWindow(false);
        DebugLog::logAllMessages(false);
    }
    QString logText() const
    {
        QFile f(DebugLog::getLogFile());
        // An unreadable log gives an empty text, so a check for a message fails instead of passing
        // unnoticed.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    std::unique_ptr<DebugLogWindowController> debugWindow;
    MainInterface ui;
};

} // namespace

TEST_F(QuitProtocolTest, SharedInstanceIsTheInterfaceOne)
{
    EXPECT_EQ(QMRAppDelegate::sharedInstance(), ui.delegate);
    EXPECT_EQ(QMRAppDelegate::sharedInstance(), QMRAppDelegate::sharedInstance());
    EXPECT_EQ(ui.delegate->window(), ui.window.get());
    // The application delegate is also the main window's delegate, so closing that window puts the
    // question to it.
    EXPECT_EQ(windowDelegate(ui.window.get()), ui.delegate);
    EXPECT_FALSE(ui.delegate->keepAlive());
    EXPECT_EQ(ui.delegate->taskController(), nullptr);
    EXPECT_EQ(ui.window->objectName(), QStringLiteral("MainWindow"));
    ASSERT_TRUE(ui.delegate->bannerImage());
    EXPECT_FALSE(ui.delegate->bannerImage()->pixmap().isNull());
}

// Runs the quit walk with the same set of windows for each combination of job and keep-alive, and
// checks the reply and what became of each window.
TEST_F(QuitProtocolTest, QuitWalk)
{
    struct Case {
        const char *what;
        // Three states: no value means no job is set, false is a job that refuses, true one that
        // agrees.
        std::optional<bool> taskAgrees; // none: no job
        bool keepAlive;
        QMRAppDelegate::TerminateReply reply;
    } cases[] = {
        {"no job", std::nullopt, false, QMRAppDelegate::TerminateNow},
        {"job agrees", true, false, QMRAppDelegate::TerminateNow},
        {"job refuses", false, false, QMRAppDelegate::TerminateCancel},
        {"kept alive", std::nullopt, true, QMRAppDelegate::TerminateCancel},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Shown again in each pass, because a pass that quits closes the main window.
        ui.window->show();
        debugWindow->window()->show();
        // No delegate is set and the widget does not answer itself, so this is the window nobody
        // answers for.
        QWidget unexpected;
        unexpected.setWindowTitle(QStringLiteral("Stray"));
        unexpected.show();
        // Made on the heap because closing is to delete it; the guarded pointer turns null when
        // that has happened.
        auto *self = new SelfAnswering;
        self->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<QWidget> selfGuard(self);
        self->show();
        QDialog panel;
        // Would refuse if asked. The count has to stay 0, which shows the panel was skipped and
        // not merely overruled.
        Asked refusingPanelDelegate(false);
        setWindowDelegate(&panel, &refusingPanelDelegate);
        panel.show();

        Task task(c.taskAgrees.value_or(false));
        // For "no job" the Task above exists but is not handed over, so its answer does not
        // matter.
        ui.delegate->setTaskController(c.taskAgrees ? &task : nullptr);
        ui.delegate->setKeepAlive(c.keepAlive);

        EXPECT_EQ(ui.delegate->applicationShouldTerminate(), c.reply);
        const bool quits = c.reply == QMRAppDelegate::TerminateNow;
        // A cancelled quit must leave the main window open, whether the job refused or the
        // application is kept alive.
        EXPECT_EQ(ui.window->isVisible(), !quits);
        if (c.taskAgrees) {
            EXPECT_EQ(task.asked, 1);
            EXPECT_EQ(task.lastSender, ui.delegate);
            // The job is told that this is a closing, not a mere cancel.
            EXPECT_TRUE(task.lastClosing);
        }
        if (quits) {
            // The debug window only hides: it is kept, and is no reason to stay.
            // (The walk's own debug messages may bring it back in.)
            EXPECT_TRUE(debugWindow->window());
            // WA_DeleteOnClose deletes through a posted event. No event loop runs in this test, so
            // the event is delivered by hand.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_FALSE(selfGuard);
        }
        // Panels are passed over; a window nobody answers for stays open, logged.
        EXPECT_EQ(refusingPanelDelegate.asked, 0);
        EXPECT_TRUE(panel.isVisible());
        if (quits) {
            EXPECT_TRUE(unexpected.isVisible());
            EXPECT_TRUE(logText().contains(QStringLiteral("closing, unexpected window: ")));
        }
        // The task ends with this pass, so the delegate must let go of it here.
        ui.delegate->setTaskController(nullptr);
        ui.delegate->setKeepAlive(false);
        // Deletes the window if a cancelled walk left it; after a quit the guard is null and this
        // does nothing.
        delete selfGuard.data();
    }
}

// A refused close normally stops the quit. A window whose delegate says it only hides must not,
// though its close() also returns false.
TEST_F(QuitProtocolTest, HideOnlyWindowDoesNotStopQuitting)
{
    // Another hide-only window with a delegate of its own, as a settings window has.
    class HidingDelegate : public WindowDelegate {
    public:
        bool windowShouldClose(QWidget *w) override
        {
            // The window disappears, yet the close is refused, so the widget is kept for later
            // use.
            w->hide();
            return false;
        }
        bool windowOnlyHides(QWidget *) const override { return true; }
    } hiding;
    QWidget settings;
    setWindowDelegate(&settings, &hiding);
    settings.show();
    // False is the refusal, not a failure: the next check finds the window hidden.
    EXPECT_FALSE(settings.close());
    EXPECT_FALSE(settings.isVisible());
    // Shown again so that the walk has a visible window to hide.
    settings.show();

    EXPECT_EQ(ui.delegate->applicationShouldTerminate(), QMRAppDelegate::TerminateNow);
    EXPECT_FALSE(settings.isVisible());
    EXPECT_TRUE(debugWindow->window());
    EXPECT_FALSE(ui.window->isVisible());

    // Without debug messages in between, the debug window is left hidden too.
    DebugLog::displayDebugWindow(false);
    // Made directly, without the controller. The display option is off by now, so no message
    // brings it back during the second walk.
    DebugLogWindow alone;
    alone.show();
    settings.show();
    EXPECT_EQ(ui.delegate->applicationShouldTerminate(), QMRAppDelegate::TerminateNow);
    EXPECT_FALSE(alone.isVisible());
    EXPECT_FALSE(settings.isVisible());
}

// The same conditions as for quitting, this time reached through the window's own close().
TEST_F(QuitProtocolTest, ClosingTheMainWindowAsksTheJob)
{
    struct Case {
        const char *what;
        std::optional<bool> taskAgrees;
        bool keepAlive;
        bool closes;
    } cases[] = {
        {"job refuses", false, false, false},
        {"kept alive", std::nullopt, true, false},
        {"job agrees", true, false, true},
        {"no job", std::nullopt, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ui.window->show();
        Task task(c.taskAgrees.value_or(false));
        ui.delegate->setTaskController(c.taskAgrees ? &task : nullptr);
        ui.delegate->setKeepAlive(c.keepAlive);
        // Kept alive: the decorations are chosen, the close button left out.
        const Qt::WindowFlags flags = ui.window->windowFlags();
        EXPECT_EQ(bool(flags & Qt::CustomizeWindowHint), c.keepAlive);
        EXPECT_EQ(bool(flags & Qt::WindowCloseButtonHint), !c.keepAlive);
        // close() returns whether the window accepted, which is the delegate's answer; the
        // visibility has to agree with it.
        EXPECT_EQ(ui.window->close(), c.closes);
        EXPECT_EQ(ui.window->isVisible(), !c.closes);
        if (c.taskAgrees) {
            EXPECT_EQ(task.asked, 1);
        }
        ui.delegate->setTaskController(nullptr);
        ui.delegate->setKeepAlive(false);
        // Ending keep-alive must also give the window its usual decorations back.
        EXPECT_FALSE(ui.window->windowFlags() & Qt::CustomizeWindowHint);
    }
}

// Sends real quit requests through the event loop. The exit code tells the outcome: 0 is the
// completed walk, 7 the refusing job and 9 the time limit of 10 seconds.
TEST_F(QuitProtocolTest, QuitRequestsGoThroughTheWalk)
{
    // A run ends by the walk's exit(0), or with 7 soon after the job refused.
    const auto runUntilQuitOr = [](const std::function<void()> &request) {
        // Queued, because the request has to arrive while exec() is running.
        QTimer::singleShot(0, request);
        QTimer fallback; // neither happened
        fallback.setSingleShot(true);
        QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(9); });
        fallback.start(10000);
        return QApplication::exec();
    };

    Task refusing(false);
    // The exit is queued and not called on the spot, so the question is answered and the walk can
    // finish its refusal first.
    refusing.onAsked = [] { QTimer::singleShot(0, [] { QCoreApplication::exit(7); }); };
    ui.delegate->setTaskController(&refusing);
    EXPECT_EQ(runUntilQuitOr([] { QCoreApplication::quit(); }), 7);
    // How often the job is asked is left open; what counts is that the request reached it.
    EXPECT_GE(refusing.asked, 1);
    EXPECT_TRUE(ui.window->isVisible());

    // The menu's Quit is the same request.
    refusing.asked = 0;
    auto *quit = ui.window->findChild<QAction *>(QStringLiteral("quitAction"));
    ASSERT_TRUE(quit);
    EXPECT_EQ(runUntilQuitOr([quit] { quit->trigger(); }), 7);
    EXPECT_GE(refusing.asked, 1);

    // With the job gone nothing objects, and the same request now ends the loop with 0.
    ui.delegate->setTaskController(nullptr);
    EXPECT_EQ(runUntilQuitOr([] { QCoreApplication::quit(); }), 0);
    EXPECT_FALSE(ui.window->isVisible());
}

TEST_F(QuitProtocolTest, ClosingTheMainWindowQuits)
{
    // The debug window, showing, does not keep the application up.
    ASSERT_TRUE(debugWindow->window()->isVisible());
    // Closed from within the running loop, so that exec() is there to be ended by it.
    QTimer::singleShot(0, [this] { ui.window->close(); });
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [] { QCoreApplication::exit(9); });
    // If the close does not end the application, the run stops after 10 seconds with 9 and the
    // check below fails.
    fallback.start(10000);
    EXPECT_EQ(QApplication::exec(), 0);
}

// A folder is granted to a sandboxed application; the stored bookmarks are then looked at after a
// refused quit and after one that goes ahead.
TEST_F(QuitProtocolTest, GrantedLocationsAreSavedOnlyWhenQuittingGoesAhead)
{
    // The order matters: the variable makes the process look sandboxed, the detection has to be
    // run again to see it, and the bookmarks are set up on that result.
    qputenv("APP_SANDBOX_CONTAINER_ID", "org.plenar.Plenar");
    MacOSVersion::redetectSandbox();
    SandboxBookmarks::initialize();
    ASSERT_TRUE(SandboxBookmarks::isEnabled());
    QTemporaryDir granted;
    SandboxBookmarks::addToCache(QUrl::fromLocalFile(granted.path()));
    // Reads the defaults anew on each call, so it can be used before and after the quit.
    auto stored = [] { return UserDefaults::standard().object(SandboxBookmarks::DefaultsKey).toMap(); };

    Task refusing(false);
    ui.delegate->setTaskController(&refusing);
    EXPECT_EQ(ui.delegate->applicationShouldTerminate(), QMRAppDelegate::TerminateCancel);
    // The folder is in the cache by now, so an empty store shows that the refused quit did not
    // write it.
    EXPECT_TRUE(stored().isEmpty());

    ui.delegate->setTaskController(nullptr);
    EXPECT_EQ(ui.delegate->applicationShouldTerminate(), QMRAppDelegate::TerminateNow);
    // On failure the stored keys are printed, to show which path was saved instead.
    EXPECT_TRUE(stored().contains(granted.path())) << QStringList(stored().keys()).join(',').toStdString();

    // Undone in the same order, so that later tests run outside the sandbox again.
    qunsetenv("APP_SANDBOX_CONTAINER_ID");
    MacOSVersion::redetectSandbox();
    SandboxBookmarks::initialize();
}

TEST_F(QuitProtocolTest, QuittingTellsWhoeverMustCleanUp)
{
    int told = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("NSApplicationWillTerminateNotification"), nullptr,
                                                    &context, [&](const Notification &) { ++told; });
    ui.delegate->installQuitHandler();
    // aboutToQuit is a private signal and cannot be emitted from here, so it is invoked by name.
    // The direct connection makes it run at once, before the count is checked.
    ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    // Exactly once: observers should not have to clean up twice.
    EXPECT_EQ(told, 1);
}
