// The selection rules as tables over volumes with given facts: what each menu
// leaves out, what it disables and why, which capability is missing first,
// whether the destination is large enough, the include defaults, and the
// free-space question with its remembered answers (a real alert sheet).
#include "app/selection/SelectionModel.h"
#include "containers/ContainerMonitor.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/ui/AlertSheet.h"
#include "platform/core/UserDefaults.h"

#include "SelectionFixtures.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFile>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>

using namespace plenar;
using namespace plenar::test;

namespace {

// Keys under which the two permissions are stored. SetUp removes them and the first table switches
// them per row, so the spelling has to match what the selection rules read.
const QString AllowRemote = QStringLiteral("AllowRemoteDestination");
const QString AllowForeign = QStringLiteral("AllowForeignFilesystems");

// What the log file gained since the mark.
class LogMark {
public:
    // Remembers the current length of the log. A log file that does not exist yet has size 0, so
    // everything written later counts as gained.
    LogMark() : at_(QFile(DebugLog::getLogFile()).size()) {}
    QString text() const
    {
        QFile f(DebugLog::getLogFile());
        // A log that cannot be opened reads as an empty string, the same as one that gained
        // nothing.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // Skips what was there before the mark, so a row of a table cannot be satisfied by a line
        // that an earlier row logged.
        f.seek(at_);
        return QString::fromUtf8(f.readAll());
    }

private:
    qint64 at_;
};

// Answers the free-space questions as they come, writing down what they said.
struct Questions {
    // A copy of what one alert showed, taken before a button is pressed, because the box may be
    // gone once the rule call returns.
    struct Asked {
        QString text, informative;
        QStringList buttons;
        bool checkBoxShown = false, checkedAtFirst = false;
        Qt::WindowModality modality = Qt::NonModal;
        QWidget *parent = nullptr;
    };
    QList<Asked> asked;
    // Text of the button to click, compared with the visible label and so localized as well. It is
    // read at the moment of the click, so a test can change it between two questions.
    QString press = appLocalizedString(QStringLiteral("TardisAllow"));
    bool remember = false;

    // The call that asks does not return until its alert is answered, so the test body cannot
    // press anything itself. A timer does it instead: it fires inside the event loop that runs
    // while the alert is open and looks through the top-level windows every 10 ms.
    Questions()
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                // A box can still be visible at a later tick. The property set on it keeps it from
                // being recorded and clicked a second time.
                if (!box || !box->isVisible() || box->property("answered").toBool())
                    continue;
                box->setProperty("answered", true);
                // Recorded before the check box is touched below, so checkedAtFirst holds the
                // state the alert opened with and not the one set here.
                Asked a{box->text(), box->informativeText(), {}, box->checkBox() != nullptr,
                        box->checkBox() && box->checkBox()->isChecked(), box->windowModality(), box->parentWidget()};
                for (QAbstractButton *b : box->buttons())
                    a.buttons << b->text();
                asked << a;
                // Has to come before the click: the click ends the question, and the check box
                // must by then say whether to remember the answer.
                if (box->checkBox())
                    box->checkBox()->setChecked(remember);
                // If no label equals press, nothing is clicked. Since the box is already marked as
                // answered, no later tick tries again and the asking call keeps waiting, so press
                // must name a button the alert really has.
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == press)
                        b->click();
            }
        });
        timer.start();
    }
    // Declared last and so destroyed first: no tick can reach the lists above after they are gone.
    QTimer timer;
};

// Every test gets its own model and window, while the user defaults are shared by the whole
// process and have to be reset by hand.
class Rules : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Replaces the check for an active application with a constant, so that alerts do not
        // depend on which window has the focus during the run. TearDown puts an empty function
        // back.
        Alert::setApplicationActiveTest([] { return true; });
        // The tests below write preferences themselves. Without this, a permission or a recent
        // entry left by one test would change the outcome of the next.
        UserDefaults::standard().removeObject(AllowRemote);
        UserDefaults::standard().removeObject(AllowForeign);
        UserDefaults::standard().removeObject(QStringLiteral("DazadiStatus"));
        UserDefaults::standard().removeObject(QStringLiteral("RecentSrc"));
        window_.resize(500, 400);
        window_.show();
    }
    void TearDown() override { Alert::setApplicationActiveTest({}); }

    // Given to the rules as the window for their questions, and compared later with the parent of
    // the alert.
    QMainWindow window_;
    // Answers that are not to be remembered live in the model, so a new one for each test also
    // starts without them.
    SelectionModel model_;
};

