// The comparison rules and path helpers of the walk.
#include "engine/Walker.h"

#include <gtest/gtest.h>

using namespace plenar;
using files::COPYFILE_ACL;
using files::COPYFILE_ALL;
using files::COPYFILE_STAT;
using files::COPYFILE_XATTR;

namespace {

// Baseline for both sides of a comparison: two unchanged records agree in every field. The
// nanoseconds are not zero, so a case can shift the seconds and the nanoseconds independently.
StatRecord fileRecord()
{
    StatRecord s;
    s.mode = S_IFREG | 0644;
    s.uid = 501;
    s.gid = 20;
    s.size = 100;
    s.mtime = {1600000000, 123456789};
    s.nlink = 1;
    return s;
}

// One row of the table. The change is made to the destination record only; a plain function
// pointer is enough because the lambdas capture nothing.
struct FlagsCase {
    const char *what;
    void (*change)(StatRecord &d);
    int expected;
};

TEST(WalkerCopyFlags, DecideDataMetadataOrNeither)
{
    // Each row alters a single field, so its flags can be put down to that field. A different type
    // or time asks for everything, while mode, owner, group or flags add the stat part. Extended
    // attributes and the ACL are asked for even when nothing differs. Size 7 against 100 with
    // equal times does not ask for the data.
    const FlagsCase cases[] = {
        {"identical", [](StatRecord &) {}, COPYFILE_XATTR | COPYFILE_ACL},
        {"other type", [](StatRecord &d) { d.mode = S_IFDIR | 0644; }, COPYFILE_ALL},
        {"seconds differ", [](StatRecord &d) { d.mtime.tv_sec += 1; }, COPYFILE_ALL},
        {"nanoseconds differ", [](StatRecord &d) { d.mtime.tv_nsec += 1; }, COPYFILE_ALL},
        // No creation times here: a move by exactly one hour is copied again.
        {"one hour later", [](StatRecord &d) { d.mtime.tv_sec += 3600; }, COPYFILE_ALL},
        {"one hour earlier", [](StatRecord &d) { d.mtime.tv_sec -= 3600; }, COPYFILE_ALL},
        {"mode", [](StatRecord &d) { d.mode = S_IFREG | 0600; }, COPYFILE_STAT | COPYFILE_XATTR | COPYFILE_ACL},
        {"owner", [](StatRecord &d) { d.uid = 0; }, COPYFILE_STAT | COPYFILE_XATTR | COPYFILE_ACL},
        {"group", [](StatRecord &d) { d.gid = 0; }, COPYFILE_STAT | COPYFILE_XATTR | COPYFILE_ACL},
        {"immutable", [](StatRecord &d) { d.flags = files::UF_IMMUTABLE; },
         COPYFILE_STAT | COPYFILE_XATTR | COPYFILE_ACL},
        {"size alone", [](StatRecord &d) { d.size = 7; }, COPYFILE_XATTR | COPYFILE_ACL},
    };
    for (const auto &c : cases) {
        // Both records are built anew for each row, so no change carries over into the next.
        const StatRecord s = fileRecord();
        StatRecord d = fileRecord();
        c.change(d);
        EXPECT_EQ(copyFlagsNeeded(s, &d, false), c.expected) << c.what;
        EXPECT_EQ(copyFlagsNeeded(s, &d, true), c.expected) << c.what << " (metadata-only creation dates)";
    }
    EXPECT_EQ(copyFlagsNeeded(fileRecord(), nullptr, false), COPYFILE_ALL) << "no destination";
}

TEST(WalkerCopyFlags, TimeComparisonsAreCounted)
{
    // The counters are shared by the whole process and other comparisons may have raised them, so
    // the totals below need a start from zero.
    TimeComparisonCounters::exactCount = 0;
    TimeComparisonCounters::diffCount = 0;
    TimeComparisonCounters::oneHourCount = 0;
    const timespec zero{0, 0};
    EXPECT_FALSE(timesDiffer({10, 5}, {10, 5}, zero, zero, false));
    EXPECT_TRUE(timesDiffer({10, 5}, {10, 6}, zero, zero, false));
    // The gap is 3610 - 10 = 3600 seconds, but with both creation times zero it counts as a plain
    // difference.
    EXPECT_TRUE(timesDiffer({3610, 0}, {10, 0}, zero, zero, false));
    // Both times moved by an hour together: the same (needs creation times).
    EXPECT_FALSE(timesDiffer({3610, 0}, {10, 0}, {3620, 0}, {20, 0}, false));
    // The four calls above land in one counter each: one exact, two different, one shifted by an
    // hour.
    EXPECT_EQ(TimeComparisonCounters::exactCount.load(), 1u);
    EXPECT_EQ(TimeComparisonCounters::diffCount.load(), 2u);
    EXPECT_EQ(TimeComparisonCounters::oneHourCount.load(), 1u);
}

TEST(WalkerTimes, PrehistoricTimesWithoutNanosecondsBecomeZero)
{
    StatRecord s = fileRecord();
    s.mtime = {-315619200, 0};
    s.atime = {-5, 250};
    s.ctime = {-1, 0};
    clampPrehistoricTimes(s, "/x");
    EXPECT_EQ(s.mtime.tv_sec, 0);
    EXPECT_EQ(s.atime.tv_sec, -5) << "nanoseconds keep the time";
    EXPECT_EQ(s.ctime.tv_sec, 0);
}

TEST(WalkerPaths, StandardizeAndRootTest)
{
    // In the last pair the two ".." take away "a" and then "B", which leaves /V/etc. A ".." at the
    // root stays at the root.
    const std::pair<const char *, const char *> standard[] = {
        {"/a/b/../c", "/a/c"}, {"/a/./b//c/", "/a/b/c"}, {"/../x", "/x"}, {"/", "/"}, {"/V/B/a/../../etc", "/V/etc"},
    };
    for (const auto &[in, out] : standard)
        EXPECT_EQ(standardizePath(in), out) << in;

    struct {
        const char *target, *root;
        bool under;
    } under[] = {
        {"/Volumes/B/c/y", "/Volumes/B", true},
        {"/Volumes/B", "/Volumes/B", true},
        {"/Volumes/Backup/x", "/Volumes/B", false}, // a string prefix, not a component
        {"/Volumes/B-sibling/file", "/Volumes/B", false},
        {"/Volumes", "/Volumes/B", false},
        {"/anything", "/", true},
    };
    for (const auto &c : under)
        EXPECT_EQ(pathIsUnderRoot(c.target, c.root), c.under) << c.target << " under " << c.root;
}

TEST(WalkerPaths, DotNames)
{
    // The last path component decides, so a trailing slash, which leaves it empty, gives false.
    EXPECT_TRUE(isDotName("/a/.b"));
    EXPECT_TRUE(isDotName(".x"));
    EXPECT_FALSE(isDotName("/a/b"));
    EXPECT_FALSE(isDotName("/a/"));
    EXPECT_FALSE(isDotName(""));
    EXPECT_FALSE(isHiddenSrcOrDst("", nullptr, nullptr)) << "the root of a walk is not hidden";
}

TEST(WalkerSelection, TrimKeepsFolderBundlesAndTheSelected)
{
    using Names = std::vector<std::string>;
    const Names all{"/A.sparsebundle", "/B.sparsebundle", "/Images/Disk.sparsebundle", "/C.sparsebundle"};
    // /B is kept because it is selected and /Images/Disk because it lies in a folder; the
    // unselected /A and /C at the top level go.
    EXPECT_EQ(Walker::trim(all, {"/B.sparsebundle"}), (Names{"/B.sparsebundle", "/Images/Disk.sparsebundle"}));
    EXPECT_EQ(Walker::trim(all, {"/b.sparsebundle"}), Names{"/Images/Disk.sparsebundle"}) << "names compare exactly";
}

} // namespace
