/*
 * Drives a PreferencesDialogController through its toolbar, panes and controls, and checks the
 * outcome in the window, in AppPreferences and in UserDefaults. The fixture supplies a main window
 * to place the settings window against and its own answer to whether Shift is down. Stored
 * settings, the modifier query and the app delegate's window are shared by the whole process, so
 * SetUp() sets them before the controller exists and TearDown() clears them. The last test does
 * without the fixture and reads the message settings that come with the app delegate.
 */
#include "app/MainWindow.h"
#include "app/PreferencesDialogController.h"
#include "app/QMRAppDelegate.h"
#include "kit/AppPreferences.h"
#include "kit/KeyboardModifiers.h"
#include "kit/NotificationCenter.h"
#include "kit/ui/PanelView.h"
#include "kit/ui/WidgetExtensions.h"
#include "messages/VXMessageManager.h"
#include "messages/VXMessages.h"
#include "platform/core/UserDefaults.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QVariantAnimation>
#include <QWindow>
#include <gtest/gtest.h>
#include <memory>

using namespace plenar;

namespace {

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// Empties the persistent domain key by key. The map is held by value, so removing a key from the
// store does not disturb the iterator.
void clearStored()
{
    const QVariantMap stored = defaults().persistentDomain();
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        defaults().removeObject(it.key());
}

// A settings window of its own beside a main window on the screen; Shift is
// held when the test says so.
class PreferencesWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clearStored();
        AppPreferences::setup();
        // The query reads the shift member at each call, so a test changes the key state by
        // assigning to it. It captures the fixture, which is why TearDown() has to replace it
        // before the fixture is gone.
        KeyboardModifiers::setQuery([this] { return shift ? Qt::ShiftModifier : Qt::NoModifier; });
        main = std::make_unique<QMainWindow>();
        main->setGeometry(120, 140, 400, 300);
        main->show();
        QMRAppDelegate::sharedInstance()->setWindow(main.get());
        controller = std::make_unique<PreferencesDialogController>();
    }
    void TearDown() override
    {
        // The controller goes first, while the window it was placed against still exists. The
        // shared delegate outlives the test, so it is told to drop main before main is destroyed.
        controller.reset();
        QMRAppDelegate::sharedInstance()->setWindow(nullptr);
        main.reset();
        KeyboardModifiers::setQuery({});
        clearStored();
    }
    QMainWindow *window() const { return controller->preferencesWindow(); }
    bool debugItemShown() const
    {
        return indexOfItemWithItemIdentifier(controller->preferencesToolbar(), QStringLiteral("Debug")) != NotFound;
    }
    QWidget *pane() const { return controller->preferencesPanel()->currentPanel(); }
    void finishSwaps()
    {
        // Each pass jumps the running animation to its end and lets the events that finish the
        // swap run. The limit of 20 passes keeps a swap that does not end from hanging the test.
        PanelView *view = controller->preferencesPanel();
        for (int i = 0; i < 20 && view->isSwapping(); ++i) {
            if (QVariantAnimation *anim = view->animation())
                anim->setCurrentTime(anim->duration());
            QCoreApplication::processEvents();
        }
    }
    void closeWindow()
    {
        window()->close();
        QCoreApplication::processEvents();
    }

    bool shift = false;
    std::unique_ptr<QMainWindow> main;
    std::unique_ptr<PreferencesDialogController> controller;
};

TEST_F(PreferencesWindowTest, TheDebugPaneIsOfferedOnlyWithShift)
{
    controller->show();
    ASSERT_TRUE(window());
    EXPECT_TRUE(window()->isVisible());
    EXPECT_FALSE(debugItemShown());
    EXPECT_EQ(pane(), controller->generalPreferences());
    EXPECT_EQ(window()->windowTitle(), "General");
    closeWindow();

    // Shift counts at the moment of opening: the window was closed above, so this show() opens it
    // again and can offer Debug.
    shift = true;
    controller->show();
    EXPECT_TRUE(debugItemShown());
    controller->debugItem()->trigger();
    finishSwaps();
    EXPECT_EQ(pane(), controller->debugPreferences());
    EXPECT_EQ(window()->windowTitle(), "Debug");
    // It stays while the window is open, Shift or not.
    shift = false;
    controller->show();
    EXPECT_TRUE(debugItemShown());
    EXPECT_EQ(pane(), controller->debugPreferences());

    // The window is closed with Debug as its current pane, which the next opening without Shift
    // does not offer, so it has to fall back to General.
    closeWindow();
    controller->show();
    EXPECT_FALSE(debugItemShown());
    EXPECT_EQ(pane(), controller->generalPreferences()) << "reopened after Debug without Shift";
    EXPECT_EQ(window()->windowTitle(), "General");
}

