// The source and destination menus on the start panel's real widgets, with
// rules given by a table: what they list, how they repair the choice, and what
// reaches the rules when the user chooses.
#include "app/selection/SelectionController.h"
#include "app/selection/StartPanel.h"
#include "kit/Localized.h"
#include "kit/ui/WidgetExtensions.h"

#include "SelectionFixtures.h"

#include <QSet>
#include <gtest/gtest.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// A null container reads as "none", so the expected strings and the case table can state an empty
// choice in plain text.
QString nameOf(const FileContainerPtr &c)
{
    return c ? c->displayName() : QStringLiteral("none");
}

// Rules by display name; every question and notice is written down.
struct TableRules : SelectionControllerDelegate {
    QSet<QString> excluded;
    // Each entry makes the item of that name unusable but leaves it in the menu; leaving an item
    // out is the work of excluded.
    QMap<QString, QString> disabled; // name -> reason (a null reason: no tip)
    QMap<QString, QString> tips;     // enabled, with a tip
    bool acceptSrc = true;
    bool acceptDst = true;
    // Notices and confirmation questions land here in the order they arrive, so one list
    // comparison checks content, order and count together. The exclude and disable queries are not
    // recorded.
    QStringList seen;

    bool shouldExclude(const FileContainerPtr &item, bool, const FileContainerPtr &, QWidget *) override
    {
        return excluded.contains(item->displayName());
    }
    // The reason is written on both paths, because an enabled item may carry a tip too. A name
    // found in neither map yields a null string, which the tests expect to become no tool tip at
    // all. If a name is in both maps, disabled wins.
    bool shouldDisable(const FileContainerPtr &item, bool, const FileContainerPtr &, QString *reason) override
    {
        const QString name = item->displayName();
        if (disabled.contains(name)) {
            *reason = disabled.value(name);
            return true;
        }
        *reason = tips.value(name);
        return false;
    }
    void srcSelectionChanged(const FileContainerPtr &s) override { seen << "src " + nameOf(s); }
    void dstSelectionChanged(const FileContainerPtr &s) override { seen << "dst " + nameOf(s); }
    // The question is recorded before the answer is given, so a refused change leaves its trace as
    // well.
    bool confirmSrcSelectionChangeTo(const FileContainerPtr &to, const FileContainerPtr &from) override
    {
        seen << QStringLiteral("confirm src %1 from %2").arg(nameOf(to), nameOf(from));
        return acceptSrc;
    }
    // The suffix tells a choice made by the menu from one made by the user: "confirm dst Beta from
    // none (auto)" against "confirm dst Alpha from none".
    bool confirmDstSelectionChangeTo(const FileContainerPtr &to, const FileContainerPtr &from, bool autoSelect) override
    {
        seen << QStringLiteral("confirm dst %1 from %2%3").arg(nameOf(to), nameOf(from), autoSelect ? " (auto)" : "");
        return acceptDst;
    }
    // The mask names the two change notices and the two confirmations, which are exactly the calls
    // that write to seen.
    unsigned answeredOperations() const override
    {
        return SrcSelectionChanged | DstSelectionChanged | ConfirmSrcSelectionChange | ConfirmDstSelectionChange;
    }
};

class Menus : public ::testing::Test {
protected:
    // The buttons and the delegate are handed over before awakeFromNib, so that call finds the
    // controller fully connected. The panel is shown because chooseEntry opens real popups and
    // sends mouse events to them.
    void SetUp() override
    {
        controller_.setSrcButton(panel_.srcButton());
        controller_.setDstButton(panel_.dstButton());
        controller_.setDelegate(&rules_);
        controller_.awakeFromNib();
        panel_.show();
    }
    // Volumes are cached by name, so one name gives the same object throughout a test. Checks such
    // as comparing dstSelection() with disc("Alpha") compare pointers and would not hold if each
    // call made a new volume.
    FileContainerList discs(const QStringList &names)
    {
        FileContainerList list;
        for (const QString &n : names) {
            if (!discs_.contains(n))
                discs_.insert(n, discVolume(QStringLiteral("/media/") + n));
            list.append(discs_.value(n));
        }
        return list;
    }
    FileContainerPtr disc(const QString &name) { return discs({name}).first(); }
    QComboBox *dst() const { return panel_.dstButton(); }
    QComboBox *src() const { return panel_.srcButton(); }
    int rowOf(QComboBox *popup, const QString &title) const
    {
        return popup->findText(title);
    }
    // Reading also empties the record, so each check covers only what happened since the previous
    // one. Some tests call it just to discard the notices of their preparation.
    QStringList takeSeen()
    {
        QStringList s = rules_.seen;
        rules_.seen.clear();
        return s;
    }

