/*
 * Checks small helpers against tables of inputs and expected answers: searches in arrays, a
 * first-in first-out queue of 64-bit numbers, UTF-8 and suffix handling for strings, and integers
 * stored in and read from UserDefaults at fixed widths. The emphasis is on the edges, such as
 * empty input, missing values and the limits of each integer type. Where a function answers
 * through a pointer, the variable usually starts with a value no case expects, which shows whether
 * it was written.
 */
#include "kit/Extensions.h"

#include "TestSupport.h"
#include "platform/core/UserDefaults.h"

#include <QDateTime>

#include <QList>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace plenar;

namespace {

// A value whose comparison is a member function, as the callers pass it.
struct Number {
    int v;
    ComparisonResult compare(const Number &other) const
    {
        return v < other.v ? OrderedAscending : v > other.v ? OrderedDescending : OrderedSame;
    }
};

// Keeps the given order. The binary search needs ascending elements, so callers list them that
// way.
std::vector<Number> numbers(std::initializer_list<int> values)
{
    std::vector<Number> out;
    for (int v : values)
        out.push_back({v});
    return out;
}

} // namespace

TEST(SearchInSorted, BinarySearchAnswersPositionOrInsertionPoint)
{
    struct Case {
        std::vector<Number> array;
        int value;
        bool found;
        // The position when found, otherwise the place where the value could be inserted with the
        // order kept: 25 in {10, 20, 30} gives 2, and 35 gives 3, one past the last element.
        quint64 index;
    } cases[] = {
        {numbers({10, 20, 30}), 20, true, 1},
        {numbers({10, 20, 30}), 25, false, 2},
        {numbers({10, 20, 30}), 5, false, 0},
        {numbers({10, 20, 30}), 35, false, 3},
        {numbers({10, 20, 30}), 10, true, 0},
        {numbers({10, 20, 30}), 30, true, 2},
        {numbers({}), 7, false, 0},
        {numbers({10}), 10, true, 0},
        {numbers({10}), 11, false, 1},
        {numbers({10, 20, 30, 40}), 15, false, 1},
        {numbers({10, 20, 30, 40}), 40, true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << c.value << " in " << c.array.size() << " elements");
        // No case expects 999, so a search that fails to set the index is noticed, also on a miss.
        quint64 index = 999;
        EXPECT_EQ(searchFor(c.array, Number{c.value}, &Number::compare, &index), c.found);
        EXPECT_EQ(index, c.index);
        // The index pointer may be left out when only the answer matters.
        EXPECT_EQ(searchFor(c.array, Number{c.value}, &Number::compare), c.found);
    }
}

TEST(SearchInSorted, EqualElementsAnswerTheOneTheHalvingMeets)
{
    // Middle of [0, 4] is 2: the third of five equal elements.
    quint64 index = 0;
    EXPECT_TRUE(searchFor(numbers({5, 5, 5, 5, 5}), Number{5}, &Number::compare, &index));
    EXPECT_EQ(index, 2u);
    // A comparison answering an integer or a std::strong_ordering works the same.
    const QList<int> ints{1, 3, 5, 7};
    EXPECT_TRUE(searchFor(ints, 7, [](int a, int b) { return a - b; }, &index));
    EXPECT_EQ(index, 3u);
    EXPECT_FALSE(searchFor(ints, 4, [](int a, int b) { return a <=> b; }, &index));
    // 4 belongs between 3 and 5, so the insertion point is position 2.
    EXPECT_EQ(index, 2u);
}

TEST(SearchInSorted, LinearMatchFindsLowestPositionOrCount)
{
    // The element comes first and the searched value second. The array need not be sorted: in {9,
    // 1, 8} the first element above 4 is at 0. In {1, 2, 3} none is above 3, so the index is the
    // count, 3.
    const auto greater = [](int element, int value) { return element > value; };
    struct Case {
        std::vector<int> array;
        int value;
        bool found;
        quint64 index;
    } cases[] = {
        {{}, 0, false, 0},
        {{1, 5, 7, 9}, 4, true, 1},
        {{9, 1, 8}, 4, true, 0},
        {{1, 2, 3}, 3, false, 3},
    };
    for (const Case &c : cases) {
        quint64 index = 999;
        EXPECT_EQ(findMatchOf(c.array, c.value, greater, &index), c.found);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(findMatchOf(c.array, c.value, greater), c.found);
    }
}

