/*
 * Checks the preference layer from plain typed reads up to recent-job lists and migration between
 * versions. The fixture tests share one process-wide UserDefaults store, so the fixture clears
 * what is stored before and after each of them and registers the shipped defaults again through
 * setup. List and validation helpers that work on values passed to them are tested without the
 * fixture. Most behaviour is laid out in tables of named rows, and the row name is streamed into
 * each failure message. Several tests write raw values through defaults() and read them through
 * AppPreferences, or the reverse, to pin down the stored form as well as the result.
 */
#include "kit/AppPreferences.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Resources.h"
#include "platform/core/UserDefaults.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <limits>
#include <memory>

using namespace plenar;

namespace {

// Gives direct access to the store behind AppPreferences, so a test can plant malformed values and
// inspect exactly what was written.
UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// Every test starts from empty stored settings over the shipped defaults.
class AppPreferencesTest : public ::testing::Test {
protected:
    // Clearing comes first so that values left by an interrupted run cannot hide the registered
    // defaults.
    void SetUp() override
    {
        clearStored();
        AppPreferences::setup();
    }
    void TearDown() override { clearStored(); }
    static void clearStored()
    {
        // The map is a copy, so removing keys from the store does not disturb the iteration.
        const QVariantMap stored = defaults().persistentDomain();
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            defaults().removeObject(it.key());
    }
};

// Builds a recent-job entry in its stored shape: three keys, or four with a selection. Flags are
// real booleans, which the validators insist on.
QVariantMap entry(const QString &src, bool incgen = true, bool inctm = true,
                  const std::optional<QStringList> &seltm = std::nullopt)
{
    QVariantMap e{{"src", src}, {"incgen", incgen}, {"inctm", inctm}};
    // This tests whether a list was given, not whether it has elements, so an empty list still
    // adds the key.
    if (seltm)
        e.insert("seltm", *seltm);
    return e;
}

// Numbered names starting at zero: names("d", 3) gives d0, d1, d2.
QStringList names(const char *prefix, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QString("%1%2").arg(prefix).arg(i);
    return list;
}

} // namespace

TEST_F(AppPreferencesTest, SetupRegistersTheShippedDefaultsWithResettableOnesWinning)
{
    const QVariantMap base = resourcePropertyList(":/defaults/DefaultPreferences.plist").toMap();
    const QVariantMap resettable = resourcePropertyList(":/defaults/ResettablePreferences.plist").toMap();
    // The loops below would pass without checking anything if a resource failed to load, so empty
    // maps stop the test here.
    ASSERT_FALSE(base.isEmpty());
    ASSERT_FALSE(resettable.isEmpty());
    EXPECT_EQ(AppPreferences::resettableDefaults(), resettable);
    const QVariantMap registered = defaults().registeredDefaults();
    for (auto it = base.cbegin(); it != base.cend(); ++it) {
        // A key present in both files is left out here, because its registered value must be the
        // resettable one, which the next loop checks.
        if (!resettable.contains(it.key())) {
            EXPECT_EQ(registered.value(it.key()), it.value()) << it.key().toStdString();
        }
    }
    for (auto it = resettable.cbegin(); it != resettable.cend(); ++it)
        EXPECT_EQ(registered.value(it.key()), it.value()) << it.key().toStdString();
    // Every boolean setting the application reads has a registered default.
    for (const char *key : {"ExtraTracking", "DryRun", "InaccessibleHiddenOK", "AllowRemoteDestination",
                            "AllowForeignFilesystems", "SuppressTMAlertWarning", "VXMessages_CheckAutomatically",
                            "VXStatistics_Collect", "VXStatistics_CollectNeedsInstall"}) {
        EXPECT_TRUE(AppPreferences::hasKey(key)) << key;
        // The type is checked as well as the presence, so a default written as a number in the
        // shipped file would fail.
        EXPECT_EQ(registered.value(key).typeId(), QMetaType::Bool) << key;
    }
    // The same precedence with literal maps: "both" appears on each side, and the second argument
    // wins.
    const QVariantMap combined = AppPreferences::combinedDefaults({{"a", 1}, {"both", "default"}},
                                                                  {{"both", "resettable"}, {"b", true}});
    EXPECT_EQ(combined, (QVariantMap{{"a", 1}, {"both", "resettable"}, {"b", true}}));
}