TEST_F(PreferencesWindowTest, ClosingHidesAndTheLastPaneStays)
{
    controller->show();
    // A QPointer turns null when its object is destroyed, so the later ASSERT_TRUE(first) tells a
    // hidden window from a deleted one.
    QPointer<QMainWindow> first = window();
    QAction *advanced = controller->preferencesToolbar()->actions().value(1);
    ASSERT_TRUE(advanced);
    advanced->trigger();
    finishSwaps();
    EXPECT_EQ(pane(), controller->advancedPreferences());
    // The panel view fits the window to the pane.
    EXPECT_EQ(controller->preferencesPanel()->size(), controller->advancedPreferences()->size());
    closeWindow();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->isVisible());
    controller->show();
    EXPECT_EQ(window(), first.data());
    EXPECT_EQ(pane(), controller->advancedPreferences());
    EXPECT_EQ(window()->windowTitle(), "Advanced");
}

TEST_F(PreferencesWindowTest, OnlyTheFirstOpeningCascadesFromTheMainWindow)
{
    controller->show();
    EXPECT_EQ(window()->pos(),
              PreferencesDialogController::cascadeTopLeftFromPoint(main->frameGeometry().topLeft()));
    window()->move(300, 260);
    // The position is read back rather than assumed to be 300, 260, since the window system may
    // place the window differently.
    const QPoint moved = window()->pos();
    closeWindow();
    // With the main window moved, cascading again would give another position than the one kept
    // from before.
    main->move(10, 20);
    controller->show();
    EXPECT_EQ(window()->pos(), moved);
}

TEST_F(PreferencesWindowTest, AHiddenSettingsWindowNeverStopsQuitting)
{
    controller->show();
    closeWindow();
    EXPECT_TRUE(controller->windowOnlyHides(window()));
    // Quitting is tried with the settings window open again: it must neither keep the application
    // alive nor delay the answer, and terminating hides it.
    controller->show();
    EXPECT_FALSE(QMRAppDelegate::sharedInstance()->shouldAppLive());
    EXPECT_EQ(QMRAppDelegate::sharedInstance()->applicationShouldTerminate(), QMRAppDelegate::TerminateNow);
    EXPECT_FALSE(window()->isVisible());
}

TEST_F(PreferencesWindowTest, TheForgetButtonPostsResetDazadi)
{
    QObject context;
    int posted = 0;
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("ResetDazadi"), nullptr, &context,
                                                    [&](const Notification &n) {
                                                        ++posted;
                                                        EXPECT_EQ(n.object, nullptr);
                                                    });
    controller->show();
    auto *forget = controller->advancedPreferences()->findChild<QPushButton *>(QStringLiteral("clearDazadi"));
    ASSERT_TRUE(forget);
    forget->click();
    EXPECT_EQ(posted, 1);
}