TEST(Queue, FirstInFirstOutAndEmptyLeavesOutArgumentAlone)
{
    Queue q;
    quint64 out = 42;
    EXPECT_FALSE(q.removeValue(&out));
    EXPECT_EQ(out, 42u);

    // The largest number and zero are ordinary entries; neither may be mistaken for the sign of an
    // empty queue.
    const quint64 big = std::numeric_limits<quint64>::max();
    for (quint64 v : {quint64(3), quint64(1), big, quint64(0)})
        q.addValue(v);
    for (quint64 expected : {quint64(3), quint64(1), big}) {
        ASSERT_TRUE(q.removeValue(&out));
        EXPECT_EQ(out, expected);
    }
    // Added while the 0 is still waiting, so the next value out must be 0 and not 8.
    q.addValue(8);
    ASSERT_TRUE(q.removeValue(&out));
    EXPECT_EQ(out, 0u);
    // Despite its name this is no question: it throws away the 8 that is left. The queue remains
    // usable afterwards.
    q.empty();
    out = 77;
    EXPECT_FALSE(q.removeValue(&out));
    EXPECT_EQ(out, 77u);
    q.addValue(5);
    ASSERT_TRUE(q.removeValue(&out));
    EXPECT_EQ(out, 5u);
}

TEST(StringHelpers, Utf8Bytes)
{
    struct Case {
        const char *what;
        QByteArray bytes;
        // nullopt stands for bytes that are not valid UTF-8, which differs from the empty string
        // that empty input gives.
        std::optional<QString> expected;
    } cases[] = {
        {"empty", QByteArray(), QString()},
        {"ascii", QByteArray("Mac_0017"), QStringLiteral("Mac_0017")},
        {"two-byte", QByteArray("Z\xc3\xbcrich"), QString::fromUtf8("Z\xc3\xbcrich")},
        {"embedded nul kept", QByteArray("a\0b", 3), QString::fromUtf8(QByteArray("a\0b", 3))},
        {"lone continuation byte", QByteArray("a\x80z"), std::nullopt},
        {"latin-1 byte", QByteArray("caf\xe9"), std::nullopt},
        {"cut multi-byte sequence", QByteArray("ab\xe2\x82"), std::nullopt},
        {"overlong slash", QByteArray("\xc0\xaf"), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stringWithUTF8Data(c.bytes), c.expected);
        EXPECT_EQ(stringWithUTF8Bytes(c.bytes.constData(), c.bytes.size()), c.expected);
    }
    // The length is all that counts: nothing past it is read, no terminator looked for.
    const char longer[] = "abc\xff";
    // The byte after "abc" could never be part of valid UTF-8, so reading one too many would turn
    // the answer into nullopt.
    EXPECT_EQ(stringWithUTF8Bytes(longer, 3), QStringLiteral("abc"));
    EXPECT_EQ(stringWithUTF8Bytes(longer, 0), QString());
}