// One stored value is read as both a boolean and an integer, and the two need not agree. 0.25 is
// true because it is not zero, yet truncates to 0; "YES" is true but holds no number, so its
// integer is 0. Arrays and dictionaries read as false and 0 although the key exists.
TEST_F(AppPreferencesTest, PlainTypedReads)
{
    struct Case {
        const char *name;
        QVariant stored;
        bool asBool;
        qint64 asInteger;
    } cases[] = {
        {"missing", QVariant(), false, 0},
        {"true", true, true, 1},
        {"false", false, false, 0},
        {"integer", 7, true, 7},
        {"negative", -3, true, -3},
        {"real", 2.75, true, 2},
        {"small real", 0.25, true, 0},
        {"string YES", "YES", true, 0},
        {"string true", "true", true, 0},
        {"string number", "12", true, 12},
        {"string no", "no", false, 0},
        {"array", QVariantList{1}, false, 0},
        {"dictionary", QVariantMap{{"a", 1}}, false, 0},
    };
    for (const Case &c : cases) {
        // Storing an invalid QVariant must leave the key absent, which is what the "missing" row
        // expects of hasKey.
        defaults().setObject("typed", c.stored);
        EXPECT_EQ(AppPreferences::boolForKey("typed"), c.asBool) << c.name;
        EXPECT_EQ(AppPreferences::integerForKey("typed"), c.asInteger) << c.name;
        EXPECT_EQ(AppPreferences::hasKey("typed"), c.stored.isValid()) << c.name;
    }
    AppPreferences::setBool(true, "flag");
    EXPECT_EQ(defaults().object("flag").typeId(), QMetaType::Bool);
    AppPreferences::setInteger(-9, "count");
    EXPECT_EQ(AppPreferences::integerForKey("count"), -9);
    // A stored value wins over the registered default.
    AppPreferences::setBool(true, "DryRun");
    EXPECT_TRUE(AppPreferences::boolForKey("DryRun"));
}

// A missing or non-string value gives the largest double in both coordinates, which tells "no
// point" apart from the origin. A string is parsed leniently instead: numbers it lacks become 0,
// so "{4}" gives (4, 0) and "nonsense" gives (0, 0).
TEST_F(AppPreferencesTest, Points)
{
    constexpr double far = std::numeric_limits<double>::max();
    struct Case {
        const char *name;
        QVariant stored;
        QPointF expected;
    } cases[] = {
        {"missing", QVariant(), {far, far}},
        {"not a string", 5, {far, far}},
        {"plain", "{10, 20}", {10, 20}},
        {"negative reals", "{-1.5, 3e2}", {-1.5, 300}},
        {"one number", "{4}", {4, 0}},
        {"no numbers", "nonsense", {0, 0}},
    };
    for (const Case &c : cases) {
        defaults().setObject("pt", c.stored);
        EXPECT_EQ(AppPreferences::pointForKey("pt"), c.expected) << c.name;
    }
    // Points are stored as text, so 0.1 and 1e-7 check that enough digits are written to read the
    // same point back. QPointF compares with a small tolerance.
    for (const QPointF p : {QPointF(0, 0), QPointF(-12.25, 800), QPointF(0.1, 1e-7)}) {
        AppPreferences::setPoint(p, "MainWindowTopLeft");
        EXPECT_EQ(defaults().object("MainWindowTopLeft").typeId(), QMetaType::QString);
        EXPECT_EQ(AppPreferences::pointForKey("MainWindowTopLeft"), p);
    }
}