    // Declared before the controller, so the panel and its buttons outlive the controller that was
    // given them.
    StartPanel panel_;
    SelectionController controller_;
    TableRules rules_;
    QMap<QString, DiscVolumePtr> discs_;
};

TEST_F(Menus, RebuildingKeepsTheLeadingItemsAndReplacesTheEntries)
{
    // The four leading texts are read before any rebuild, to be compared after two of them.
    QStringList leading;
    for (int i = 0; i < 4; ++i)
        leading << dst()->itemText(i);
    controller_.rebuildDest(discs({"Alpha", "Beta"}));
    EXPECT_EQ(entryTitles(dst()), (QStringList{"Alpha", "Beta"}));
    controller_.rebuildDest(discs({"Gamma"}));
    EXPECT_EQ(entryTitles(dst()), QStringList{"Gamma"});
    // Four leading items plus Gamma; an entry left over from the first rebuild would make it six
    // or more.
    ASSERT_EQ(dst()->count(), 5);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dst()->itemText(i), leading[i]) << i;
        // Gamma is the single usable disc and so gets chosen, and with a choice made none of the
        // leading items is on view.
        EXPECT_TRUE(isItemHidden(dst(), i)) << i;
    }
    EXPECT_EQ(numberOfVisibleItems(dst()), 1);
    EXPECT_EQ(dst()->iconSize(), QSize(16, 16));
    // Each entry represents its container.
    EXPECT_EQ(containerOf(dst()->itemData(4, Qt::UserRole)), disc("Gamma"));
}

TEST_F(Menus, ServersListTheirVolumesIndentedAndAnExcludedServerTakesThemWithIt)
{
    const auto capsule = server("Capsule", {"Backups", "Media"});
    const auto annex = server("Annex", {"Archive"});
    // The servers are disabled, not excluded: they stay in the list as headings above their
    // volumes.
    rules_.disabled = {{"Annex", "a server"}, {"Capsule", "a server"}};
    controller_.rebuildSrc({annex, capsule});
    EXPECT_EQ(entryTitles(src()), (QStringList{"Annex", "Archive", "Capsule", "Backups", "Media"}));
    // Entries begin at row 4. A server has level 0 and its volumes level 1, so Annex, Archive,
    // Capsule, Backups, Media give 0, 1, 0, 1, 1.
    QList<int> levels;
    for (int i = 4; i < src()->count(); ++i)
        levels << src()->itemData(i, SelectionController::IndentationRole).toInt();
    EXPECT_EQ(levels, (QList<int>{0, 1, 0, 1, 1}));

    // "Archive" would be listed on its own; its server is left out.
    rules_.excluded = {"Annex", "Media"};
    controller_.rebuildSrc({annex, capsule});
    EXPECT_EQ(entryTitles(src()), (QStringList{"Capsule", "Backups"}));
}

