/*
 * Tests the ordering, child handling and searching that containers share, using a minimal concrete
 * subclass. Containers compare by kind, then by localized name, then by a secondary key, and the
 * sorted child list and the search both rest on that order. The search expects a list that is
 * already sorted, and on a miss it reports where the item would go. Tests that compare names run
 * under a fixed US English locale so that the results do not depend on the machine.
 */
#include "containers/FileContainer.h"

#include <QLocale>
#include <gtest/gtest.h>
#include <type_traits>

using namespace plenar;

namespace {

// The smallest concrete container: a kind, a name and an optional tie-break key.
class Box : public FileContainer {
public:
    Box(ContainerKind kind, QString name, QString tieBreak = {})
        : kind_(kind), name_(std::move(name)), tieBreak_(std::move(tieBreak)) {}
    ContainerKind kind() const override { return kind_; }
    bool isSelectable() const override { return kind_ != ContainerKindServer; }
    QString displayName() const override { return name_; }
    QVariant icon() const override { return {}; }
    QString UUID() const override { return name_; }
    // Without a key of its own, a box falls back to the base class's rule. With one, it casts the
    // other side unchecked, so a box that has a key may be compared just with other boxes.
    ComparisonResult secondaryCompare(const FileContainer &other) const override
    {
        if (tieBreak_.isEmpty())
            return FileContainer::secondaryCompare(other);
        return localizedCompare(tieBreak_, static_cast<const Box &>(other).tieBreak_);
    }

private:
    ContainerKind kind_;
    QString name_;
    QString tieBreak_;
};

// Decodes the name as UTF-8 because the comparison table contains an accented letter.
std::shared_ptr<Box> box(ContainerKind k, const char *name, const char *tie = "")
{
    return std::make_shared<Box>(k, QString::fromUtf8(name), QString::fromUtf8(tie));
}

QStringList names(const FileContainer &parent)
{
    QStringList out;
    for (const auto &c : parent.childEnumerator())
        out << c->displayName();
    return out;
}

// Sets the locale that name comparison uses and puts the C locale back after each test, also when
// the test fails.
class FileContainerOrder : public ::testing::Test {
protected:
    void SetUp() override { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }
};

} // namespace

TEST(FileContainer, BareContainerCannotBeMade)
{
    // Both conditions are checked while compiling, so a violation stops the build and the test has
    // nothing to do at run time.
    static_assert(std::is_abstract_v<FileContainer>);
    static_assert(!std::is_default_constructible_v<FileContainer>);
}

TEST_F(FileContainerOrder, CompareTable)
{
    struct Case {
        ContainerKind ka; const char *na; const char *ta;
        ContainerKind kb; const char *nb; const char *tb;
        int expected;
    } cases[] = {
        // kind decides first, whatever the names
        {ContainerKindServer, "Zeta", "", ContainerKindServerVolume, "Alpha", "", -1},
        {ContainerKindServerVolume, "Alpha", "", ContainerKindDiscVolume, "Aardvark", "", -1},
        {ContainerKindDiscVolume, "Alpha", "", ContainerKindServer, "Zeta", "", 1},
        // then the localized name: case and accents sort as people expect
        {ContainerKindDiscVolume, "apple", "", ContainerKindDiscVolume, "Banana", "", -1},
        {ContainerKindDiscVolume, "Banana", "", ContainerKindDiscVolume, "apple", "", 1},
        {ContainerKindServerVolume, "Éclair", "", ContainerKindServerVolume, "Fig", "", -1},
        {ContainerKindServer, "Office", "", ContainerKindServer, "Office", "", 0},
        // then the tie-break, only for equal names
        {ContainerKindDiscVolume, "Disk", "/mnt/b", ContainerKindDiscVolume, "Disk", "/mnt/a", 1},
        {ContainerKindDiscVolume, "Disk", "/mnt/a", ContainerKindDiscVolume, "Disk", "/mnt/b", -1},
        {ContainerKindDiscVolume, "A", "/mnt/z", ContainerKindDiscVolume, "B", "/mnt/a", -1},
    };
    for (const auto &c : cases) {
        auto a = box(c.ka, c.na, c.ta);
        auto b = box(c.kb, c.nb, c.tb);
        EXPECT_EQ(int(a->compare(*b)), c.expected) << c.na << " " << c.ta << " vs " << c.nb << " " << c.tb;
        // Swapping the two sides must flip the sign, and a tie must stay 0. Sorting and searching
        // need this symmetry to give a consistent order.
        EXPECT_EQ(int(b->compare(*a)), -c.expected) << "reversed: " << c.na << " vs " << c.nb;
    }
}