TEST(AppPreferencesShapes, ValidationTable)
{
    const QVariantMap good = entry("s");
    const QVariantMap goodSel = entry("s", true, false, QStringList{"/a.sparsebundle"});
    const QVariantMap emptySel = entry("s", false, false, QStringList{});
    // Each bad value is a copy of a good one with a single change, so a rejection can be traced to
    // that change. Here 1 is a number rather than a boolean, and must be refused even though it
    // would convert.
    QVariantMap intFlag = good;
    intFlag["incgen"] = 1;
    QVariantMap realFlag = good;
    realFlag["inctm"] = 0.0;
    // The extra "x" keeps the count at three, so the rejection comes from the absent "src" and not
    // from the number of keys.
    QVariantMap noSrc{{"incgen", true}, {"inctm", true}, {"x", 1}};
    QVariantMap numberSrc = good;
    numberSrc["src"] = 5;
    // Four keys are allowed only when the fourth is "seltm".
    QVariantMap fourWithoutSeltm = good;
    fourWithoutSeltm["other"] = "x";
    QVariantMap badSeltm = good;
    badSeltm["seltm"] = QVariantList{1};
    QVariantMap five = goodSel;
    five["more"] = true;

    // recentEntry is the expected answer of all three validators in the loop: for the entry alone,
    // for an array holding it and for a dictionary of such arrays.
    struct Case {
        const char *name;
        QVariant value;
        bool recentEntry;
    } entries[] = {
        {"three keys", good, true},
        {"with selection", goodSel, true},
        {"empty selection stored", emptySel, true},
        {"integer flag", intFlag, false},
        {"real flag", realFlag, false},
        {"no src", noSrc, false},
        {"number src", numberSrc, false},
        {"fourth key not seltm", fourWithoutSeltm, false},
        {"seltm of numbers", badSeltm, false},
        {"five keys", five, false},
        {"not a dictionary", QVariantList{good}, false},
        {"missing", QVariant(), false},
    };
    for (const Case &c : entries) {
        EXPECT_EQ(validatedRecentEntry(c.value).has_value(), c.recentEntry) << c.name;
        // One bad entry spoils the array and the dictionary holding it.
        const QVariantList array{good, c.value};
        // The good entry comes first, so a validator that looked only at the first element would
        // wrongly accept the array.
        EXPECT_EQ(validatedRecentEntryArray(array).has_value(), c.recentEntry) << c.name;
        // The empty list under "d1" is valid in itself, which leaves "d2" to decide the result.
        EXPECT_EQ(validatedRecentDictionary(QVariantMap{{"d1", QVariantList{}}, {"d2", array}}).has_value(),
                  c.recentEntry)
            << c.name;
    }

    // Empty containers satisfy every element rule of their own kind: an empty dictionary passes as
    // a dictionary of numbers and of string arrays, but an empty array is no dictionary. Booleans
    // count as numbers here, unlike in recent entries, where numbers do not count as booleans.
    struct ArrayCase {
        const char *name;
        QVariant value;
        bool stringArray, numberDict, stringArrayDict;
    } others[] = {
        {"empty array", QVariantList{}, true, false, false},
        {"strings", QStringList{"a", "b"}, true, false, false},
        {"string and number", QVariantList{"a", 1}, false, false, false},
        {"string", "a", false, false, false},
        {"empty dictionary", QVariantMap{}, false, true, true},
        {"numbers", QVariantMap{{"a", true}, {"b", 2}, {"c", 0.5}}, false, true, false},
        {"number and string", QVariantMap{{"a", true}, {"b", "x"}}, false, false, false},
        {"string arrays", QVariantMap{{"a", QStringList{"x"}}, {"b", QVariantList{}}}, false, false, true},
        {"string array and number", QVariantMap{{"a", QStringList{"x"}}, {"b", 1}}, false, false, false},
        {"missing", QVariant(), false, false, false},
    };
    for (const ArrayCase &c : others) {
        EXPECT_EQ(validatedStringArray(c.value).has_value(), c.stringArray) << c.name;
        EXPECT_EQ(validatedNumberDictionary(c.value).has_value(), c.numberDict) << c.name;
        EXPECT_EQ(validatedStringArrayDictionary(c.value).has_value(), c.stringArrayDict) << c.name;
    }
}

