/*
 * Pins down helpers that hide, disable, count, select and look up combo box items, and that find
 * tool bar items by identifier. The combo box tests build their popup with fill(), which gives
 * item i the value (i + 1) * 10, so a test can name an item by its number. The tool bar test adds
 * items under text identifiers and looks up their positions.
 */
#include "kit/ui/WidgetExtensions.h"

#include <QAction>
#include <QComboBox>
#include <QToolBar>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

// Items "a".."e" representing 10, 20, ..., 50; hidden and disabled as given.
void fill(QComboBox &popup, const QList<bool> &hidden, const QList<bool> &enabled)
{
    popup.clear();
    for (int i = 0; i < hidden.size(); ++i) {
        popup.addItem(QString(QChar(u'a' + i)), (i + 1) * 10);
        setItemHidden(&popup, i, hidden[i]);
        setItemEnabled(&popup, i, enabled[i]);
    }
}

} // namespace

TEST(PopUpButton, VisibleAndEnabledItems)
{
    QComboBox popup;
    struct Case {
        const char *what;
        QList<bool> hidden, enabled;
        // The last field is the highest index that is both visible and enabled: three plain items
        // give 2, and with no such item it is -1. A hidden item counts in neither number, while a
        // disabled one still counts as visible.
        qint64 visible, visibleEnabled, firstVisibleEnabled;
    } cases[] = {
        {"empty", {}, {}, 0, 0, -1},
        {"all plain", {false, false, false}, {true, true, true}, 3, 3, 2},
        {"all hidden", {true, true, true}, {true, true, true}, 0, 0, -1},
        {"one hidden, one disabled", {false, true, false}, {true, true, false}, 2, 1, 0},
        {"highest of several", {false, false, true}, {true, true, true}, 2, 2, 1},
        {"disabled only", {false, false}, {false, false}, 2, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fill(popup, c.hidden, c.enabled);
        EXPECT_EQ(numberOfVisibleItems(&popup), c.visible);
        EXPECT_EQ(numberOfVisibleEnabledItems(&popup), c.visibleEnabled);
        EXPECT_EQ(indexOfFirstVisibleEnabledItem(&popup), c.firstVisibleEnabled);
    }
}

TEST(PopUpButton, RepresentedObjects)
{
    QComboBox popup;
    fill(popup, {false, false, false}, {true, true, true});
    EXPECT_TRUE(selectItemWithRepresentedObject(&popup, 20));
    EXPECT_EQ(popup.currentIndex(), 1);
    EXPECT_EQ(representedObjectOfSelectedItem(&popup), QVariant(20));

    // No item represents it: nothing stays selected.
    EXPECT_FALSE(selectItemWithRepresentedObject(&popup, 99));
    EXPECT_EQ(popup.currentIndex(), -1);
    EXPECT_FALSE(representedObjectOfSelectedItem(&popup).isValid());

    // Nothing selected shows the title; a selection shows its item again.
    synchronizeButtonAndSelection(&popup, QStringLiteral("Choose a disc"));
    EXPECT_EQ(popup.placeholderText(), QStringLiteral("Choose a disc"));
    EXPECT_EQ(popup.count(), 3);
    popup.setCurrentIndex(2);
    // The title is not used while an item is selected, so the placeholder ends up empty.
    synchronizeButtonAndSelection(&popup, QStringLiteral("Choose a disc"));
    EXPECT_TRUE(popup.placeholderText().isEmpty());
    EXPECT_EQ(popup.currentIndex(), 2);
    EXPECT_EQ(popup.currentText(), QStringLiteral("c"));
}

TEST(Toolbar, ItemsByIdentifier)
{
    QToolBar toolbar;
    EXPECT_EQ(indexOfItemWithItemIdentifier(&toolbar, QStringLiteral("General")), NotFound);
    // NotFound is the largest signed 64-bit number, so a test for a negative index would miss it.
    EXPECT_EQ(NotFound, 9223372036854775807);
    for (const char *id : {"General", "Advanced", "General"})
        addItemWithItemIdentifier(&toolbar, QString::fromLatin1(id));
    EXPECT_EQ(toolbar.actions().size(), 3);
    // Items with the same identifier are both added, and the lookup gives the lowest index:
    // General stands at 0 and 2.
    EXPECT_EQ(indexOfItemWithItemIdentifier(&toolbar, QStringLiteral("General")), 0);
    EXPECT_EQ(indexOfItemWithItemIdentifier(&toolbar, QStringLiteral("Advanced")), 1);
    EXPECT_EQ(indexOfItemWithItemIdentifier(&toolbar, QStringLiteral("advanced")), NotFound);
}
