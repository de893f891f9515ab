#include "engine/BundleAction.h"

#include <QStringList>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

// The path of a bundle at the top level: sb("Mac") is "/Mac.sparsebundle".
std::string sb(const std::string &name) { return "/" + name + ".sparsebundle"; }

// Keeps the order of the actions, so comparing the result checks the sequence as well as the
// content, and a mismatch prints readable text.
QStringList describe(const std::vector<BundleAction> &actions)
{
    QStringList out;
    for (const BundleAction &a : actions)
        out << a.description();
    return out;
}

struct PlanCase {
    const char *what;
    // No value means there is no selection. A vector names the source bundles to process, and an
    // empty one selects none.
    std::optional<std::vector<std::string>> process;
    // Decides about destination bundles outside the selection: they are deleted when this is false
    // and left alone when it is true.
    bool partial;
    std::vector<std::string> src;
    std::vector<std::string> dst;
    QStringList expected;
};

} // namespace

TEST(BundleActionTest, Plans)
{
    const PlanCase cases[] = {
        {"no destination bundles: copies in sorted order", std::nullopt, false, {sb("b"), sb("A")}, {},
         {"[copy: /A.sparsebundle]", "[copy: /b.sparsebundle]"}},
        {"nothing to process: every destination bundle deleted", std::vector<std::string>{}, false, {},
         {sb("y"), sb("x")}, {"[delete: /x.sparsebundle]", "[delete: /y.sparsebundle]"}},
        {"same name in another case: one sync under the source's name", std::nullopt, false, {sb("MAC")},
         {sb("mac")}, {"[sync: /MAC.sparsebundle]"}},
        {"like names: a rename", std::nullopt, false, {sb("Mac 2")}, {sb("Mac")},
         {"[rename: /Mac.sparsebundle -> /Mac 2.sparsebundle]"}},
        {"unrelated names at the top share the folder /", std::nullopt, false, {sb("Alpha")}, {sb("Zed")},
         {"[rename: /Zed.sparsebundle -> /Alpha.sparsebundle]"}},
        {"different folders never pair", std::nullopt, false, {"/Images/Disk.sparsebundle"},
         {"/Other/Disk.sparsebundle"}, {"[delete: /Other/Disk.sparsebundle]", "[copy: /Images/Disk.sparsebundle]"}},
        {"the last candidate before the first score below the first", std::nullopt, false, {sb("abcde")},
         {sb("abca"), sb("abcde1"), sb("abcdz"), sb("abz")},
         {"[delete: /abca.sparsebundle]", "[delete: /abcde1.sparsebundle]", "[delete: /abz.sparsebundle]",
          "[rename: /abcdz.sparsebundle -> /abcde.sparsebundle]"}},
        {"deletes, renames, syncs, copies", std::nullopt, false, {"/New/N.sparsebundle", sb("Mac 2"), sb("A")},
         {sb("A"), sb("Mac"), "/Gone/G.sparsebundle"},
         {"[delete: /Gone/G.sparsebundle]", "[rename: /Mac.sparsebundle -> /Mac 2.sparsebundle]",
          "[sync: /A.sparsebundle]", "[copy: /New/N.sparsebundle]"}},
        {"the name spelt exactly alike is synced, its case twin deleted", std::nullopt, false, {sb("mac")},
         {sb("MAC"), sb("mac")}, {"[delete: /MAC.sparsebundle]", "[sync: /mac.sparsebundle]"}},
        {"a selection leaves out source bundles, not their destinations", std::vector<std::string>{sb("B")}, false,
         {sb("A"), sb("B")}, {sb("A"), sb("B")}, {"[delete: /A.sparsebundle]", "[sync: /B.sparsebundle]"}},
        // Partial jobs touch no destination bundle they do not cover.
        {"partial: the other source bundle's copy is left alone", std::vector<std::string>{sb("B")}, true,
         {sb("A"), sb("B")}, {sb("A")}, {"[copy: /B.sparsebundle]"}},
        {"partial: a case twin of another source bundle is left alone", std::vector<std::string>{sb("B")}, true,
         {sb("A"), sb("B")}, {sb("a")}, {"[copy: /B.sparsebundle]"}},
        {"partial: a bundle of no source is neither deleted nor reused", std::vector<std::string>{sb("B")}, true,
         {sb("A"), sb("B")}, {sb("Old"), sb("B 1")}, {"[copy: /B.sparsebundle]"}},
        {"partial: its own bundle is synced", std::vector<std::string>{sb("B")}, true, {sb("A"), sb("B")},
         {sb("B"), sb("Old")}, {"[sync: /B.sparsebundle]"}},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(describe(BundleAction::computeActions(c.process, c.partial, c.src, c.dst)), c.expected);
    }
    // A sync across cases keeps the destination's spelling, where the bundle is found.
    const auto plan = BundleAction::computeActions(std::nullopt, false, {sb("MAC")}, {sb("mac")});
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].srcName(), sb("MAC"));
    EXPECT_EQ(plan[0].dstName(), sb("mac"));
}