// Reads by key apply the same strict shapes: one unsuitable element makes the whole value absent,
// and the good elements are not returned on their own.
TEST_F(AppPreferencesTest, StructuredReadsOfTheWrongShapeAreAbsent)
{
    defaults().setObject("list", QStringList{"a", "b"});
    EXPECT_EQ(AppPreferences::stringArrayForKey("list"), (QStringList{"a", "b"}));
    defaults().setObject("list", QVariantList{"a", 2});
    EXPECT_FALSE(AppPreferences::stringArrayForKey("list"));
    EXPECT_FALSE(AppPreferences::stringArrayForKey("absent"));

    defaults().setObject("RecentSrc", QVariantMap{{"d", QVariantList{entry("s")}}});
    EXPECT_TRUE(AppPreferences::dictionaryOfRecentDictionaryArrayForKey("RecentSrc"));
    QVariantMap bad = entry("s");
    bad["incgen"] = 1;
    // The entry for "t" is valid, but the integer flag in its neighbour makes the whole dictionary
    // unreadable.
    defaults().setObject("RecentSrc", QVariantMap{{"d", QVariantList{entry("t"), bad}}});
    EXPECT_FALSE(AppPreferences::dictionaryOfRecentDictionaryArrayForKey("RecentSrc"));

    // One stored value is read through two accessors, so the result depends on the shape asked for
    // and not just on the key being present.
    defaults().setObject("nums", QVariantMap{{"a", 1}});
    EXPECT_TRUE(AppPreferences::dictionaryOfNumbersForKey("nums"));
    EXPECT_FALSE(AppPreferences::dictionaryOfStringArrayForKey("nums"));
}