// Each row builds one volume, asks the model about it once and checks both the verdict and the
// line logged for it. Where several rules apply, the logged reason shows which one was tested
// first.
TEST_F(Rules, WhatEachMenuLeavesOutFirstRuleFirst)
{
    // Two possible homes for a disk image, a share of a server and a local disc. The rows with the
    // same image name on each show that the name alone does not exclude a volume.
    const auto afp = discVolume(shareFacts("/media/Share", "Capsule", "Backups"));
    const auto plainParent = discVolume("/media/Plain");
    struct Case {
        const char *what;
        // A function and not a value, so that a row can start from the usual facts and alter a
        // single one in place.
        std::function<volumes::VolumeInfo()> facts;
        bool dst;
        QStringList settings; // switched on
        // Null for a plain volume. Otherwise the volume is built as an image lying on this parent,
        // and imageName is used.
        DiscVolumePtr imageParent;
        const char *imageName;
        bool excluded;
        const char *logLine; // the reason logged, or "" for none
    } cases[] = {
        {"a local native disc", [] { return volumeFacts("/media/Disc"); }, true, {}, nullptr, "", false, ""},
        {"not browsable", [] { auto f = volumeFacts("/srv/Disc"); f.browsable = false; return f; }, false, {}, nullptr,
         "", true, "Exclude /srv/Disc: not browsable"},
        {"not browsable comes before read only",
         [] { auto f = volumeFacts("/srv/Disc"); f.browsable = false; f.readOnly = true; return f; }, true, {}, nullptr,
         "", true, "Exclude /srv/Disc: not browsable"},
        {"read only, as a destination", [] { auto f = volumeFacts("/media/RO"); f.readOnly = true; return f; }, true, {},
         nullptr, "", true, "Exclude /media/RO: read only or root volume"},
        {"read only, as a source", [] { auto f = volumeFacts("/media/RO"); f.readOnly = true; return f; }, false, {},
         nullptr, "", false, ""},
        {"the root volume", [] { auto f = volumeFacts("/"); return f; }, true, {}, nullptr, "", true,
         "Exclude /: read only or root volume"},
        {"a network volume", [] { return shareFacts("/media/Office", "Office", "Files"); }, true, {}, nullptr, "", true,
         "Exclude /media/Office: remote destinations not enabled"},
        {"a network volume, allowed", [] { return shareFacts("/media/Office", "Office", "Files"); }, true, {AllowRemote},
         nullptr, "", false, ""},
        {"a foreign network volume, remote allowed", [] { return volumeFacts("/media/Export", "nfs4"); }, true,
         {AllowRemote}, nullptr, "", true, "Exclude /media/Export: foreign (not HFS(+) or AFP) filesystem not enabled"},
        {"a foreign file system", [] { return volumeFacts("/media/Stick", "vfat"); }, false, {}, nullptr, "", true,
         "Exclude /media/Stick: foreign (not HFS(+) or AFP) filesystem not enabled"},
        {"a foreign file system, allowed", [] { return volumeFacts("/media/Stick", "vfat"); }, true, {AllowForeign},
         nullptr, "", false, ""},
        {"f2fs is native", [] { return volumeFacts("/media/Flash", "f2fs"); }, true, {}, nullptr, "", false, ""},
        {"Time Machine's own image on a share", [] { return volumeFacts("/media/Time Machine Backups"); }, false, {},
         afp, "Time Machine Backups", true, "Exclude /media/Time Machine Backups: probably a TM image mounted by Time Machine"},
        {"another image on a share", [] { return volumeFacts("/media/Pictures"); }, true, {}, afp, "Pictures", false, ""},
        {"that name on a local disc", [] { return volumeFacts("/media/Time Machine Backups"); }, true, {}, plainParent,
         "Time Machine Backups", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both keys are written for every row, switched off as well as on. Otherwise AllowRemote,
        // on for the allowed network volume, would still be on for the foreign stick two rows
        // later.
        for (const QString &key : {AllowRemote, AllowForeign})
            AppPreferences::setBool(c.settings.contains(key), key);
        DiscVolumePtr volume;
        if (c.imageParent) {
            // The image's path is put together from its parent, for example /media/Share/Time
            // Machine Backups.sparsebundle for the excluded row.
            volume = discVolume(c.facts(), c.imageParent->rootPath() + "/" + c.imageName + ".sparsebundle");
            volume->setMountedImageParent(c.imageParent);
        } else {
            volume = discVolume(c.facts());
        }
        ASSERT_TRUE(volume);
        // Taken after the volume is built, so that only what the rule itself logs is looked at.
        const LogMark mark;
        EXPECT_EQ(model_.shouldExclude(volume, c.dst, nullptr, &window_), c.excluded);
        const QString logged = mark.text();
        // The line break is part of the search: the reason has to end the line, and a longer
        // message that merely begins the same way does not pass.
        if (*c.logLine)
            EXPECT_TRUE(logged.contains(QString(c.logLine) + "\n")) << logged.toStdString();
        else
            EXPECT_FALSE(logged.contains("Exclude")) << logged.toStdString();
    }
    // Servers and their volumes are sources only.
    const auto capsule = server("Capsule", {"Backups"});
    EXPECT_TRUE(model_.shouldExclude(capsule, true, nullptr, &window_));
    EXPECT_FALSE(model_.shouldExclude(capsule, false, nullptr, &window_));
    EXPECT_TRUE(model_.shouldExclude(serverVolume(capsule, "Backups"), true, nullptr, &window_));
    EXPECT_FALSE(model_.shouldExclude(serverVolume(capsule, "Backups"), false, nullptr, &window_));
}

// Asks about one menu entry at a time, given what is selected in the other menu, and checks the
// verdict together with the reason to show.
TEST_F(Rules, WhatIsDisabledAndWhy)
{
    const auto capsule = server("Capsule", {"Backups"});
    const auto backups = serverVolume(capsule, "Backups");
    const auto share = discVolume(shareFacts("/media/Backups", "Capsule", "Backups"));
    share->setAfpServerVolume(backups);
    useMount(backups, share);
    // The rows about the source's own mount rest on this link from the server volume to the
    // mounted disc. Without it they would fail for a reason that has nothing to do with the rule.
    ASSERT_EQ(backups->associatedDiscVolume(), share);
    // Its path lies below the share's mount point and its parent is the share, so it is disabled
    // along with the share once that is the source's mount. The image on the plain disc is the
    // counterpart that stays enabled.
    const auto imageOnShare = discVolume(volumeFacts("/media/Image"), "/media/Backups/Disk.sparsebundle");
    imageOnShare->setMountedImageParent(share);
    const auto disc = discVolume("/media/Disc");
    // Foreign, but enabled as long as no source is chosen, since there is nothing yet whose
    // properties it would have to keep.
    const auto stick = discVolume("/media/Stick", "vfat");
    const auto imageOnDisc = discVolume(volumeFacts("/media/Inner"), "/media/Disc/Inner.sparsebundle");
    imageOnDisc->setMountedImageParent(disc);

    // The source is mounted over the kernel's client here: its case rule is
    // that of the share, the rest as the stand-in's facts say.
    struct Case {
        const char *what;
        FileContainerPtr item;
        bool dst;
        // The choice in the opposite menu, null when there is none: the source when dst is true.
        FileContainerPtr other;
        bool disabled;
        QString reason; // null: none
    } cases[] = {
        {"a server in the source menu", capsule, false, nullptr, true, appLocalizedString("CannotSelectTMS")},
        {"a server volume in the source menu", backups, false, nullptr, false, QString()},
        {"a server volume in the destination menu", backups, true, nullptr, true,
         appLocalizedString("NoUnmountedTMSVolume")},
        {"no source: the share itself", share, true, nullptr, false, QString()},
        {"no source: a foreign disc", stick, true, nullptr, false, QString()},
        {"the source's own mount", share, true, backups, true, appLocalizedString("SameVolumeAsSource")},
        {"an image on the source's mount", imageOnShare, true, backups, true,
         appLocalizedString("ImageOnDisabledParent")},
        {"a native disc for that source", disc, true, backups, false, QString()},
        {"an image on a usable disc", imageOnDisc, true, backups, false, QString()},
        {"a disc of another server volume's choice", disc, true, disc, false, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with a text, so a call that leaves the reason untouched for an enabled item is
        // caught.
        QString reason = QStringLiteral("left over");
        EXPECT_EQ(model_.shouldDisable(c.item, c.dst, c.other, &reason), c.disabled);
        EXPECT_EQ(reason, c.reason);
        // A null and an empty QString compare equal, so the line above cannot tell them apart.
        // This one requires that no reason means a null string.
        EXPECT_EQ(reason.isNull(), c.reason.isNull());
    }

    // The source's mount went away: every destination is disabled, without a reason.
    const auto gone = serverVolume(server("Annex", {"Archive"}), "Archive");
    // Marked as mounted by the application at a path that does not exist, which is how a source
    // looks once its mount has vanished.
    gone->setMountKind(MountKindInternal);
    gone->setMountPath("/nonexistent/Archive");
    QString reason;
    // The same disc was enabled for the mounted source in the table, so it is the state of the
    // source that disables it here.
    EXPECT_TRUE(model_.shouldDisable(disc, true, gone, &reason));
    EXPECT_TRUE(reason.isNull());
    gone->setMountKind(MountKindNone); // nothing to unmount
}

// Checks the order in which capabilities are compared by leaving several out at once: the reason
// must name the first one in that order.
TEST_F(Rules, TheFirstMissingCapabilityInOrderIsTheReason)
{
    using Caps = volumes::VolumeCapabilities;
    // The flags are given by position, and the order of the reasons is not the order of the
    // positions. In the ACL row the fifth, sixth and seventh flags are off and ACLs are reported;
    // the next row gives the sixth back, and extended attributes are reported.
    const Caps all{true, true, true, true, true, true, true};
    // Each row takes away one capability more than the row below it.
    struct Case {
        const char *what;
        // What the source has is what is asked for, and the destination must offer it. A flag that
        // is off on both sides is no obstacle.
        Caps src, dst;
        const char *reasonKey; // "" when compatible
    } cases[] = {
        {"everything kept", all, all, ""},
        {"case sensitivity first", all, {false, false, false, false, false, false, false}, "RequireCaseSensitive"},
        {"case preservation", {false, true, true, true, true, true, true}, {false, false, false, false, false, false, false},
         "RequireCasePreserving"},
        {"a case-sensitive destination preserves case", {false, true, true, true, true, true, true},
         {true, false, true, true, true, true, true}, ""},
        {"ACLs", all, {true, true, true, true, false, false, false}, "RequireACLs"},
        {"extended attributes", all, {true, true, false, false, false, true, false}, "RequireXAttr"},
        {"symbolic links", all, {true, true, false, false, true, true, false}, "RequireSymLink"},
        {"hard links", all, {true, true, true, false, true, true, false}, "RequireHardLink"},
        {"files of 2 TB", all, {true, true, true, true, true, true, false}, "Require2TB"},
        {"what the source lacks is not asked for", {true, true, false, false, false, false, false},
         {true, true, false, false, false, false, false}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Source and destination differ only in path and capabilities, so no other fact can decide
        // the result.
        auto srcFacts = volumeFacts("/media/Source");
        srcFacts.capabilities = c.src;
        auto dstFacts = volumeFacts("/media/Dest");
        dstFacts.capabilities = c.dst;
        QString reason;
        // An empty key starts with the terminating zero, so the double test reads as compatible
        // exactly when the row names no reason.
        EXPECT_EQ(model_.canBackupFrom(discVolume(srcFacts), discVolume(dstFacts), &reason), !*c.reasonKey);
        EXPECT_EQ(reason, *c.reasonKey ? appLocalizedString(c.reasonKey) : QString());
    }
    // Nothing to compare against: compatible.
    EXPECT_TRUE(model_.canBackupFrom(nullptr, discVolume("/media/Dest")));
}

// The space used on the source is compared with the total size of the destination, not with its
// free space: 900 used fits a disc of 1000 with 100 free, 1001 does not. When a disc reports more
// free than total, only the remembered answer counts.
TEST_F(Rules, CapacityCountsTheWholeDiscAndAQuestionableOneByItsAnswer)
{
    struct Case {
        const char *what;
        quint64 total, free, srcUsed;
        // Empty means nothing is remembered for this disc, which is different from a remembered
        // false.
        std::optional<bool> answer; // remembered free-space answer
        bool room;
    } cases[] = {
        {"fits", 1000, 600, 500, {}, true},
        {"fits the disc though not its free space", 1000, 100, 900, {}, true},
        {"larger than the disc", 1000, 600, 1001, {}, false},
        {"more free than total, not asked", 1000, 2000, 5000, {}, true},
        {"more free than total, refused", 1000, 2000, 10, false, false},
        {"more free than total, allowed", 1000, 2000, 5000, true, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new UUID per row, dst-1 to dst-6, because answers are stored by UUID. With a shared
        // one, the answer of one row would hold for the rows after it.
        auto dstFacts = volumeFacts("/media/Dest", "ext4", QStringLiteral("dst-%1").arg(++n));
        dstFacts.totalBytes = c.total;
        dstFacts.freeBytes = c.free;
        auto srcFacts = volumeFacts("/media/Source");
        // Used space is total less free, so adding 100 to both leaves exactly srcUsed: 1001 gives
        // a total of 1101 with 100 free.
        srcFacts.totalBytes = c.srcUsed + 100;
        srcFacts.freeBytes = 100;
        if (c.answer)
            AppPreferences::setTardisStatus(*c.answer, dstFacts.uuid);
        // With 2000 free of 1000 the sizes are not compared: 5000 used has room when allowed or
        // not yet asked, and even 10 used has none once refused.
        EXPECT_EQ(model_.hasAvailableCapacity(discVolume(dstFacts), discVolume(srcFacts)), c.room);
    }
    // Without a destination there is nothing that could be too small.
    EXPECT_TRUE(model_.hasAvailableCapacity(nullptr, discVolume("/media/Source")));
}

// Without a recent entry for the pair, both include switches follow whether the source fits. An
// entry for exactly this pair takes precedence and also brings its list of chosen backups.
TEST_F(Rules, IncludeDefaultsComeFromTheRecentEntryElseFromTheCapacity)
{
    const auto capsule = server("Capsule", {"Backups"});
    const auto backups = serverVolume(capsule, "Backups");
    auto shareFactsSized = shareFacts("/media/Backups", "Capsule", "Backups");
    shareFactsSized.totalBytes = 3000;
    shareFactsSized.freeBytes = 1000; // 2000 used
    const auto share = discVolume(shareFactsSized);
    useMount(backups, share);
    auto small = volumeFacts("/media/Small");
    // Free equal to total is still plausible, so the free-space question plays no part. The 2000
    // used on the source exceed 1500 but fit into 5000.
    small.totalBytes = small.freeBytes = 1500;
    auto large = volumeFacts("/media/Large");
    large.totalBytes = large.freeBytes = 5000;
    const auto smallDisc = discVolume(small), largeDisc = discVolume(large);

    int updates = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(SelectionModel::SelectionsUpdated, nullptr, &context,
                                                    [&](const Notification &) { ++updates; });
    // No pair at all.
    model_.updateStatus();
    EXPECT_FALSE(model_.selectionsValid());
    // With no pair selected both parts are included, and no particular backups are chosen.
    EXPECT_TRUE(model_.includeGeneral() && model_.includeTimeMachine());
    EXPECT_FALSE(model_.selectedBackups());
    EXPECT_EQ(updates, 1);

    model_.setSrcContainer(backups);
    for (const auto &[dst, room] : {std::pair{smallDisc, false}, std::pair{largeDisc, true}}) {
        model_.dstSelectionChanged(dst);
        EXPECT_TRUE(model_.selectionsValid());
        EXPECT_EQ(model_.dstHasAvailableCapacity(), room);
        EXPECT_EQ(model_.includeGeneral(), room);
        EXPECT_EQ(model_.includeTimeMachine(), room);
        EXPECT_FALSE(model_.selectedBackups());
    }
    // One notice from updateStatus and one from each of the two destination changes. Setting the
    // source directly adds none.
    EXPECT_EQ(updates, 3);

    // A recent job of this pair chose particular backups and left out the rest.
    AppPreferences::updateRecentSrc(backups->UUID(), largeDisc->UUID(), true, false,
                                    QStringList{"/Mac.sparsebundle"});
    // A second entry for the same destination but another source, with the switches the other way
    // round. Taking it by mistake would exchange the two results below.
    AppPreferences::updateRecentSrc("Other:Volume", largeDisc->UUID(), false, true, std::nullopt);
    model_.updateStatus();
    EXPECT_TRUE(model_.includeTimeMachine());
    // The large disc has room, so the capacity alone would have included this part: the value can
    // only come from the entry.
    EXPECT_FALSE(model_.includeGeneral());
    EXPECT_EQ(model_.selectedBackups(), QStringList{"/Mac.sparsebundle"});

    // The source cleared from the menu.
    model_.srcSelectionChanged(nullptr);
    EXPECT_FALSE(model_.srcContainer());
    EXPECT_FALSE(model_.selectionsValid());
    backups->setMountKind(MountKindNone);
}

// Follows one implausible volume through three models that share the stored preferences, to
// separate an answer held for the run from a remembered one.
TEST_F(Rules, AVolumeReportingMoreFreeThanTotalIsAskedAboutOnceAndTheAnswerHolds)
{
    auto facts = volumeFacts("/media/Odd", "ext4", "odd-uuid");
    facts.totalBytes = 1000000000;
    // The alert counts in decimal units: this is to appear as 3.00 GB, where units of 1024 would
    // give 2.79.
    facts.freeBytes = 3000000000;
    const auto odd = discVolume(facts);
    // Has to exist before the first rule call, which waits in the alert until somebody presses a
    // button.
    Questions questions;

    // Allowed for this run only: asked once, not remembered.
    EXPECT_FALSE(model_.shouldExclude(odd, true, nullptr, &window_));
    // Stops the test here when nothing was asked, since first() must not be called on an empty
    // list.
    ASSERT_EQ(questions.asked.size(), 1);
    // Refers into the list, which may move its elements when another question is added, so it is
    // used only before the next one comes.
    const Questions::Asked &q = questions.asked.first();
    EXPECT_TRUE(q.text.contains("Odd")) << q.text.toStdString();
    EXPECT_TRUE(q.text.contains("3.00 GB") && q.text.contains("1.00 GB")) << q.text.toStdString();
    EXPECT_EQ(q.informative, appLocalizedString("TardisInfo"));
    // Compares the labels and also their order.
    EXPECT_EQ(q.buttons, (QStringList{appLocalizedString("TardisIgnore"), appLocalizedString("TardisAllow")}));
    EXPECT_TRUE(q.checkBoxShown);
    EXPECT_FALSE(q.checkedAtFirst);
    EXPECT_EQ(q.parent, &window_);
    EXPECT_EQ(q.modality, Qt::WindowModal);
    EXPECT_FALSE(model_.shouldExclude(odd, true, nullptr, &window_));
    EXPECT_EQ(questions.asked.size(), 1);
    // Nothing is stored, so it is the model that kept the second call from asking.
    EXPECT_FALSE(AppPreferences::tardisStatusForDisc("odd-uuid"));
    QString reason;
    EXPECT_FALSE(model_.shouldDisable(odd, true, nullptr, &reason));
    // Only destinations are asked about.
    auto other = facts;
    // A UUID without any answer, so that the missing question is due to the volume being a source
    // and not to the answer given above.
    other.uuid = "other-uuid";
    EXPECT_FALSE(model_.shouldExclude(discVolume(other), false, nullptr, &window_));
    EXPECT_EQ(questions.asked.size(), 1);

    // The next run asks again; refused and remembered, the volume stays
    // listed but disabled with the reason, and has no room.
    {
        // A new model stands for a new run: it does not know what the first one was told, and the
        // preferences hold no answer either.
        SelectionModel nextRun;
        questions.press = appLocalizedString("TardisIgnore");
        questions.remember = true;
        EXPECT_FALSE(nextRun.shouldExclude(odd, true, nullptr, &window_));
        EXPECT_EQ(questions.asked.size(), 2);
        // Compared with false and not merely tested, because a missing answer would test as false
        // too.
        EXPECT_EQ(AppPreferences::tardisStatusForDisc("odd-uuid"), false);
        EXPECT_TRUE(nextRun.shouldDisable(odd, true, nullptr, &reason));
        EXPECT_EQ(reason, appLocalizedString("TardisRefused"));
        EXPECT_FALSE(nextRun.hasAvailableCapacity(odd, discVolume("/media/Source")));
    }
    {
        SelectionModel third;
        // This model has not asked anything itself, so the unchanged count shows that the stored
        // refusal is enough.
        EXPECT_FALSE(third.shouldExclude(odd, true, nullptr, &window_));
        EXPECT_EQ(questions.asked.size(), 2);

        // Forgetting the answers asks again at once.
        int rebuilt = 0;
        QObject context;
        // The count is checked straight after the reset without running an event loop, so the
        // notice has to be sent during the call.
        NotificationCenter::defaultCenter().addObserver(ContainerMonitor::VolumesDidChange, nullptr, &context,
                                                        [&](const Notification &) { ++rebuilt; });
        third.resetDazadi();
        EXPECT_EQ(rebuilt, 1);
        EXPECT_FALSE(AppPreferences::tardisStatusForDisc("odd-uuid"));
        questions.press = appLocalizedString("TardisAllow");
        questions.remember = false;
        EXPECT_FALSE(third.shouldExclude(odd, true, nullptr, &window_));
        // Asked by the same model that had just gone by the stored refusal, so the reset takes
        // effect without a restart.
        EXPECT_EQ(questions.asked.size(), 3);
        EXPECT_FALSE(third.shouldDisable(odd, true, nullptr, &reason));
        // Has room again although the sizes are as implausible as before, because permission
        // replaces the comparison.
        EXPECT_TRUE(third.hasAvailableCapacity(odd, discVolume("/media/Source")));
    }
}

// Uses a real temporary folder and paths that do not exist. Both values of the last argument are
// tried on each disc and make no difference to the verdict.
TEST_F(Rules, ADestinationIsAcceptedOnlyWhenItsRootCanBeRead)
{
    TempDir dir;
    const auto readable = discVolume(volumeFacts(dir.qpath()));
    const auto missing = discVolume("/nonexistent/Disc");
    EXPECT_TRUE(model_.confirmDstSelectionChangeTo(readable, nullptr, true));
    EXPECT_TRUE(model_.confirmDstSelectionChangeTo(readable, nullptr, false));
    EXPECT_FALSE(model_.confirmDstSelectionChangeTo(missing, nullptr, true));
    EXPECT_FALSE(model_.confirmDstSelectionChangeTo(missing, nullptr, false));
    // A server volume that is not mounted has no root to look at.
    const auto notMounted = serverVolume(server("Capsule", {"Backups"}), "Backups");
    // Marked as mounted but with no folder at its path: the kind alone is not enough for the
    // volume to be accepted.
    notMounted->setMountKind(MountKindInternal);
    notMounted->setMountPath("/nonexistent/Backups");
    EXPECT_FALSE(model_.confirmDstSelectionChangeTo(notMounted, nullptr, true));
    notMounted->setMountKind(MountKindNone);
    // Accepting stores nothing: the notice that follows does.
    EXPECT_FALSE(model_.dstContainer());
}

} // namespace
