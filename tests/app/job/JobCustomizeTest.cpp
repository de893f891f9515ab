/*
 * Drives the panel in which a user chooses what part of a backup volume is archived, using real
 * widgets and real folders on disk. The fixture builds a source folder, connects the outline model
 * to its panel and to the confirmation step, and gives both a recording navigator. A test enters
 * through customizeArchive, ticks rows or presses buttons, and reads back row states, button
 * states and what the confirmation received. The last test needs none of this and calls a static
 * text function on two bare labels.
 */
#include "app/job/JobConfirmation.h"
#include "app/job/JobCustomize.h"
#include "BackupFixture.h"
#include "JobTestSupport.h"
#include "kit/Localized.h"
#include "Sheets.h"

#include <QHeaderView>
#include <QMouseEvent>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// The leading slash makes this a path relative to the source's root. The same form appears in the
// description column and in the lists of selected backups, so these strings can be compared with
// both directly.
const QString Mac = QStringLiteral("/Mac_0017f2c3a4b5.sparsebundle");
const QString Mini = QStringLiteral("/Mini_00aabbccddee.sparsebundle");

// Expected texts are looked up by key, so the tests compare against the wording of whatever
// language is in use.
QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

// Sets nothing but the kind. This lets a test pick any kind of job without preparing a disc whose
// contents would lead to it.
JobDescriptionPtr descriptionOfKind(JobKind kind)
{
    auto desc = std::make_shared<JobDescription>();
    desc->setJobKind(kind);
    return desc;
}

// A backup volume's top level: two Time Machine backups among things that are
// no backups of their own.
void buildSource(const std::string &root)
{
    writeBundleSkeleton(root + native(Mac), true, 4096);
    writeBundleSkeleton(root + native(Mini), true, 4096);
    ::mkdir((root + "/Photos").c_str(), 0755);
    writeBundleSkeleton(root + "/Photos/Inner.sparsebundle", false, 4096); // not at the top
    ::mkdir((root + "/.Spotlight-V100").c_str(), 0755);
    ::mkdir((root + "/.Trashes").c_str(), 0755);
    // Built like the two real backups but one level down in a system folder, so it must not be
    // listed either.
    writeBundleSkeleton(root + "/.Trashes/Thrown_001122334455.sparsebundle", true, 4096);
    writeFile(root + "/notes.txt", "notes");
    // A regular file with the right ending: the name alone must not make something a backup.
    writeFile(root + "/File.sparsebundle", "a file of a bundle's name");
    ::mkdir((root + "/Empty.sparsebundle").c_str(), 0755); // no token, no Info.plist
}