TEST_F(AppPreferencesTest, ObserversSeeNewAndOldValuesUntilTheyGo)
{
    auto observer = std::make_unique<QObject>();
    // The callback appends pairs of new and old value here, so the size also shows which writes
    // were reported.
    std::vector<std::pair<QVariant, QVariant>> seen;
    AppPreferences::addObserver(observer.get(), "AllowRemoteDestination",
                                [&](const QVariant &n, const QVariant &o) { seen.emplace_back(n, o); });
    AppPreferences::setBool(true, "AllowRemoteDestination");
    AppPreferences::setBool(true, "AllowForeignFilesystems"); // another key
    AppPreferences::setBool(false, "AllowRemoteDestination");
    // Three writes were made but only two concern the observed key. The assertion stops the test
    // before seen[0] and seen[1] could be read out of range.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, QVariant(true));
    EXPECT_EQ(seen[0].second, QVariant(false)); // the registered default
    EXPECT_EQ(seen[1].first, QVariant(false));
    // Destroying the QObject is all that ends the observation. The next write really changes the
    // value from false to true, so a callback still attached would raise the count to 3.
    observer.reset();
    AppPreferences::setBool(true, "AllowRemoteDestination");
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(AppPreferencesTest, PerDiscAnswers)
{
    EXPECT_FALSE(AppPreferences::tardisStatusForDisc("disc-1"));
    AppPreferences::setTardisStatus(true, "disc-1");
    // The second write must merge into the stored dictionary; replacing it would lose the answer
    // for disc-1 checked below.
    AppPreferences::setTardisStatus(false, "disc-2");
    EXPECT_EQ(AppPreferences::tardisStatusForDisc("disc-1"), true);
    EXPECT_EQ(AppPreferences::tardisStatusForDisc("disc-2"), false);
    EXPECT_FALSE(AppPreferences::tardisStatusForDisc("disc-3"));
    // All answers live in one dictionary under "DazadiStatus", keyed by disc and kept as booleans.
    EXPECT_EQ(defaults().object("DazadiStatus").toMap().value("disc-1").typeId(), QMetaType::Bool);

    // A damaged dictionary reads as absent and heals on the next write.
    defaults().setObject("DazadiStatus", QVariantMap{{"disc-1", true}, {"bad", "x"}});
    EXPECT_FALSE(AppPreferences::tardisStatusForDisc("disc-1"));
    // Healing starts from an empty dictionary rather than from the usable part, so the valid
    // answer for disc-1 goes along with the bad key and only disc-4 remains.
    AppPreferences::setTardisStatus(false, "disc-4");
    EXPECT_EQ(defaults().object("DazadiStatus").toMap(), (QVariantMap{{"disc-4", false}}));
    defaults().setObject("DazadiStatus", "not a dictionary");
    EXPECT_FALSE(AppPreferences::tardisStatusForDisc("disc-4"));

    AppPreferences::setTardisStatus(true, "disc-5");
    // Clearing stores an empty dictionary instead of removing the key, as the last check of this
    // test shows.
    AppPreferences::clearDazadiStatus();
    EXPECT_FALSE(AppPreferences::tardisStatusForDisc("disc-5"));
    EXPECT_EQ(defaults().object("DazadiStatus"), QVariant(QVariantMap()));
}

// The string goes to the front, its other occurrences are removed, and the result is cut to 10.
// With d0 to d9 and a new "n", that makes eleven names, so d9 falls off. A list already too long
// is trimmed too: moving d11 to the front of twelve leaves d11 and d0 to d8.
TEST(AppPreferencesLists, MoveToFront)
{
    struct Case {
        const char *name;
        QStringList list;
        QString string;
        QStringList expected;
    } cases[] = {
        {"empty", {}, "a", {"a"}},
        {"only element", {"a"}, "a", {"a"}},
        {"already first", {"a", "b"}, "a", {"a", "b"}},
        {"further back", {"a", "b", "c"}, "c", {"c", "a", "b"}},
        {"duplicates removed", {"a", "c", "b", "c"}, "c", {"c", "a", "b"}},
        {"new below maximum", {"a", "b"}, "n", {"n", "a", "b"}},
        {"new at maximum", names("d", 10), "n", QStringList{"n"} + names("d", 9)},
        {"new over maximum", names("d", 12), "n", QStringList{"n"} + names("d", 9)},
        {"known over maximum", names("d", 12), "d11", QStringList{"d11"} + names("d", 9)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(moveToFrontList(c.string, c.list, 10), c.expected) << c.name;
}

// Entries count as the same when their "src" is equal, whatever their flags. With s0 to s9 and s3
// pushed, the old s3 goes first, so the result is s3, s0 to s2 and s4 to s9: still ten, and
// nothing is lost at the end.
TEST(AppPreferencesLists, PushRecentEntry)
{
    // Reduces entries to their sources, so that the table can show the order as plain strings.
    auto srcs = [](const QVariantList &list) {
        QStringList out;
        for (const QVariant &v : list)
            out << v.toMap().value("src").toString();
        return out;
    };
    auto entries = [](const QStringList &sources) {
        QVariantList out;
        for (const QString &s : sources)
            out << entry(s);
        return out;
    };
    struct Case {
        const char *name;
        QStringList list;
        QString src;
        QStringList expected;
    } cases[] = {
        {"empty", {}, "a", {"a"}},
        {"new source", {"a", "b"}, "c", {"c", "a", "b"}},
        {"same source replaced", {"a", "b", "c"}, "b", {"b", "a", "c"}},
        {"same source twice", {"b", "a", "b"}, "b", {"b", "a"}},
        {"at maximum", names("s", 10), "n", QStringList{"n"} + names("s", 9)},
        {"over maximum", names("s", 13), "n", QStringList{"n"} + names("s", 9)},
        {"at maximum with own source", names("s", 10), "s3", QStringList{"s3"} + names("s", 10).mid(0, 3) +
                                                                    names("s", 10).mid(4)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(srcs(pushRecentEntry(entry(c.src), entries(c.list), 10)), c.expected) << c.name;
    // The source is known but the flags differ: the new entry must replace the old one, not merely
    // move it to the front with its earlier flags.
    const QVariantList pushed = pushRecentEntry(entry("x", false, true), entries({"x"}), 10);
    EXPECT_EQ(pushed.first().toMap().value("incgen"), QVariant(false));
}

// Two settings have to stay in step: RecentDst lists destinations with the newest first, and
// RecentSrc maps each of them to its recent entries. In every row the resulting dictionary has
// exactly the keys of the resulting list, so a destination that drops out takes its entries with
// it.
TEST_F(AppPreferencesTest, RecordingStartedJobs)
{
    const QVariantMap jobEntry = entry("src-new", true, false);
    const QVariantMap other = entry("src-old");
    // Ten entries fill one destination's list. Recording another puts the new one in front and
    // keeps src0 to src8, which is the full.mid(0, 9) expected below.
    QVariantList full;
    for (const QString &s : names("src", 10))
        full << entry(s);

    // Expected destinations are a list because their order matters; the expected dictionary has no
    // order to check. In the row for the eleventh destination, d0 keeps its entry, d1 to d8 gain
    // empty lists, and d9 vanishes from both settings.
    struct Case {
        const char *name;
        QVariant recentDst, recentSrc;
        QString dst;
        QStringList expectedDst;
        QVariantMap expectedSrc;
    } cases[] = {
        {"first recording", QVariant(), QVariant(), "d1", {"d1"}, {{"d1", QVariantList{jobEntry}}}},
        {"RecentSrc not a dictionary", QStringList{"d1"}, "junk", "d1", {"d1"}, {{"d1", QVariantList{jobEntry}}}},
        {"already first destination", QStringList{"d1", "d2"},
         QVariantMap{{"d1", QVariantList{other}}, {"d2", QVariantList{other}}}, "d1", {"d1", "d2"},
         {{"d1", QVariantList{jobEntry, other}}, {"d2", QVariantList{other}}}},
        {"destination further back", QStringList{"d1", "d2", "d3"},
         QVariantMap{{"d1", QVariantList{other}}, {"d2", QVariantList{}}, {"d3", QVariantList{other}}}, "d3",
         {"d3", "d1", "d2"},
         {{"d3", QVariantList{jobEntry, other}}, {"d1", QVariantList{other}}, {"d2", QVariantList{}}}},
        {"eleventh destination drops the oldest and its list", names("d", 10),
         QVariantMap{{"d9", QVariantList{other}}, {"d0", QVariantList{other}}}, "new",
         QStringList{"new"} + names("d", 9),
         {{"new", QVariantList{jobEntry}}, {"d0", QVariantList{other}}, {"d1", QVariantList{}},
          {"d2", QVariantList{}}, {"d3", QVariantList{}}, {"d4", QVariantList{}}, {"d5", QVariantList{}},
          {"d6", QVariantList{}}, {"d7", QVariantList{}}, {"d8", QVariantList{}}}},
        // Destinations without a list of their own get an empty one, not the
        // entry of a job that did not go there.
        {"listed destination missing from RecentSrc", QStringList{"d1", "d2"},
         QVariantMap{{"d1", QVariantList{other}}}, "d1", {"d1", "d2"},
         {{"d1", QVariantList{jobEntry, other}}, {"d2", QVariantList{}}}},
        {"job destination missing from RecentSrc", QStringList{"d1", "d2"},
         QVariantMap{{"d1", QVariantList{other}}}, "d2", {"d2", "d1"},
         {{"d2", QVariantList{jobEntry}}, {"d1", QVariantList{other}}}},
        {"malformed lists heal", QStringList{"d1", "d2"},
         QVariantMap{{"d1", QVariantList{"junk"}}, {"d2", "junk"}}, "d1", {"d1", "d2"},
         {{"d1", QVariantList{jobEntry}}, {"d2", QVariantList{}}}},
        {"keys not in RecentDst are dropped", QStringList{"d1"},
         QVariantMap{{"d1", QVariantList{}}, {"stale", QVariantList{other}}}, "d1", {"d1"},
         {{"d1", QVariantList{jobEntry}}}},
        {"full list of one destination", QStringList{"d1"}, QVariantMap{{"d1", full}}, "d1", {"d1"},
         {{"d1", QVariantList{jobEntry} + full.mid(0, 9)}}},
        {"RecentDst of the wrong shape starts again", QVariantList{"d1", 5},
         QVariantMap{{"d1", QVariantList{other}}}, "d2", {"d2"}, {{"d2", QVariantList{jobEntry}}}},
    };
    for (const Case &c : cases) {
        // Both settings are overwritten for each row, so nothing carries over from the row before.
        // An invalid QVariant stands for a setting that was not stored.
        defaults().setObject("RecentDst", c.recentDst);
        defaults().setObject("RecentSrc", c.recentSrc);
        // The flags come in the reverse order of entry(): inctm is false and incgen is true, which
        // matches jobEntry.
        AppPreferences::updateRecentSrc("src-new", c.dst, false, true, std::nullopt);
        EXPECT_EQ(AppPreferences::stringArrayForKey("RecentDst"), c.expectedDst) << c.name;
        EXPECT_EQ(defaults().object("RecentSrc").toMap(), c.expectedSrc) << c.name;
        // What was written must also pass the strict reader, or the next start would see no recent
        // jobs.
        EXPECT_TRUE(AppPreferences::dictionaryOfRecentDictionaryArrayForKey("RecentSrc")) << c.name;
    }
}

// An empty selection is recorded like none at all: the entry has three keys and no "seltm". Only a
// selection with elements adds the fourth key.
TEST_F(AppPreferencesTest, RecordedSelectionOfBackups)
{
    struct Case {
        const char *name;
        std::optional<QStringList> selection;
        bool hasSeltm;
    } cases[] = {
        {"none", std::nullopt, false},
        {"empty", QStringList{}, false},
        {"two", QStringList{"/Mac_1.sparsebundle", "/Images/Disk.sparsebundle"}, true},
    };
    for (const Case &c : cases) {
        // Called directly to empty the store between rows, so the entry read below can only come
        // from this row.
        TearDown();
        AppPreferences::updateRecentSrc("s", "d", true, false, c.selection);
        // Each step yields an empty value when something is absent, so a missing entry shows up as
        // failed expectations and not as a crash.
        const QVariantMap e = defaults().object("RecentSrc").toMap().value("d").toList().value(0).toMap();
        EXPECT_EQ(e.contains("seltm"), c.hasSeltm) << c.name;
        EXPECT_EQ(e.size(), c.hasSeltm ? 4 : 3) << c.name;
        EXPECT_EQ(e.value("inctm"), QVariant(true)) << c.name;
        EXPECT_EQ(e.value("incgen"), QVariant(false)) << c.name;
        // The first row has no selection, and dereferencing an empty optional is undefined.
        if (c.hasSeltm) {
            EXPECT_EQ(e.value("seltm").toStringList(), *c.selection) << c.name;
        }
    }
}

TEST_F(AppPreferencesTest, MigrationAcrossVersions)
{
    const QString earlier = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The settings file is created and later removed below this directory, so the test must not go
    // on with an empty path.
    ASSERT_FALSE(earlier.isEmpty());
    const QString oldFile = earlier + "/Preferences/org.plenar.Plenar.plist";
    QDir().mkpath(earlier + "/Preferences");
    // The file mixes keys that are carried over with keys that are not. "Window.Plenar.Frame"
    // arrives as "Window.Frame", everything starting with "VXRatePrompter" stays behind, and so do
    // four of the "VXMessages." keys, while "VXMessages.Other" is copied.
    const QVariantMap old{{"DryRun", true},
                          {"Window.Plenar.Frame", "{1, 2}"},
                          {"VXRatePrompter.Count", 3},
                          {"VXRatePrompterX", 1},
                          {"VXMessages.LastVersionViewed", "1.0"},
                          {"VXMessages.MessagesViewed", QVariantList{}},
                          {"VXMessages.Reminder", 1},
                          {"VXMessages.TrackingStarted", true},
                          {"VXMessages.Other", "kept"}};
    QFile f(oldFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(xmlPropertyListData(old));
    f.close();

    // Copying happens in the rows where the last version is missing, unreadable or 1.5. The window
    // keys go when the update crosses 1.8: from 1.7.9 to 1.8 they are removed, from 1.5 to 1.5.1
    // and from 1.8 to 2.0.0 they stay. Going back from 1.9 to 1.4 does neither.
    struct Case {
        const char *name;
        QString last, running;
        bool copies, removesWindowKeys;
    } cases[] = {
        {"no last version", QString(), "2.0.0", true, true},
        {"from 1.5 to 1.5.1", "1.5", "1.5.1", true, false},
        {"from 1.5.1", "1.5.1", "1.8", false, true},
        {"from 1.7.9 to 1.8", "1.7.9", "1.8", false, true},
        {"from 1.8", "1.8", "2.0.0", false, false},
        {"same version", "2.0.0", "2.0.0", false, false},
        {"older running version", "1.9", "1.4", false, false},
        {"unreadable last version", "beta", "1.5.1", true, false},
    };
    for (const Case &c : cases) {
        TearDown();
        // The old file says true, so reading true afterwards shows that copying replaces a value
        // already stored. The two window keys are planted so that their removal can be seen.
        defaults().setObject("DryRun", false);
        defaults().setObject("ApplePersistenceIgnoreState", true);
        defaults().setObject("NSQuitAlwaysKeepsWindows", false);
        // The running version is passed first, the reverse of the order in the table.
        AppPreferences::firstRunOfVersion(c.running, c.last);
        EXPECT_EQ(AppPreferences::boolForKey("DryRun"), c.copies) << c.name;
        // persistentObject looks at stored values alone, so a registered default cannot pass for a
        // copied key.
        EXPECT_EQ(defaults().persistentObject("Window.Frame").isValid(), c.copies) << c.name;
        EXPECT_EQ(defaults().persistentObject("VXMessages.Other").isValid(), c.copies) << c.name;
        for (const char *skipped : {"VXRatePrompter.Count", "VXRatePrompterX", "VXMessages.LastVersionViewed",
                                    "VXMessages.MessagesViewed", "VXMessages.Reminder", "VXMessages.TrackingStarted",
                                    "Window.Plenar.Frame"})
            EXPECT_FALSE(defaults().persistentObject(skipped).isValid()) << c.name << " " << skipped;
        EXPECT_EQ(defaults().persistentObject("ApplePersistenceIgnoreState").isValid(), !c.removesWindowKeys)
            << c.name;
        EXPECT_EQ(defaults().persistentObject("NSQuitAlwaysKeepsWindows").isValid(), !c.removesWindowKeys)
            << c.name;
    }
    EXPECT_TRUE(QFile::exists(oldFile)); // left in place

    // No earlier file, or one that is no dictionary: nothing is copied.
    for (const QByteArray &content : {QByteArray(), xmlPropertyListData(QVariantList{1})}) {
        TearDown();
        QFile::remove(oldFile);
        if (!content.isEmpty()) {
            // The file closes at the end of this block, so its content is on disk before
            // firstRunOfVersion reads it.
            QFile g(oldFile);
            ASSERT_TRUE(g.open(QIODevice::WriteOnly));
            g.write(content);
        }
        // A missing last version is the case that copies, so the empty store is due to the file
        // and not to the version.
        AppPreferences::firstRunOfVersion("2.0.0", QString());
        EXPECT_TRUE(defaults().persistentDomain().isEmpty());
    }
    // Removed so that a later test does not find settings to migrate.
    QFile::remove(oldFile);
}
