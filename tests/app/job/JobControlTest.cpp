// The start panel's buttons and hand-on, driven by the real selection rules.
#include "app/job/JobConfirmation.h"
#include "app/job/JobControl.h"
#include "app/job/JobCustomize.h"
#include "app/selection/SelectionController.h"
#include "app/selection/SelectionModel.h"
#include "app/selection/StartPanel.h"
#include "engine/ArchiveMetadata.h"
#include "JobTestSupport.h"
#include "kit/AppPreferences.h"
#include "kit/Localized.h"
#include "kit/MacOSVersion.h"
#include "kit/ui/WidgetExtensions.h"
#include "messages/VXMessageManager.h"
#include "messages/VXMessages.h"
#include "platform/core/UserDefaults.h"
#include "SelectionFixtures.h"
#include "Sheets.h"

#include <QDir>
#include <QKeyEvent>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// A null key gives a null QString, which compares equal to an empty one. A table row can therefore
// say "no tooltip" with nullptr and still go through the same comparison.
QString text(const char *key) { return key ? appLocalizedString(QString::fromLatin1(key)) : QString(); }

// The form in which keyEquivalent() reports the Return key. The table also reads it as "this is
// the default button", so key and default state are checked as a pair.
const QString Return = QStringLiteral("\r");
const QString Bundle = QStringLiteral("/Mac_0017f2c3a4b5.sparsebundle");

// Runs as if sandboxed without access to every volume, for a scope.
class Sandboxed {
public:
    // env_ is set in the initialiser list, so the variable is already in place when the body has
    // the sandbox state detected again.
    Sandboxed() : env_("APP_SANDBOX_CONTAINER_ID", "org.plenar.Plenar") { MacOSVersion::redetectSandbox(); }
    ~Sandboxed()
    {
        // A destructor's body runs before its members are destroyed, so env_ is still in force
        // here. The variable has to be removed by hand first, or the new detection would find it
        // again and later tests would run as if sandboxed.
        qunsetenv("APP_SANDBOX_CONTAINER_ID");
        MacOSVersion::redetectSandbox();
    }

private:
    ScopedEnv env_;
};