TEST_F(PreferencesWindowTest, EveryControlEditsItsSettingAndFollowsIt)
{
    shift = true;
    controller->show();
    const struct {
        // A pointer to the member that returns the pane, called below on the fixture's controller.
        // The key doubles as the check box's object name.
        QWidget *(PreferencesDialogController::*pane)() const;
        const char *key;
    } boxes[] = {
        {&PreferencesDialogController::generalPreferences, "VXMessages_CheckAutomatically"},
        {&PreferencesDialogController::generalPreferences, "VXStatistics_Collect"},
        {&PreferencesDialogController::generalPreferences, "SuppressTMAlertWarning"},
        {&PreferencesDialogController::advancedPreferences, "AllowRemoteDestination"},
        {&PreferencesDialogController::advancedPreferences, "AllowForeignFilesystems"},
        {&PreferencesDialogController::obscurePreferences, "InaccessibleHiddenOK"},
        {&PreferencesDialogController::obscurePreferences, "ExtraTracking"},
        {&PreferencesDialogController::debugPreferences, "DryRun"},
        {&PreferencesDialogController::debugPreferences, "DebugLog.DisplayDebugLog"},
        {&PreferencesDialogController::debugPreferences, "DebugLog.LogAllMessages"},
    };
    for (const auto &b : boxes) {
        SCOPED_TRACE(b.key);
        const QString key = QString::fromLatin1(b.key);
        auto *box = ((*controller).*(b.pane))()->findChild<QCheckBox *>(key);
        ASSERT_TRUE(box);
        // The test works from whatever the setting starts as. With an initial false, the click
        // must store true, as seen through both AppPreferences and the persistent store; writing
        // false straight to the defaults must then clear the box without a click.
        const bool initial = AppPreferences::boolForKey(key);
        EXPECT_EQ(box->isChecked(), initial) << "shows the stored value";
        box->click();
        EXPECT_EQ(AppPreferences::boolForKey(key), !initial) << "the window changes the setting";
        EXPECT_EQ(defaults().persistentObject(key), QVariant(!initial));
        defaults().setObject(key, initial);
        QCoreApplication::processEvents();
        EXPECT_EQ(box->isChecked(), initial) << "a change of the setting reaches the window";
    }

    auto *host = controller->debugPreferences()->findChild<QLineEdit *>(QStringLiteral("PlenarServerHost"));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->text(), "www.plenar.org");
    host->setText(QStringLiteral("  news.example:8443 "));
    // setText() does not emit editingFinished, so the end of typing is signalled by hand. The
    // stored value loses the blanks around the typed one.
    Q_EMIT host->editingFinished();
    EXPECT_EQ(defaults().object(QStringLiteral("PlenarServerHost")).toString(), "news.example:8443");
    defaults().setObject(QStringLiteral("PlenarServerHost"), QStringLiteral("other.example"));
    QCoreApplication::processEvents();
    EXPECT_EQ(host->text(), "other.example");
}

TEST_F(PreferencesWindowTest, TheMainWindowsMenuOpensTheSharedSettingsWindow)
{
    MainWindow mainWindow;
    auto *item = mainWindow.findChild<QAction *>(QStringLiteral("preferencesAction"));
    ASSERT_TRUE(item);
    item->trigger();
    // The menu goes to the shared controller, not to the fixture's, so that one is inspected. It
    // outlives the test, hence the close at the end.
    PreferencesDialogController *shared = PreferencesDialogController::sharedInstance();
    ASSERT_TRUE(shared->preferencesWindow());
    EXPECT_TRUE(shared->preferencesWindow()->isVisible());
    EXPECT_EQ(shared->preferencesPanel()->currentPanel(), shared->generalPreferences());
    shared->preferencesWindow()->close();
}

TEST(AppDelegateSetUp, TheMessagesAreConfiguredBlockedUntilTheStartPanel)
{
    // Called for its effect: creating the shared delegate configures the message manager that the
    // checks below read.
    QMRAppDelegate::sharedInstance();
    VXMessageManager *manager = VXMessageManager::sharedInstance();
    EXPECT_TRUE(manager->blockMessages());
    EXPECT_TRUE(manager->firstCall());
    EXPECT_EQ(manager->messageID(), "OLPlenar");
    EXPECT_TRUE(manager->messageOnlyWhenActive());
    EXPECT_TRUE(manager->modalMessaging());
    EXPECT_EQ(manager->messages(), VXMessages::sharedInstance());
    EXPECT_EQ(manager->messages()->timeBetweenChecks(), 604800.0);
    EXPECT_EQ(manager->messages()->timeBetweenReminders(), 14400.0);
    EXPECT_EQ(manager->messages()->messagesURL().path(), "/Messages/OLPlenar.plist");
}

} // namespace