TEST(BundleActionTest, KindsNamesAndDescriptions)
{
    // newRenameAction takes the new name first and the old one second, while the description
    // prints them the other way round, old -> new. Swapping the two arguments would still compile.
    const BundleAction sync = BundleAction::newSyncAction("/a"), copy = BundleAction::newCopyAction("/b"),
                       rename = BundleAction::newRenameAction("/new", "/old"),
                       del = BundleAction::newDeleteAction("/gone");
    EXPECT_TRUE(sync.isSync() && !sync.isCopy() && !sync.isRename() && !sync.isDelete());
    EXPECT_TRUE(copy.isCopy() && !copy.isSync());
    EXPECT_TRUE(rename.isRename() && !rename.isSync());
    EXPECT_TRUE(del.isDelete() && !del.isSync());
    EXPECT_EQ(rename.srcName(), "/new");
    EXPECT_EQ(rename.dstName(), "/old");
    // A deleted bundle has no counterpart in the source, so its source name is empty.
    EXPECT_EQ(del.srcName(), "");
    EXPECT_EQ(rename.description(), QStringLiteral("[rename: /old -> /new]"));
    EXPECT_EQ(del.description(), QStringLiteral("[delete: /gone]"));
    // With none of the four kinds set, the action still has a description and does not pass for a
    // sync of "/a".
    EXPECT_EQ(BundleAction(false, false, false, false, "/a", "/a").description(), QStringLiteral("[invalid]"));
    EXPECT_EQ(BundleAction::description({sync, copy}), QStringLiteral("([sync: /a], [copy: /b])"));
    // E9 on its own is not valid UTF-8. It survives because names are kept as byte strings; a trip
    // through QString would replace it.
    EXPECT_EQ(BundleAction::newSyncAction("/caf\xe9").srcName(), "/caf\xe9") << "names keep their bytes";
}

// The score is the length of the common beginning of the last components, ignoring case: Mac_01
// and Mac_02 share "Mac_0", which gives 5. Different folders or another extension give 0 however
// alike the names are, while folders that differ only in case count as the same.
TEST(BundleActionTest, RenameMatchScores)
{
    const struct {
        std::string s, d;
        unsigned score;
    } cases[] = {
        {sb("Mac"), sb("Mac 2"), 3},
        {sb("MAC"), sb("mac 2"), 3},
        {sb("Mac"), sb("Other"), 0},
        {"/Images/Mac.sparsebundle", sb("Mac"), 0},
        {sb("Mac"), "/Mac.dmg", 0},
        {"/Images/Mac_01.sparsebundle", "/images/Mac_02.sparsebundle", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s + " ~ " + c.d);
        EXPECT_EQ(renameMatchScore(c.s, c.d), c.score);
    }
}