TEST_F(Menus, RepairingTheDestinationChoice)
{
    // Rows 0, 1 and 2 are leading items, each standing for a different reason to have no choice:
    // several to pick from, no volumes, none usable. An empty seen means the rebuild must stay
    // silent.
    struct Case {
        const char *what;
        QStringList volumes, disabled;
        const char *current;  // chosen before the rebuild ("" for none)
        int shownIndex;       // -1: the entry of the expected choice
        const char *choice;   // afterwards ("none")
        QStringList seen;
        const char *toolTipKey;
    } cases[] = {
        {"no volumes at all", {}, {}, "", 1, "none", {"dst none"}, "DstMenuNoneTip"},
        {"all disabled", {"Alpha", "Beta"}, {"Alpha", "Beta"}, "", 2, "none", {"dst none"}, "DstMenuNoneUsableTip"},
        {"exactly one usable", {"Alpha", "Beta"}, {"Alpha"}, "", -1, "Beta",
         {"confirm dst Beta from none (auto)", "dst Beta"}, "DstMenuSomeDisabledTip"},
        {"several usable", {"Alpha", "Beta"}, {}, "", 0, "none", {"dst none"}, "DstMenuPromptTip"},
        {"the choice is still usable", {"Alpha", "Beta"}, {}, "Beta", -1, "Beta", {}, "DstMenuPromptTip"},
        {"the choice went away", {"Alpha", "Gamma"}, {}, "Beta", 0, "none", {"dst none"}, "DstMenuPromptTip"},
        {"the choice became unusable", {"Alpha", "Beta", "Gamma"}, {"Beta"}, "Beta", 0, "none", {"dst none"},
         "DstMenuSomeDisabledTip"},
        {"the choice became unusable, one left", {"Alpha", "Beta"}, {"Beta"}, "Beta", -1, "Alpha",
         {"confirm dst Alpha from Beta (auto)", "dst Alpha"}, "DstMenuSomeDisabledTip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The rules and the controller live through all the cases, so both the disabled names and
        // the selection are set anew, the selection to null where current is empty.
        rules_.disabled.clear();
        for (const QString &d : c.disabled)
            rules_.disabled.insert(d, "not here");
        controller_.setDstSelection(*c.current ? disc(c.current) : nullptr);
        // Whatever setting the starting choice reported is dropped; only the rebuild is judged.
        takeSeen();
        controller_.rebuildDest(discs(c.volumes));
        EXPECT_EQ(nameOf(controller_.dstSelection()), QString(c.choice));
        // With -1 the row is looked up by title: for "exactly one usable", Alpha is at row 4 and
        // the chosen Beta at row 5.
        EXPECT_EQ(dst()->currentIndex(), c.shownIndex >= 0 ? c.shownIndex : rowOf(dst(), c.choice));
        EXPECT_EQ(takeSeen(), c.seen);
        EXPECT_EQ(dst()->toolTip(), appLocalizedString(c.toolTipKey));
    }
}

TEST_F(Menus, EntriesShowTheirReasonsAsToolTips)
{
    // Beta is disabled with a null reason and Delta is in neither map. Both must end with no tool
    // tip data, not an empty text, though only Beta is unusable.
    rules_.disabled = {{"Alpha", "Alpha cannot"}, {"Beta", QString()}};
    rules_.tips = {{"Gamma", "Gamma is fine"}};
    controller_.rebuildDest(discs({"Alpha", "Beta", "Gamma", "Delta"}));
    const auto tip = [&](const char *title) { return dst()->itemData(rowOf(dst(), title), Qt::ToolTipRole); };
    EXPECT_EQ(tip("Alpha").toString(), QStringLiteral("Alpha cannot"));
    EXPECT_FALSE(tip("Beta").isValid());
    EXPECT_EQ(tip("Gamma").toString(), QStringLiteral("Gamma is fine"));
    EXPECT_FALSE(tip("Delta").isValid());
    EXPECT_FALSE(isItemEnabled(dst(), rowOf(dst(), "Alpha")));
    EXPECT_FALSE(isItemEnabled(dst(), rowOf(dst(), "Beta")));
    EXPECT_TRUE(isItemEnabled(dst(), rowOf(dst(), "Gamma")));
}

TEST_F(Menus, TheUsersChoiceIsConfirmedAndARefusalShowsThePreviousOneAgainSilently)
{
    controller_.rebuildDest(discs({"Alpha", "Beta", "Gamma"}));
    // With three usable discs the rebuild itself reports "dst none", which is not part of this
    // check.
    takeSeen();
    chooseEntry(dst(), rowOf(dst(), "Alpha"));
    EXPECT_EQ(takeSeen(), (QStringList{"confirm dst Alpha from none", "dst Alpha"}));
    EXPECT_EQ(controller_.dstSelection(), disc("Alpha"));

    // The entry already chosen: nothing happens.
    chooseEntry(dst(), rowOf(dst(), "Alpha"));
    EXPECT_TRUE(takeSeen().isEmpty());

    rules_.acceptDst = false;
    chooseEntry(dst(), rowOf(dst(), "Beta"));
    // A refusal brings the question but no "dst" notice, since the selection held by the
    // controller never changed.
    EXPECT_EQ(takeSeen(), QStringList{"confirm dst Beta from Alpha"});
    EXPECT_EQ(controller_.dstSelection(), disc("Alpha"));
    EXPECT_EQ(dst()->currentIndex(), rowOf(dst(), "Alpha"));

    // The previous choice is no longer listed: a placeholder, and no choice.
    controller_.setDstSelection(disc("Elsewhere"));
    // acceptDst is still false here. The refusal would go back to Elsewhere, but that disc has no
    // row, so the choice falls to none, and this time the change is reported.
    chooseEntry(dst(), rowOf(dst(), "Gamma"));
    EXPECT_EQ(takeSeen(), (QStringList{"confirm dst Gamma from Elsewhere", "dst none"}));
    EXPECT_FALSE(controller_.dstSelection());
    EXPECT_EQ(dst()->currentIndex(), int(SelectionController::PromptItem));
}

TEST_F(Menus, ARefusedChoiceOfTheMenusOwnEndsWithNone)
{
    // Disabling Alpha leaves Beta as the only usable disc, which makes the menu choose by itself.
    // Unlike a refused choice of the user with an earlier one to return to, this ends in a "dst
    // none" notice.
    rules_.disabled = {{"Alpha", "no"}};
    rules_.acceptDst = false;
    controller_.rebuildDest(discs({"Alpha", "Beta"}));
    EXPECT_EQ(takeSeen(), (QStringList{"confirm dst Beta from none (auto)", "dst none"}));
    EXPECT_FALSE(controller_.dstSelection());
    EXPECT_EQ(dst()->currentIndex(), int(SelectionController::PromptItem));
}

TEST_F(Menus, TheSourceMenuChoosesASingleUsableVolumeByItself)
{
    const auto capsule = server("Capsule", {"Backups"});
    rules_.disabled = {{"Capsule", "a server"}};
    controller_.rebuildSrc({capsule});
    // The source question has no automatic flag, so a choice by the menu is recorded just like one
    // by the user.
    EXPECT_EQ(takeSeen(), (QStringList{"confirm src Backups from none", "src Backups"}));
    EXPECT_EQ(controller_.srcSelection(), serverVolume(capsule, "Backups"));

    // A second volume appears: the choice stays.
    capsule->addVolume("Media");
    // Two volumes are usable now, but a valid choice exists, so the rebuild neither asks nor
    // reports.
    controller_.rebuildSrc({capsule});
    EXPECT_TRUE(takeSeen().isEmpty());
    EXPECT_EQ(src()->currentText(), QStringLiteral("Backups"));

    // Chosen by the user, refused: the previous one is shown again.
    rules_.acceptSrc = false;
    chooseEntry(src(), rowOf(src(), "Media"));
    EXPECT_EQ(takeSeen(), QStringList{"confirm src Media from Backups"});
    EXPECT_EQ(src()->currentText(), QStringLiteral("Backups"));
}

TEST_F(Menus, BuildingAndProgrammaticChangesAreNoChoices)
{
    const auto capsule = server("Capsule", {"Backups", "Media"});
    rules_.disabled = {{"Capsule", "a server"}};
    EXPECT_FALSE(controller_.isEnabled());
    EXPECT_FALSE(src()->isEnabled());
    // Both lists and both choices are given in one call, which also enables the menus. The given
    // choices are taken over without a question or a notice.
    controller_.buildSrc({capsule}, serverVolume(capsule, "Media"), discs({"Alpha", "Beta"}), disc("Beta"));
    EXPECT_TRUE(takeSeen().isEmpty());
    EXPECT_EQ(src()->currentText(), QStringLiteral("Media"));
    EXPECT_EQ(dst()->currentText(), QStringLiteral("Beta"));
    EXPECT_TRUE(controller_.isEnabled());
    EXPECT_TRUE(src()->isEnabled() && dst()->isEnabled());

    // QComboBox emits activated only for user interaction, not for setCurrentIndex. The menu may
    // thus show Alpha while the controller still holds Beta.
    dst()->setCurrentIndex(rowOf(dst(), "Alpha"));
    src()->setCurrentIndex(rowOf(src(), "Backups"));
    EXPECT_TRUE(takeSeen().isEmpty());
    EXPECT_EQ(controller_.dstSelection(), disc("Beta"));

    controller_.setIsEnabled(false);
    EXPECT_FALSE(src()->isEnabled() || dst()->isEnabled());
}

TEST_F(Menus, ClearingTheSourceLeavesNoneAndSaysSoOnce)
{
    const auto capsule = server("Capsule", {"Backups", "Media"});
    controller_.buildSrc({capsule}, serverVolume(capsule, "Media"), {}, nullptr);
    takeSeen();
    controller_.clearSrcSelection();
    // One notice and no confirmation: clearing does not ask the rules, even though they could
    // refuse a change of source.
    EXPECT_EQ(takeSeen(), QStringList{"src none"});
    EXPECT_FALSE(controller_.srcSelection());
    EXPECT_EQ(src()->currentIndex(), int(SelectionController::PromptItem));
}

} // namespace