class JobCustomizeTest : public MainWindowFixture {
protected:
    // The base comes first because the panel view used below belongs to it. The panel, the view
    // and the two collaborators are set before awakeFromNib, which by its Cocoa meaning runs once
    // the connections are made.
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        buildSource(source.path());
        panel = new CustomizePanel;
        customize.setCustomizePanel(panel);
        customize.setPanelView(panelView());
        customize.setJobControl(&navigator);
        customize.setJobConfirmation(&confirmation);
        customize.awakeFromNib();
        confirmationPanel = new ConfirmationPanel;
        confirmation.setConfirmationPanel(confirmationPanel);
        confirmation.setPanelView(panelView());
        confirmation.setJobControl(&navigator);
        confirmation.setJobProgress(&starter);
    }
    // Both panels are created without a parent and are deleted here by hand, after the base has
    // taken down its part. This relies on the base leaving them alive: a widget still owned by a
    // destroyed window would already be gone.
    void TearDown() override
    {
        MainWindowFixture::TearDown();
        delete panel;
        delete confirmationPanel;
    }
    // Opens the panel for the fixture's source and waits until it has replaced the previous one.
    // The two flags are neighbours of the same type, Time Machine first and general second, so a
    // swapped call compiles. A failed assertion leaves only this helper, not the calling test.
    void show(JobKind kind, bool timeMachine, bool general, const std::optional<QStringList> &selection,
              bool partial = false)
    {
        ASSERT_TRUE(customize.customizeArchive(src.volume, dst, descriptionOfKind(kind), timeMachine, general,
                                               partial, selection, nullptr));
        finishSwap();
    }
    // The top level has a fixed order: row 0 holds the general files, row 1 the Time Machine
    // backups with one child for each bundle.
    QModelIndex generalRow() const { return customize.index(0, JobCustomize::CheckboxColumn); }
    QModelIndex timeMachineRow() const { return customize.index(1, JobCustomize::CheckboxColumn); }
    // Finds a backup by its path, since the rows follow no order a test could rely on. A miss is
    // reported as a failure here, because the invalid index returned would otherwise read as state
    // 0 and pass for an unticked box.
    QModelIndex backupRow(const QString &bundle) const
    {
        for (int i = 0; i < customize.rowCount(timeMachineRow()); ++i) {
            const QModelIndex row = customize.index(i, JobCustomize::CheckboxColumn, timeMachineRow());
            if (customize.index(i, JobCustomize::DescriptionColumn, timeMachineRow()).data() == bundle)
                return row;
        }
        ADD_FAILURE() << "no row for " << bundle.toStdString();
        return {};
    }
    // The edit role uses 1 for on, 0 for off and -1 for mixed. These are not Qt's check states,
    // where checked is 2 and partially checked is 1.
    int state(const QModelIndex &row) const { return row.data(Qt::EditRole).toInt(); }
    // Takes the same way into the model as a view does when a box is clicked, so the propagation
    // between parent and children runs too.
    void set(const QModelIndex &row, Qt::CheckState state) { customize.setData(row, state, Qt::CheckStateRole); }

    // The order of these members matters: src is initialised from source and dst from disc, so the
    // folders must be declared first. On destruction the models go before the navigator and the
    // starter they point to.
    TempDir source, disc;
    ServerVolume src{source.path()};
    FileContainerPtr dst = discAt(disc.path());
    RecordingNavigator navigator;
    RecordingStarter starter;
    JobConfirmation confirmation;
    JobCustomize customize;
    CustomizePanel *panel = nullptr;
    ConfirmationPanel *confirmationPanel = nullptr;
};

} // namespace

TEST_F(JobCustomizeTest, TheOutlineListsTheBackupsAtTheTopOfTheSource)
{
    show(JobKindCreateArchive, true, true, std::nullopt);
    EXPECT_EQ(panelView()->currentPanel(), panel);
    ASSERT_EQ(customize.rowCount(), 2);
    EXPECT_EQ(customize.index(0, JobCustomize::NameColumn).data(), text("CustomizeGeneral"));
    EXPECT_EQ(customize.index(1, JobCustomize::NameColumn).data(), text("CustomizeTimeMachine"));
    EXPECT_FALSE(customize.hasChildren(generalRow()));
    // General files can have no children at all, which is different from a Time Machine row whose
    // list is there but empty.
    EXPECT_FALSE(customize.dataStore()[0].children.has_value());

    // Only the bundles at the top, not the ones in folders, system items,
    // files of a bundle's name or folders without a bundle's files.
    std::set<std::pair<QString, QString>> listed;
    for (int i = 0; i < customize.rowCount(timeMachineRow()); ++i)
        listed.insert({customize.index(i, JobCustomize::NameColumn, timeMachineRow()).data().toString(),
                       customize.index(i, JobCustomize::DescriptionColumn, timeMachineRow()).data().toString()});
    // Comparing sets leaves the order of the rows open. The name column shows the part before the
    // underscore, so Mac_0017f2c3a4b5 is listed as Mac, with the full path beside it.
    EXPECT_EQ(listed, (std::set<std::pair<QString, QString>>{{QStringLiteral("Mac"), Mac},
                                                              {QStringLiteral("Mini"), Mini}}));
    // The check boxes stand first and nothing can be selected or dragged.
    EXPECT_EQ(panel->outline()->header()->visualIndex(JobCustomize::CheckboxColumn), 0);
    EXPECT_EQ(panel->outline()->selectionMode(), QAbstractItemView::NoSelection);
    EXPECT_TRUE(customize.flags(generalRow()) & Qt::ItemIsUserCheckable);
    EXPECT_FALSE(customize.flags(generalRow()) & (Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled));
    EXPECT_FALSE(customize.canDropMimeData(nullptr, Qt::CopyAction, 0, 0, {}));
}