// Wires the real selection model and the three panel controllers together by hand, with the real
// panels in the window's panel view. Only the last link, the one that takes a confirmed job, is a
// recorder, so a test can check that no job was started.
class JobControlTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // A recent choice left in the defaults would decide button states and the default button,
        // so each test starts with none.
        for (const char *key : {"RecentSrc", "RecentDst"})
            UserDefaults::standard().removeObject(QString::fromLatin1(key));
        // A directory inside the temporary one, not the temporary one itself, because tests delete
        // it, recreate it or replace it by another view.
        root = disc / "disc";
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        startPanel = new StartPanel;
        customizePanel = new CustomizePanel;
        confirmationPanel = new ConfirmationPanel;
        // All connections are made before the awakeFromNib() calls below. Waking the control puts
        // the start panel into the panel view, so both must be known by then.
        control.setSelections(&selections);
        control.setStartButton(startPanel->startButton());
        control.setCustomizeButton(startPanel->customizeButton());
        control.setPanelView(panelView());
        control.setStartPanel(startPanel);
        control.setJobConfirmation(&confirmation);
        control.setJobCustomize(&customize);
        customize.setCustomizePanel(customizePanel);
        customize.setPanelView(panelView());
        customize.setJobControl(&control);
        customize.setJobConfirmation(&confirmation);
        confirmation.setConfirmationPanel(confirmationPanel);
        confirmation.setPanelView(panelView());
        confirmation.setJobControl(&control);
        // Stands at the end of the chain in place of a real job run; what reaches it is kept in
        // starter.jobs.
        confirmation.setJobProgress(&starter);
        control.awakeFromNib();
        customize.awakeFromNib();
        // Lets the change to the start panel finish, so a test body begins with a settled panel
        // view.
        finishSwap();
    }
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        // The panels were created without a parent and are deleted here, after the base class has
        // torn down. The casts give the braced list a single element type, without which the loop
        // would not compile. The controllers are members and are destroyed later than the panels.
        for (QWidget *w : {static_cast<QWidget *>(startPanel), static_cast<QWidget *>(customizePanel),
                           static_cast<QWidget *>(confirmationPanel)})
            delete w;
    }
    // The pair as the selection has it after a change; the start panel hears of it.
    void choose(const FileContainerPtr &source, const FileContainerPtr &destination)
    {
        // Both sides are set before the one status update, so the rules judge the finished pair
        // and not a new source with the old destination. The destination may be null, which stands
        // for "none chosen".
        selections.setSrcContainer(source);
        selections.setDstContainer(destination);
        selections.updateStatus();
    }
    // A destination whose volume can hold bytes (the source uses 400 MB).
    FileContainerPtr destination(const std::string &path, quint64 totalBytes = 1000000000)
    {
        volumes::VolumeInfo facts = volumeFacts(QString::fromStdString(path));
        // Half of the total is free. The default of 1,000,000,000 bytes leaves 500 MB, enough for
        // the source's 400 MB; a total of 100,000,000 leaves 50 MB, which is too little.
        facts.totalBytes = totalBytes;
        facts.freeBytes = totalBytes / 2;
        return discVolume(facts);
    }
    QPushButton *startButton() const { return startPanel->startButton(); }
    QPushButton *customizeButton() const { return startPanel->customizeButton(); }

    // Members are initialised in the order of declaration: source must stay ahead of src, whose
    // initialiser uses its path.
    TempDir source, disc;
    std::string root;
    ServerVolume src{source.path()};
    SelectionModel selections;
    JobControl control;
    JobCustomize customize;
    JobConfirmation confirmation;
    RecordingStarter starter;
    StartPanel *startPanel = nullptr;
    CustomizePanel *customizePanel = nullptr;
    ConfirmationPanel *confirmationPanel = nullptr;
};

} // namespace

TEST_F(JobControlTest, AwakeShowsTheStartPanelAndLetsMessagesCome)
{
    EXPECT_EQ(panelView()->currentPanel(), startPanel);
    // The block on messages is not expected to be gone as soon as the panel shows, hence the wait
    // instead of a plain check.
    EXPECT_TRUE(waitUntil([] { return !VXMessageManager::sharedInstance()->blockMessages(); }));
    EXPECT_FALSE(startButton()->isEnabled());
    EXPECT_FALSE(customizeButton()->isEnabled());
}