TEST_F(FileContainerOrder, KindsCompareAsUnsigned)
{
    // Read as a signed number, -1 would sort before the server kind and the result would be the
    // opposite.
    auto odd = box(ContainerKind(-1), "A");
    auto server = box(ContainerKindServer, "Z");
    EXPECT_EQ(odd->compare(*server), OrderedDescending); // 0xffffffff sorts after every real kind
}

TEST_F(FileContainerOrder, ChildrenStaySortedAndIndexesAreChecked)
{
    Box parent(ContainerKindServer, "Server");
    EXPECT_EQ(parent.childCount(), 0u);
    // An index past the end gives null instead of reading outside the list, even when there are no
    // children.
    EXPECT_EQ(parent.child(0), nullptr);

    parent.addChild(box(ContainerKindServerVolume, "Gamma"));
    parent.addChild(box(ContainerKindServerVolume, "Alpha"));
    parent.addChild(box(ContainerKindServerVolume, "beta"));
    // The children were added out of order, and "beta" lands between the capitalized names. Plain
    // character codes would have put it last, after "Gamma".
    EXPECT_EQ(names(parent), (QStringList{"Alpha", "beta", "Gamma"}));
    EXPECT_EQ(parent.child(0)->displayName(), "Alpha");
    EXPECT_EQ(parent.child(3), nullptr);
    EXPECT_FALSE(parent.isValidIndex(3));

    // Index 3 is one past the last child, and quint64(-1) is the largest index there is. Both
    // removals must leave the three children alone.
    parent.removeChild(3);
    parent.removeChild(quint64(-1));
    EXPECT_EQ(parent.childCount(), 3u);
    parent.removeChild(1);
    EXPECT_EQ(names(parent), (QStringList{"Alpha", "Gamma"}));
    // Box does not override this, so the null comes from the base class.
    EXPECT_EQ(parent.associatedDiscVolume(), nullptr);
}

TEST_F(FileContainerOrder, SearchAndSort)
{
    FileContainerList list{box(ContainerKindDiscVolume, "C"), box(ContainerKindServer, "S"),
                           box(ContainerKindDiscVolume, "A"), box(ContainerKindServerVolume, "V")};
    FileContainer::sort(list);
    QStringList sorted;
    for (const auto &c : list)
        sorted << c->displayName();
    EXPECT_EQ(sorted, (QStringList{"S", "V", "A", "C"}));

    // For a miss, the index is the place that keeps the list sorted. "B" as a disc goes after "A"
    // at 2 and before "C", so 3; "D" goes to the end, at 4; a server named "A" goes before "S", at
    // 0.
    struct Case { ContainerKind k; const char *name; bool found; quint64 index; } cases[] = {
        {ContainerKindServer, "S", true, 0},
        {ContainerKindDiscVolume, "C", true, 3},
        {ContainerKindDiscVolume, "B", false, 3},
        {ContainerKindDiscVolume, "D", false, 4},
        {ContainerKindServer, "A", false, 0},
    };
    for (const auto &c : cases) {
        // No row expects 99, so an index that was not written shows up as a failure.
        quint64 index = 99;
        EXPECT_EQ(FileContainer::searchFor(*box(c.k, c.name), list, &index), c.found) << c.name;
        EXPECT_EQ(index, c.index) << c.name;
    }
    quint64 index = 99;
    EXPECT_FALSE(FileContainer::searchFor(*box(ContainerKindServer, "x"), FileContainerList{}, &index));
    EXPECT_EQ(index, 0u);
    // The index is optional; a caller who just wants to know whether the item is there may pass
    // null.
    EXPECT_TRUE(FileContainer::searchFor(*box(ContainerKindServer, "S"), list, nullptr));
}