TEST_F(JobCustomizeTest, CheckBoxesStartFromTheRecentChoice)
{
    // The four numbers are expected states in the edit role's values, and ok tells whether the OK
    // button is enabled. With only Mac selected out of two, Mac is 1, Mini is 0 and the parent
    // becomes -1. A selection that matches no present backup leaves both at 0 and turns the parent
    // to 0 although its flag was true; OK then depends on the general files.
    const struct {
        const char *what;
        bool general, timeMachine;
        std::optional<QStringList> selection;
        int generalState, timeMachineState, mac, mini;
        bool ok;
    } cases[] = {
        {"everything", true, true, std::nullopt, 1, 1, 1, 1, true},
        {"no backups", true, false, std::nullopt, 1, 0, 0, 0, true},
        {"nothing", false, false, std::nullopt, 0, 0, 0, 0, false},
        {"one backup chosen", false, true, QStringList{Mac}, 0, -1, 1, 0, true},
        {"both chosen", false, true, QStringList{Mini, Mac}, 0, 1, 1, 1, true},
        {"a chosen backup that is gone", true, true, QStringList{QStringLiteral("/Gone_00.sparsebundle")}, 1, 0, 0,
         0, true},
        {"an empty choice is no choice", false, true, QStringList{}, 0, 1, 1, 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The same model and panel are used for all cases in turn, so each call must also replace
        // the ticks left by the case before.
        show(JobKindCreateArchive, c.timeMachine, c.general, c.selection);
        EXPECT_EQ(state(generalRow()), c.generalState);
        EXPECT_EQ(state(timeMachineRow()), c.timeMachineState);
        EXPECT_EQ(state(backupRow(Mac)), c.mac);
        EXPECT_EQ(state(backupRow(Mini)), c.mini);
        // The same state seen through Qt's role: -1 has to arrive as partially checked, or the
        // view could not draw the mixed box.
        EXPECT_EQ(timeMachineRow().data(Qt::CheckStateRole).toInt(),
                  c.timeMachineState == -1 ? Qt::PartiallyChecked : c.timeMachineState ? Qt::Checked : Qt::Unchecked);
        EXPECT_EQ(panel->okButton()->isEnabled(), c.ok);
    }
}

TEST_F(JobCustomizeTest, ASourceWithoutBackupsHasAnEmptyTimeMachineRow)
{
    // Declared before the volume that refers to its path, so the folder outlives it.
    TempDir plain;
    writeFile(plain / "readme.txt", "x");
    ServerVolume other(plain.path(), QStringLiteral("Capsule"), QStringLiteral("Plain"));
    ASSERT_TRUE(customize.customizeArchive(other.volume, dst, descriptionOfKind(JobKindCreateArchive), true, false,
                                           false, std::nullopt, nullptr));
    ASSERT_EQ(customize.rowCount(), 2);
    ASSERT_TRUE(customize.dataStore()[1].children.has_value()) << "present even when empty";
    EXPECT_TRUE(customize.dataStore()[1].children->isEmpty());
    // The flag asked for Time Machine backups, but with none found the row starts off. General
    // files are off as well, so there is nothing to copy and OK is disabled.
    EXPECT_EQ(state(timeMachineRow()), 0);
    EXPECT_FALSE(panel->okButton()->isEnabled());
    // Clicked, it is on with nothing under it.
    set(timeMachineRow(), Qt::Checked);
    // With no children to derive a state from, the row keeps the value it was given, and that is
    // enough to enable OK.
    EXPECT_EQ(state(timeMachineRow()), 1);
    EXPECT_TRUE(panel->okButton()->isEnabled());
}

TEST_F(JobCustomizeTest, ChecksPropagateBetweenTheTimeMachineRowAndItsBackups)
{
    // General files are left off, so that the OK button depends on the backups alone.
    show(JobKindCreateArchive, true, false, QStringList{Mac});
    ASSERT_EQ(state(timeMachineRow()), -1);

    // A click on the mixed row, through the outline itself, turns it and every backup on.
    QTreeView *outline = panel->outline();
    // The row only has a rectangle once the outline is laid out in the shown panel, which the swap
    // in show provides.
    const QRect cell = outline->visualRect(timeMachineRow());
    ASSERT_TRUE(cell.isValid());
    // A click toggles the box only when it lands on the indicator, whose place in the cell depends
    // on the style. The style is therefore asked for it, with an option that announces a check
    // indicator.
    QStyleOptionViewItem option;
    option.initFrom(outline);
    option.rect = cell;
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box = outline->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, outline);
    // Both events are needed, as Qt's item delegate toggles on the release. The buttons argument
    // describes the state after the event, so it is the left button on the press and none on the
    // release.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(box.center()), outline->viewport()->mapToGlobal(QPointF(box.center())),
                          Qt::LeftButton, type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(outline->viewport(), &event);
    }
    EXPECT_EQ(state(timeMachineRow()), 1);
    EXPECT_EQ(state(backupRow(Mac)), 1);
    EXPECT_EQ(state(backupRow(Mini)), 1);

    // One off: mixed; the last one off: the row is off, and with the general
    // files off too there is nothing to copy.
    set(backupRow(Mini), Qt::Unchecked);
    // Mac is still on and Mini is off, so the parent is mixed. A mixed row still means something
    // to copy, and OK stays enabled.
    EXPECT_EQ(state(timeMachineRow()), -1);
    EXPECT_TRUE(panel->okButton()->isEnabled());
    set(backupRow(Mac), Qt::Unchecked);
    EXPECT_EQ(state(timeMachineRow()), 0);
    EXPECT_FALSE(panel->okButton()->isEnabled());
    set(generalRow(), Qt::Checked);
    // Either of the two top rows is enough to enable OK; the backups are all off at this point.
    EXPECT_TRUE(panel->okButton()->isEnabled());
    // A mixed value handed in counts as on.
    customize.setObjectValue(-1, JobCustomize::CheckboxColumn, backupRow(Mac));
    EXPECT_EQ(state(backupRow(Mac)), 1);
    EXPECT_EQ(state(timeMachineRow()), -1);
    set(timeMachineRow(), Qt::Unchecked);
    // Switching the parent off from the mixed state also reaches the child that was on.
    EXPECT_EQ(state(backupRow(Mac)), 0);
    EXPECT_EQ(state(backupRow(Mini)), 0);
}