// The suffix is removed once, only at the end and with case respected, so "x.y.y" loses one ".y".
// An empty suffix or one longer than the string changes nothing, and "*" is a plain character
// rather than a wildcard.
TEST(StringHelpers, DeletingSuffix)
{
    struct Case {
        QString string, suffix, expected;
    } cases[] = {
        {QStringLiteral("Disk.sparsebundle"), QStringLiteral(".sparsebundle"), QStringLiteral("Disk")},
        {QStringLiteral("disk.sparsebundle"), QStringLiteral(".SPARSEBUNDLE"), QStringLiteral("disk.sparsebundle")},
        {QStringLiteral(".sparsebundle"), QStringLiteral(".sparsebundle"), QString()},
        {QStringLiteral("Disk"), QString(), QStringLiteral("Disk")},
        {QStringLiteral("a.b.c"), QStringLiteral(".b"), QStringLiteral("a.b.c")},
        {QStringLiteral("x.y.y"), QStringLiteral(".y"), QStringLiteral("x.y")},
        {QStringLiteral("ab"), QStringLiteral("xab"), QStringLiteral("ab")},
        {QStringLiteral("a*"), QStringLiteral("*"), QStringLiteral("a")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(stringByDeletingSuffix(c.string, c.suffix), c.expected) << c.string.toStdString();
}

TEST(SizedNumbers, KeepWidthAndSign)
{
    EXPECT_EQ(int32Value(numberWithInt32(-5)), -5);
    // With all bits set, a detour through a signed 32-bit number would come back as -1.
    EXPECT_EQ(unsignedInt32Value(numberWithUnsignedInt32(0xffffffffu)), 0xffffffffu);
    EXPECT_EQ(int64Value(numberWithInt64(std::numeric_limits<qint64>::min())), std::numeric_limits<qint64>::min());
    EXPECT_EQ(unsignedInt64Value(numberWithUnsignedInt64(std::numeric_limits<quint64>::max())),
              std::numeric_limits<quint64>::max());
    // Byte counts past 4 GiB survive the 64-bit unsigned path.
    EXPECT_EQ(unsignedInt64Value(numberWithUnsignedInt64(5'000'000'000ull)), 5'000'000'000ull);
}

TEST(TypedDefaults, NumbersReadInTheirWidthAnythingElseReadsZero)
{
    plenar::test::TempDir dir;
    UserDefaults defaults(dir.qpath() + QStringLiteral("/defaults.plist"));
    // Looks like a number but is stored as text, so the typed readers must answer 0 and not 12.
    defaults.setObject(QStringLiteral("string"), QStringLiteral("12"));
    defaults.setObject(QStringLiteral("date"), QDateTime::currentDateTimeUtc());
    defaults.setObject(QStringLiteral("list"), QVariantList{1, 2});
    defaults.setObject(QStringLiteral("yes"), true);
    setInt32(defaults, -7, QStringLiteral("i32"));
    setUnsignedInt32(defaults, 0xfffffff0u, QStringLiteral("u32"));
    setInt64(defaults, -5'000'000'000ll, QStringLiteral("i64"));
    setUnsignedInt64(defaults, 18'000'000'000'000'000'000ull, QStringLiteral("u64"));
    setUnsignedInteger(defaults, 42, QStringLiteral("u"));

    // Each row lists what one stored value gives at the four widths. A narrower read keeps the low
    // bits: -5,000,000,000 read as a signed 32-bit number gives -705,032,704. A read of the same
    // width with the other sign keeps the bits, so 0xfffffff0 becomes -16.
    struct Case {
        const char *key;
        qint32 i32;
        quint32 u32;
        qint64 i64;
        quint64 u64;
    } cases[] = {
        {"missing", 0, 0, 0, 0},
        {"string", 0, 0, 0, 0},
        {"date", 0, 0, 0, 0},
        {"list", 0, 0, 0, 0},
        {"yes", 1, 1, 1, 1},
        {"i32", -7, quint32(-7), -7, quint64(-7)},
        {"u32", qint32(0xfffffff0u), 0xfffffff0u, 0xfffffff0ll, 0xfffffff0ull},
        {"i64", qint32(-5'000'000'000ll), quint32(-5'000'000'000ll), -5'000'000'000ll, quint64(-5'000'000'000ll)},
        {"u64", qint32(18'000'000'000'000'000'000ull), quint32(18'000'000'000'000'000'000ull),
         qint64(18'000'000'000'000'000'000ull), 18'000'000'000'000'000'000ull},
        {"u", 42, 42, 42, 42},
    };
    // The same answers after the values went through the file.
    for (bool reloaded : {false, true}) {
        if (reloaded) {
            // From here on the values come from the file, so a width or sign lost in saving would
            // show in the second round.
            ASSERT_TRUE(defaults.reload());
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.key << (reloaded ? " reloaded" : ""));
            const QString key = QString::fromLatin1(c.key);
            EXPECT_EQ(int32ForKey(defaults, key), c.i32);
            EXPECT_EQ(unsignedInt32ForKey(defaults, key), c.u32);
            EXPECT_EQ(int64ForKey(defaults, key), c.i64);
            EXPECT_EQ(unsignedInt64ForKey(defaults, key), c.u64);
            // Expected to agree with the unsigned 64-bit reader for each key.
            EXPECT_EQ(unsignedIntegerForKey(defaults, key), c.u64);
        }
    }
}
