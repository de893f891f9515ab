/*
 * Looks up localized texts with present and absent keys and tables, then walks the resource tree
 * and checks its property lists. A lookup that finds nothing gives back the key itself.
 */
#include "kit/Localized.h"
#include "platform/core/Resources.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>

using namespace plenar;

TEST(Localized, KnownKeysGiveTheirTextAndMissingKeysThemselves)
{
    EXPECT_EQ(appLocalizedString("Problem report with log"), "Problem report with log");
    EXPECT_EQ(appLocalizedString("no such key in any table"), "no such key in any table");
    EXPECT_EQ(appLocalizedString("Yes", "NoSuchTable"), "Yes");
    // A null and an empty QString compare equal, so this does not tell which of the two comes
    // back.
    EXPECT_EQ(appLocalizedString(QString()), QString());
}

TEST(Resources, TheResourceTreeIsLinkedAndHoldsEveryFolder)
{
    ensureResources();
    for (const char *path : {":/strings/Localizable.plist", ":/defaults/DefaultPreferences.plist",
                             ":/defaults/ResettablePreferences.plist"})
        EXPECT_TRUE(QFile::exists(path)) << path;
    // Every string table is a dictionary of strings.
    QDirIterator it(":/strings", {"*.plist"}, QDir::Files);
    int tables = 0;
    while (it.hasNext()) {
        const QString table = it.next();
        ++tables;
        const QVariant v = resourcePropertyList(table);
        // This must stop the test, because toMap on another type gives an empty map and the loop
        // below would then pass without checking anything.
        ASSERT_EQ(v.typeId(), QMetaType::QVariantMap) << table.toStdString();
        for (const QVariant &text : v.toMap())
            EXPECT_EQ(text.typeId(), QMetaType::QString) << table.toStdString();
    }
    // Without this the test would also pass on an empty folder.
    EXPECT_GE(tables, 1);
}