TEST_F(JobCustomizeTest, OkHandsTheChoiceToTheConfirmation)
{
    // The selection is empty of value in two different situations: when all backups are ticked and
    // when none is. Only the timeMachine flag tells them apart. A list is handed on just for a
    // true subset, as with Mini alone.
    const struct {
        const char *what;
        Qt::CheckState general, mac, mini;
        bool timeMachine;
        std::optional<QStringList> selection;
        const char *exclusions;
    } cases[] = {
        {"all", Qt::Checked, Qt::Checked, Qt::Checked, true, std::nullopt, "ArchivingAllFiles"},
        {"no backups", Qt::Checked, Qt::Unchecked, Qt::Unchecked, false, std::nullopt, "ExcludingTimeMachineFiles"},
        {"one backup", Qt::Unchecked, Qt::Unchecked, Qt::Checked, true, QStringList{Mini}, "SelectedTimeMachineFiles"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts again with everything ticked, so that a case does not depend on the choice made
        // in the one before.
        show(JobKindUpdateArchive, true, true, std::nullopt);
        set(generalRow(), c.general);
        set(backupRow(Mac), c.mac);
        set(backupRow(Mini), c.mini);
        panel->okButton()->click();
        finishSwap();
        EXPECT_EQ(panelView()->currentPanel(), confirmationPanel);
        // The confirmation was given the source by the click on OK; the test never sets it itself.
        EXPECT_EQ(confirmation.src(), src.volume);
        EXPECT_EQ(confirmation.selectedBackups(), c.selection);
        EXPECT_EQ(customize.includeTMBackups(), c.timeMachine);
        EXPECT_EQ(customize.includeGeneralItems(), c.general == Qt::Checked);
        EXPECT_EQ(confirmationPanel->exclusions()->text(), text(c.exclusions));
        EXPECT_EQ(confirmationPanel->partialDesc()->text(), QString());
    }
    // The title of the OK button follows the kind of job, and it must change when the same panel
    // is opened again for another kind.
    EXPECT_EQ(panel->okButton()->text(), text("UpdateArchiveOperation"));
    show(JobKindCreateArchive, true, true, std::nullopt);
    EXPECT_EQ(panel->okButton()->text(), text("GenericArchiveOperation"));

    panel->cancelButton()->click();
    // A count of exactly one also shows that the three clicks on OK above did not return to the
    // navigator.
    EXPECT_EQ(navigator.returned, 1);
    // OK leads to the confirmation and no further, so no job may have been started by now.
    EXPECT_TRUE(starter.jobs.isEmpty());
}

TEST_F(JobCustomizeTest, ThePartialOptionIsOfferedForUpdatesAndAskedAbout)
{
    show(JobKindCreateArchive, true, true, std::nullopt);
    // isHidden reports whether the button itself was hidden, whereas isVisible would also be false
    // because of a hidden parent.
    EXPECT_TRUE(panel->partialButton()->isHidden()) << "not for a job that creates an archive";
    show(JobKindOverwriteArchive, true, true, std::nullopt);
    EXPECT_TRUE(panel->partialButton()->isHidden());

    show(JobKindUpdateFolderArchive, true, true, std::nullopt);
    ASSERT_FALSE(panel->partialButton()->isHidden());
    EXPECT_FALSE(panel->partialButton()->isChecked());
    // Cancel comes first because it leaves the option off again, so the second click switches it
    // on and asks once more. Confirm leaves it on for the steps after the loop.
    for (const char *answer : {"PartialAlertCancelButton", "PartialAlertConfirmButton"}) {
        SCOPED_TRACE(answer);
        panel->partialButton()->click();
        QMessageBox *sheet = waitForSheet();
        ASSERT_TRUE(sheet);
        EXPECT_EQ(sheet->text(), text("PartialAlertMessage"));
        EXPECT_EQ(sheet->parentWidget(), window.get());
        EXPECT_EQ(buttonTitles(sheet), QStringList({text("PartialAlertConfirmButton"), text("PartialAlertCancelButton")}));
        ASSERT_TRUE(clickButton(sheet, text(answer)));
        EXPECT_EQ(panel->partialButton()->isChecked(), QByteArray(answer) == "PartialAlertConfirmButton");
    }
    // Switching it off asks nothing; switched on, the job is partial.
    panel->partialButton()->click();
    EXPECT_FALSE(visibleMessageBox());
    EXPECT_FALSE(panel->partialButton()->isChecked());
    // setChecked emits toggled but not clicked, and the test goes straight on to OK without a
    // sheet to answer.
    panel->partialButton()->setChecked(true);
    panel->okButton()->click();
    EXPECT_TRUE(customize.doPartialBackup());
    EXPECT_EQ(confirmationPanel->partialDesc()->text(), text("PartialUpdate"));
}

TEST_F(JobCustomizeTest, ARefusedConfirmationIsShownAndTheUserStays)
{
    // No description, and a destination whose root cannot be listed: the
    // confirmation can make none and refuses.
    FileContainerPtr gone = discAt(disc / "gone");
    // The missing description is accepted here. It only matters on OK, when the confirmation tries
    // to make one from the destination.
    ASSERT_TRUE(customize.customizeArchive(src.volume, gone, nullptr, true, true, false, std::nullopt, nullptr));
    finishSwap();
    SeenSheet seen;
    // Set up before the click, so that the answer is ready even if the sheet runs its own event
    // loop and click does not return until it is closed.
    whenSheetShows(&seen, pressing(text("OK")));
    panel->okButton()->click();
    EXPECT_TRUE(seen.shown) << "the refusal is shown";
    EXPECT_FALSE(seen.text.isEmpty());
    EXPECT_EQ(panelView()->currentPanel(), panel);
    // A refusal neither moves on nor goes back: the choice stays on screen for another attempt.
    EXPECT_EQ(navigator.returned, 0);
}

TEST_F(JobCustomizeTest, ASourceThatCannotBeWalkedClearsTheOutlineAndSaysSo)
{
    // A good source is shown first, so that there are rows which the failing one has to clear.
    show(JobKindCreateArchive, true, true, std::nullopt);
    ASSERT_EQ(customize.rowCount(timeMachineRow()), 2);

    TempDir other;
    ServerVolume vanished(other / "unmounted", QStringLiteral("Capsule"), QStringLiteral("Vanished"));
    // The call still answers true. The failure to read the source is told by a sheet, not by the
    // return value.
    ASSERT_TRUE(customize.customizeArchive(vanished.volume, dst, descriptionOfKind(JobKindCreateArchive), true,
                                           true, false, std::nullopt, nullptr));
    QMessageBox *sheet = waitForSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->text().contains(QStringLiteral("Vanished")));
    EXPECT_EQ(customize.rowCount(), 0) << "no backups of another source left to choose";
    EXPECT_FALSE(panel->okButton()->isEnabled());
    // Closes the sheet so that it is not left open when the window is taken down.
    sheet->accept();
}