// Each situation of the pair and its recent choice gives both buttons their
// state as a whole.
TEST_F(JobControlTest, TheButtonsFollowThePairAndItsRecentChoice)
{
    // The source's volume uses 400 MB.
    src.mount = discVolume(volumeFacts(QString::fromStdString(source.path())));
    src.mount->setUUID(QStringLiteral("Capsule:Backups"));
    src.volume->setAfpMountedVolume(nullptr);
    src.volume->setMountKind(MountKindExternal);
    src.volume->setAfpMountedVolume(src.mount);
    // The rows about room depend on this link: the 400 MB belong to the mounted disc, so the
    // source volume must report that disc as its own.
    ASSERT_EQ(src.volume->associatedDiscVolume(), src.mount);

    // None is a null destination. Missing is a destination whose directory does not exist, Empty a
    // directory without an archive, and ArchiveOfThis one whose metadata carries this source's
    // UUID.
    enum class Disc { None, Missing, Empty, ArchiveOfThis };
    struct Button {
        bool enabled;
        QString key;
        const char *title; // none: whatever it had
        const char *tip;   // none: empty
    };
    // Return appears only in the rows that update an existing archive. It sits on the start button
    // when everything is updated, and moves to the customize button when the recent choice names
    // single backups or when the whole does not fit. For a new archive neither button gets it,
    // even if room is lacking.
    const struct {
        const char *what;
        Disc disc;
        bool room;
        // No value means that no recent choice is stored at all. A map without "seltm" is a stored
        // choice that names no single backups.
        std::optional<QVariantMap> recent; // incgen, inctm, seltm
        Button start, customize;
    } cases[] = {
        {"no destination", Disc::None, true, std::nullopt, {false, {}, nullptr, nullptr}, {false, {}, nullptr, nullptr}},
        {"a destination that cannot be listed", Disc::Missing, true, std::nullopt, {false, {}, nullptr, nullptr},
         {false, {}, nullptr, nullptr}},
        {"a new archive of everything", Disc::Empty, true, std::nullopt,
         {true, {}, "GenericArchiveOperation", "JobControlStartTooltip"},
         {true, {}, "CustomArchiveOperation", "JobControlCustomTooltip"}},
        {"a new archive, the recent choice left the files out", Disc::Empty, true,
         QVariantMap{{"incgen", false}, {"inctm", true}},
         {true, {}, "GenericArchiveOperation", "JobControlStartTooltip"},
         {true, {}, "CustomArchiveOperation", "JobControlCustomUpdateTooltip"}},
        {"an update of everything", Disc::ArchiveOfThis, true, QVariantMap{{"incgen", true}, {"inctm", true}},
         {true, Return, "UpdateArchiveOperation", "JobControlUpdateTooltip"},
         {true, {}, "UpdateCustomArchiveOperation", "JobControlCustomTooltip"}},
        {"an update of chosen backups", Disc::ArchiveOfThis, true,
         QVariantMap{{"incgen", true}, {"inctm", true}, {"seltm", QStringList{Bundle}}},
         {true, {}, "UpdateArchiveOperation", "JobControlUpdateTooltip"},
         {true, Return, "UpdateCustomArchiveOperation", "JobControlCustomUpdateTooltip"}},
        {"an update that does not fit", Disc::ArchiveOfThis, false, std::nullopt,
         {false, {}, "UpdateArchiveOperation", "JobControlNoCapacityTooltip"},
         {true, Return, "UpdateCustomArchiveOperation", "JobControlCustomTooltip"}},
        {"a new archive that does not fit", Disc::Empty, false, std::nullopt,
         {false, {}, "GenericArchiveOperation", "JobControlNoCapacityTooltip"},
         {true, {}, "CustomArchiveOperation", "JobControlCustomTooltip"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every row builds the directory afresh, so an archive from the row before cannot turn a
        // new archive into an update. The Missing row stops after this removal.
        QDir(QString::fromStdString(root)).removeRecursively();
        if (c.disc != Disc::Missing) {
            ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        }
        if (c.disc == Disc::ArchiveOfThis) {
            // The source's own UUID goes into the metadata; that match is what makes the pair an
            // update.
            ASSERT_TRUE(ArchiveMetadata::createAt(root, {src.volume->UUID(), QStringLiteral("Backups"), std::nullopt},
                                                  {QStringLiteral("d"), QStringLiteral("Disc"), std::nullopt}, true));
        }
        const FileContainerPtr dst = c.disc == Disc::None ? nullptr : destination(root, c.room ? 1000000000 : 100000000);
        // The recent choice is cleared and, where the row has one, stored before choose(), because
        // the status update in there is what sets the buttons.
        UserDefaults::standard().removeObject(QStringLiteral("RecentSrc"));
        if (c.recent && dst) {
            const QVariantMap &r = *c.recent;
            // The backups flag comes before the general files flag here, the reverse of the order
            // in the rows. A key absent from the map would read as false.
            AppPreferences::updateRecentSrc(src.volume->UUID(), dst->UUID(), r.value("inctm").toBool(),
                                            r.value("incgen").toBool(),
                                            r.contains("seltm") ? std::optional(r.value("seltm").toStringList())
                                                                : std::nullopt);
        }
        // Titles left from the case before are kept where none is set.
        startButton()->setText(QStringLiteral("before"));
        customizeButton()->setText(QStringLiteral("before"));
        choose(src.volume, dst);
        for (const auto &[button, expected] : {std::pair{startButton(), c.start}, std::pair{customizeButton(), c.customize}}) {
            SCOPED_TRACE(button->objectName().toStdString());
            EXPECT_EQ(button->isEnabled(), expected.enabled);
            EXPECT_EQ(keyEquivalent(button), expected.key);
            // The key shown and Qt's own default flag must agree, or Return would press another
            // button than the one marked.
            EXPECT_EQ(button->isDefault(), expected.key == Return);
            EXPECT_EQ(button->text(), expected.title ? text(expected.title) : QStringLiteral("before"));
            EXPECT_EQ(button->toolTip(), text(expected.tip));
        }
        // A description depends on a usable directory, not on room: the rows that do not fit have
        // one too, although their start button is off.
        EXPECT_EQ(bool(control.currentDesc()), c.disc == Disc::Empty || c.disc == Disc::ArchiveOfThis);
    }
}

TEST_F(JobControlTest, StartHandsOnTheWholeSourceAndCustomizeTheRecentChoice)
{
    // Makes the pair an update. Together with the chosen backup stored below, this gives Return to
    // the customize button, which the second half of the test needs.
    ASSERT_TRUE(ArchiveMetadata::createAt(root, {src.volume->UUID(), QStringLiteral("Backups"), std::nullopt},
                                          {QStringLiteral("d"), QStringLiteral("Disc"), std::nullopt}, true));
    const FileContainerPtr dst = destination(root);
    writeFile(source / "notes.txt", "n");
    AppPreferences::updateRecentSrc(src.volume->UUID(), dst->UUID(), true, false, QStringList{Bundle});
    choose(src.volume, dst);
    ASSERT_TRUE(startButton()->isEnabled());
    // Proves that the recent choice, without general files, has been taken over. Otherwise the
    // check that Start hands on all files could pass without Start having set anything aside.
    ASSERT_FALSE(selections.includeGeneral());

    startButton()->click();
    finishSwap();
    EXPECT_EQ(panelView()->currentPanel(), confirmationPanel);
    EXPECT_EQ(confirmation.src(), src.volume);
    EXPECT_EQ(confirmation.desc(), control.currentDesc());
    EXPECT_FALSE(confirmation.selectedBackups()) << "all backups";
    EXPECT_EQ(confirmationPanel->exclusions()->text(), text("ArchivingAllFiles")) << "and all other files";
    confirmationPanel->buttonTwo()->click(); // Cancel
    finishSwap();
    EXPECT_EQ(panelView()->currentPanel(), startPanel);

    // Customize is the default button here: Return takes it, to the recent choice.
    ASSERT_EQ(keyEquivalent(customizeButton()), Return);
    window->activateWindow();
    // The key goes to the window and not to the button, so the window has to find its default
    // button by itself.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &release);
    waitUntil([&] { return panelView()->currentPanel() == customizePanel; }, 2000);
    finishSwap();
    // The result of the wait above is not used; this assertion decides whether the panel came.
    ASSERT_EQ(panelView()->currentPanel(), customizePanel);
    EXPECT_FALSE(customize.includeGeneralItems());
    EXPECT_TRUE(customize.includeTMBackups());
    EXPECT_EQ(customize.selectedTMBackups(), QStringList{Bundle});
    EXPECT_FALSE(customize.doPartialBackup());
    customizePanel->cancelButton()->click();
    finishSwap();
    EXPECT_EQ(panelView()->currentPanel(), startPanel);
    // Both ways were cancelled, so nothing may have reached the recorder.
    EXPECT_TRUE(starter.jobs.isEmpty());

    // A job starts: the menus go off for good.
    SelectionController menus;
    menus.setSrcButton(startPanel->srcButton());
    menus.setDstButton(startPanel->dstButton());
    selections.setSelectionController(&menus);
    // Switched on first, so that the two checks after stopPanel() see a real change. The control
    // was given the selections, and the selections these menus.
    menus.setIsEnabled(true);
    control.stopPanel();
    EXPECT_FALSE(startPanel->srcButton()->isEnabled());
    EXPECT_FALSE(startPanel->dstButton()->isEnabled());
}

TEST_F(JobControlTest, ARefusedHandOnReturnsToTheStartPanelWithTheError)
{
    // The destination's root went away: no description, and none can be made.
    const FileContainerPtr dst = destination(root);
    ::rmdir(root.c_str());
    choose(src.volume, dst);
    // The destination was made while its directory still existed and was removed afterwards, so a
    // container is chosen but no description can be had for it.
    ASSERT_FALSE(control.currentDesc());
    ASSERT_FALSE(startButton()->isEnabled());
    SeenSheet seen;
    // The answer to the sheet is arranged before start(), which brings it up.
    whenSheetShows(&seen, pressing(text("OK")));
    // Called directly because the button is disabled and a click on it would do nothing.
    control.start();
    finishSwap();
    EXPECT_EQ(panelView()->currentPanel(), startPanel);
    ASSERT_TRUE(seen.shown) << "the error is shown";
    EXPECT_TRUE(seen.text.contains(text("WalkerErrorDestDesc"))) << seen.text.toStdString();
    EXPECT_TRUE(starter.jobs.isEmpty());
}

TEST_F(JobControlTest, WithoutAccessTheButtonsAreOffAndTheUserIsToldOnce)
{
    // A destination the application may not write.
    std::unique_ptr<Mount> readOnly;
    // Permission bits do not stop root from writing, so for root a read-only bind mount takes the
    // place of chmod. The fixture's root then points to that view, so the destination lies on it.
    if (isRoot()) {
        const std::string view = disc / "view";
        readOnly = Mount::bindReadOnly(root, view);
        ASSERT_TRUE(readOnly);
        root = view;
    } else {
        ::chmod(root.c_str(), 0555);
    }
    const FileContainerPtr dst = destination(root);
    // Declared after the destination is made and lasting to the end of the test; its destructor
    // restores the detection.
    Sandboxed sandbox;
    ASSERT_TRUE(MacOSVersion::inSandbox());
    ASSERT_FALSE(MacOSVersion::sandboxDisksAllowed());

    int alerts = 0;
    SeenSheet seen;
    // Must be in place before choose(): the alert is expected to have been shown and answered by
    // the time that call returns, as the assertion right after it has no wait.
    whenSheetShows(&seen, [&](QMessageBox *box) {
        // Further changes while it is up: no second alert.
        selections.updateStatus();
        selections.updateStatus();
        // Counts the message boxes visible while the first is still up. A second alert from either
        // update would make this 2 instead of 1.
        for (QWidget *w : QApplication::topLevelWidgets())
            alerts += qobject_cast<QMessageBox *>(w) && w->isVisible();
        box->accept();
    });
    choose(src.volume, dst);
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(alerts, 1);
    EXPECT_EQ(seen.text, text("JobControlNoAccess"));
    // The two names fill the text in this order: the source's, then the destination's.
    EXPECT_EQ(seen.informative,
              formatWithObjects(text("JobControlNoAccessExplain"), {QStringLiteral("Backups"), dst->displayName()}));
    EXPECT_EQ(seen.parent, window.get());
    EXPECT_FALSE(startButton()->isEnabled());
    EXPECT_FALSE(customizeButton()->isEnabled());
    // Lack of access leaves no tooltip, unlike lack of room, which explains itself in one; here
    // the alert has already told the user.
    EXPECT_TRUE(startButton()->toolTip().isEmpty());
    ::chmod(root.c_str(), 0755);
}