TEST(JobCustomizeTexts, ExclusionAndPartialTexts)
{
    // One path has an underscore and one has a folder but no underscore. The tool tip shortens
    // them to Mac and Disk, dropping folder, ending and whatever follows the underscore.
    const QStringList selection{Mac, QStringLiteral("/Images/Disk.sparsebundle")};
    // An empty list counts like no list. A selection matters only while Time Machine backups are
    // included: without them it changes neither the text nor the tool tip. With neither part
    // included the text is empty and the colour normal.
    const struct {
        bool general, timeMachine;
        std::optional<QStringList> selection;
        const char *key; // none: empty
        bool red;
        QString tip;
    } cases[] = {
        {true, true, std::nullopt, "ArchivingAllFiles", false, {}},
        {true, true, QStringList{}, "ArchivingAllFiles", false, {}},
        {true, true, selection, "GeneralAndSelectedTimeMachineFiles", true, QStringLiteral("Mac, Disk")},
        {true, false, std::nullopt, "ExcludingTimeMachineFiles", true, {}},
        {true, false, selection, "ExcludingTimeMachineFiles", true, {}},
        {false, true, std::nullopt, "ExcludingGeneralFiles", false, {}},
        {false, true, selection, "SelectedTimeMachineFiles", true, QStringLiteral("Mac, Disk")},
        {false, false, std::nullopt, nullptr, false, {}},
        {false, false, selection, nullptr, false, {}},
    };
    // The same two labels serve all cases, so a red colour or a tool tip from one case must be
    // reset by the next call.
    QLabel exclusions, partial;
    // Read before the first call, while the palette is still untouched.
    const QColor normal = exclusions.palette().color(QPalette::WindowText);
    for (const auto &c : cases) {
        // The partial text is independent of the exclusions, so each case runs with it off and on.
        for (bool doPartial : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.general << c.timeMachine << c.selection.has_value() << doPartial);
            JobCustomize::setExclusionDescription(&exclusions, &partial, c.general, c.timeMachine, doPartial,
                                                  c.selection);
            EXPECT_EQ(exclusions.text(), c.key ? text(c.key) : QString());
            EXPECT_EQ(exclusions.palette().color(QPalette::WindowText), c.red ? QColor(Qt::red) : normal);
            EXPECT_EQ(exclusions.toolTip(), c.tip);
            EXPECT_EQ(partial.text(), doPartial ? text("PartialUpdate") : QString());
            EXPECT_EQ(partial.palette().color(QPalette::WindowText), doPartial ? QColor(Qt::red) : normal);
        }
    }
}
