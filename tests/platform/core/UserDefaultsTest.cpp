/*
 * Tests the settings store: values keep their types in memory and through the file, registered
 * defaults stand behind stored values, and a damaged file is moved aside instead of being
 * overwritten. Most tests build a UserDefaults on a file in a temporary folder, change it with
 * setObject, then check the object or read the file with readPropertyListFile. Changes reach the
 * file through synchronize, at the object's destruction, or a moment later by themselves, so a
 * test has to bring about or await one of these before it looks at the file.
 */
#include "platform/core/PropertyList.h"
#include "platform/core/UserDefaults.h"

#include "HostilePropertyLists.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointF>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <atomic>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#include <limits>
#include <vector>

using namespace plenar;

namespace {

// One row of the type table: what is handed to setObject and what object must return. They differ
// where the store normalises, as with an int 42 that comes back as qint64(42).
struct TypedValue {
    const char *key;
    QVariant written;
    int readType;
    QVariant read;
};

// Every kind of value a setting can hold, as written and as read back.
std::vector<TypedValue> typedValues()
{
    // Dates keep whole seconds, as the XML form does.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1334000000123, Qt::UTC);
    const QDateTime whenRead = QDateTime::fromMSecsSinceEpoch(1334000000000, Qt::UTC);
    // A moment before 1970 shows which way the fraction goes: -1500 ms has to read back as -2000,
    // rounded down to the whole second. Cutting towards zero would give -1000.
    const QDateTime before2001 = QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC);
    // Integers widen to qint64 inside containers too, and a string list becomes a list of
    // variants. 3.0 has to stay a double and "1" a string, although both could pass for integers.
    return {
        {"boolTrue", true, QMetaType::Bool, true},
        {"boolFalse", false, QMetaType::Bool, false},
        {"int", 42, QMetaType::LongLong, qint64(42)},
        {"zero", 0, QMetaType::LongLong, qint64(0)},
        {"negative", -7, QMetaType::LongLong, qint64(-7)},
        {"int64Min", std::numeric_limits<qint64>::min(), QMetaType::LongLong, std::numeric_limits<qint64>::min()},
        {"int64Max", std::numeric_limits<qint64>::max(), QMetaType::LongLong, std::numeric_limits<qint64>::max()},
        {"real", 2.5, QMetaType::Double, 2.5},
        {"wholeReal", 3.0, QMetaType::Double, 3.0},
        {"negativeReal", -0.125, QMetaType::Double, -0.125},
        {"string", QStringLiteral("héllo <&> \"x\""), QMetaType::QString, QStringLiteral("héllo <&> \"x\"")},
        {"emptyString", QString(""), QMetaType::QString, QString("")},
        {"numericString", QStringLiteral("1"), QMetaType::QString, QStringLiteral("1")},
        {"date", when, QMetaType::QDateTime, whenRead},
        {"oldDate", before2001, QMetaType::QDateTime, QDateTime::fromMSecsSinceEpoch(-2000, Qt::UTC)},
        {"data", QByteArray("\x00\x01\xff", 3), QMetaType::QByteArray, QByteArray("\x00\x01\xff", 3)},
        {"stringList", QStringList{"a", "b"}, QMetaType::QVariantList, QVariantList{"a", "b"}},
        {"mixedArray", QVariantList{true, 1, "x"}, QMetaType::QVariantList, QVariantList{true, qint64(1), "x"}},
        {"emptyArray", QVariantList{}, QMetaType::QVariantList, QVariantList{}},
        {"dict", QVariantMap{{"b", true}, {"n", -3}, {"inner", QVariantMap{{"s", "t"}}}}, QMetaType::QVariantMap,
         QVariantMap{{"b", true}, {"n", qint64(-3)}, {"inner", QVariantMap{{"s", "t"}}}}},
        {"emptyDict", QVariantMap{}, QMetaType::QVariantMap, QVariantMap{}},
    };
}

// Deep comparison that also insists on the same types inside arrays and dictionaries.
::testing::AssertionResult sameTyped(const QVariant &a, const QVariant &b)
{
    // Types are compared first because QVariant's own equality converts between number types, so
    // qint64(1) and 1.0 would count as equal.
    if (a.typeId() != b.typeId())
        return ::testing::AssertionFailure() << "type " << a.typeName() << " vs " << b.typeName();
    if (a.typeId() == QMetaType::QVariantList) {
        const QVariantList la = a.toList(), lb = b.toList();
        if (la.size() != lb.size())
            return ::testing::AssertionFailure() << "sizes differ";
        // Each level adds its position on the way out, so the innermost comes first: a mismatch in
        // element 2 of the array under key b ends in "at [2] at b".
        for (qsizetype i = 0; i < la.size(); ++i)
            if (auto r = sameTyped(la[i], lb[i]); !r)
                return r << " at [" << i << "]";
        return ::testing::AssertionSuccess();
    }
    if (a.typeId() == QMetaType::QVariantMap) {
        const QVariantMap ma = a.toMap(), mb = b.toMap();
        // QMap keeps its keys sorted, so insertion order plays no part. Once the key lists match,
        // the lookup below cannot return a default for an absent key.
        if (ma.keys() != mb.keys())
            return ::testing::AssertionFailure() << "keys differ";
        for (auto it = ma.cbegin(); it != ma.cend(); ++it)
            if (auto r = sameTyped(it.value(), mb.value(it.key())); !r)
                return r << " at " << it.key().toStdString();
        return ::testing::AssertionSuccess();
    }
    if (a != b)
        return ::testing::AssertionFailure() << a.toString().toStdString() << " vs " << b.toString().toStdString();
    return ::testing::AssertionSuccess();
}

// Records every change signal of one defaults object.
struct ChangeRecorder {
    explicit ChangeRecorder(UserDefaults &d)
    {
        // The connection is bound to the context member and ends with the recorder; otherwise a
        // later signal would run the lambda on a dead this pointer.
        QObject::connect(&d, &UserDefaults::valueChanged, &context,
                         [this](const QString &key, const QVariant &n, const QVariant &o) {
                             changes.push_back({key, n, o});
                         });
    }
    struct Change {
        QString key;
        QVariant newValue, oldValue;
    };
    QObject context;
    std::vector<Change> changes;
};

const char *ChildFileVariable = "PLENAR_DEFAULTS_CHILD_FILE";

} // namespace

TEST(UserDefaults, ValuesKeepTheirTypesInMemory)
{
    test::TempDir dir;
    UserDefaults d(dir.qpath() + "/d.plist");
    for (const TypedValue &v : typedValues()) {
        // Nothing is saved or reloaded in between, so object must already return the normalised
        // value that a later read of the file would give.
        d.setObject(v.key, v.written);
        EXPECT_TRUE(sameTyped(d.object(v.key), QVariant(v.read))) << v.key;
        EXPECT_EQ(d.object(v.key).typeId(), v.readType) << v.key;
    }
}

// Runs in a child process started by the test below: reads the file the
// parent wrote and checks every value and its type.
TEST(UserDefaultsChild, ReadsWhatAnotherProcessWrote)
{
    const QString path = qEnvironmentVariable(ChildFileVariable);
    if (path.isEmpty())
        GTEST_SKIP() << "runs only as the child of ValuesKeepTheirTypesAcrossProcesses";
    UserDefaults d(path);
    for (const TypedValue &v : typedValues())
        EXPECT_TRUE(sameTyped(d.object(v.key), v.read)) << v.key;
    // The count catches extra keys, which the loop over known keys would miss.
    EXPECT_EQ(d.persistentDomain().size(), qsizetype(typedValues().size()));
}

TEST(UserDefaults, ValuesKeepTheirTypesAcrossProcesses)
{
    test::TempDir dir;
    const QString path = dir.qpath() + "/org.plenar.Plenar.plist";
    {
        // The inner scope matters: nothing calls synchronize, so the destructor has to put the
        // values into the file before the child reads it.
        UserDefaults d(path);
        for (const TypedValue &v : typedValues())
            d.setObject(v.key, v.written);
    }
    ASSERT_TRUE(QFile::exists(path));
    QString out;
    EXPECT_EQ(test::runTestInChild(QStringLiteral("UserDefaultsChild.ReadsWhatAnotherProcessWrote"), ChildFileVariable,
                                   path, &out),
              0)
        << out.toStdString();
    // An exit code of 0 is not enough, as a skipped test or a filter that matches nothing gives it
    // too. This line proves that the child really ran its checks.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

TEST(UserDefaults, PersistentValueWinsOverRegisteredAndRemovalFallsBack)
{
    test::TempDir dir;
    UserDefaults d(dir.qpath() + "/d.plist");
    EXPECT_FALSE(d.object("k").isValid());
    d.registerDefaults({{"k", 1}, {"other", "x"}});
    EXPECT_EQ(d.object("k"), QVariant(qint64(1)));
    EXPECT_FALSE(d.persistentObject("k").isValid());
    d.setObject("k", 5);
    EXPECT_EQ(d.object("k"), QVariant(qint64(5)));
    d.removeObject("k");
    EXPECT_EQ(d.object("k"), QVariant(qint64(1)));
    // An invalid QVariant stores nothing, so the registered value still shows through.
    d.setObject("other", QVariant());
    EXPECT_EQ(d.object("other"), QVariant("x"));
    EXPECT_EQ(d.registeredDefaults().size(), 2);
}

TEST(UserDefaults, ChangeSignalCarriesNewAndOldValue)
{
    test::TempDir dir;
    UserDefaults d(dir.qpath() + "/d.plist");
    d.registerDefaults({{"k", false}});
    ChangeRecorder spy(d);
    d.setObject("k", true);
    d.setObject("k", true); // no change, no signal
    d.removeObject("k");
    d.removeObject("absent"); // nothing there, no signal
    // The signal carries the values a reader would see: the first change starts from the
    // registered false, and the removal returns to it instead of to an invalid value.
    ASSERT_EQ(spy.changes.size(), 2u);
    EXPECT_EQ(spy.changes[0].key, "k");
    EXPECT_EQ(spy.changes[0].newValue, QVariant(true));
    EXPECT_EQ(spy.changes[0].oldValue, QVariant(false));
    EXPECT_EQ(spy.changes[1].newValue, QVariant(false));
    EXPECT_EQ(spy.changes[1].oldValue, QVariant(true));
    // A type change of an equal-looking value is a change too.
    d.setObject("n", true);
    // Storing true was a change of its own; clearing drops it so that the step from true to 1 is
    // counted alone.
    spy.changes.clear();
    d.setObject("n", 1);
    EXPECT_EQ(spy.changes.size(), 1u);
}

TEST(UserDefaults, ReloadSeesAnotherWritersChangesAndSignalsThem)
{
    test::TempDir dir;
    const QString path = dir.qpath() + "/d.plist";
    UserDefaults a(path), b(path);
    a.setObject("k", "one");
    // Without this the value could still be waiting for its delayed write, and b would find
    // nothing to read.
    ASSERT_TRUE(a.synchronize());
    ChangeRecorder spy(b);
    EXPECT_TRUE(b.reload());
    EXPECT_EQ(b.object("k"), QVariant("one"));
    EXPECT_EQ(spy.changes.size(), 1u);
}

namespace {

// What sits in the settings' place instead of a file they can be read from.
std::vector<test::HostilePropertyList> unreadableSettings()
{
    std::vector<test::HostilePropertyList> cases = test::hostilePropertyLists();
    // Read whole, but no XML file could keep it, so writing it back would fail.
    cases.push_back({"NUL in a string, binary", test::HostilePropertyList::Bytes,
                     test::binaryPropertyList({test::bplistDictionary({1}, {2}), test::bplistAsciiString("k"),
                                               test::bplistUtf16String(std::u16string(u"a\u0000b", 3))})});
    // This is a valid property list, but settings are looked up by key, so a root that is no
    // dictionary counts as unreadable.
    cases.push_back({"a list, not a dictionary", test::HostilePropertyList::Bytes,
                     xmlPropertyListData(QVariantList{1, 2})});
    return cases;
}

// The files a damaged settings file "d.plist" was moved to, beside it.
QStringList setAsideFiles(const QString &dir)
{
    // The filters are this wide because the item set aside may be a directory, a FIFO or a device,
    // which a listing of plain files would leave out.
    return QDir(dir).entryList({"d.unreadable-*.plist"}, QDir::AllEntries | QDir::System | QDir::Hidden);
}

} // namespace

TEST(UserDefaults, AnUnreadableFileIsSetAsideAndNeverWrittenOver)
{
    for (const test::HostilePropertyList &c : unreadableSettings()) {
        test::TempDir dir;
        const QString path = dir.qpath() + "/d.plist";
        test::placeHostilePropertyList(c, path.toStdString());
        UserDefaults d(path);
        EXPECT_TRUE(d.persistentDomain().isEmpty()) << c.name;
        const auto unreadable = d.unreadableFile();
        ASSERT_TRUE(unreadable) << c.name;
        EXPECT_EQ(unreadable->path, path);
        EXPECT_TRUE(unreadable->error.startsWith(path + ":")) << c.name << ": " << unreadable->error.toStdString();
        const QStringList kept = setAsideFiles(dir.qpath());
        ASSERT_EQ(kept.size(), 1) << c.name;
        EXPECT_EQ(unreadable->keptAs, dir.qpath() + "/" + kept.first());
        // Only these cases have known bytes to compare, and opening a FIFO that was set aside
        // could block the test.
        if (c.kind == test::HostilePropertyList::Bytes) {
            EXPECT_EQ(test::readFile(unreadable->keptAs.toStdString()), c.bytes.toStdString()) << c.name;
        }

        // The place is free again, so saving creates a fresh file. It must neither set aside a
        // second item nor touch the kept one, hence the repeated checks of listing and bytes.
        EXPECT_TRUE(d.setObject("k", 1));
        ASSERT_TRUE(d.synchronize()) << c.name;
        EXPECT_EQ(readPropertyListFile(path).value.toMap(), (QVariantMap{{"k", qint64(1)}})) << c.name;
        EXPECT_EQ(setAsideFiles(dir.qpath()), kept) << c.name;
        if (c.kind == test::HostilePropertyList::Bytes) {
            EXPECT_EQ(test::readFile(unreadable->keptAs.toStdString()), c.bytes.toStdString()) << c.name;
        }
    }
}

TEST(UserDefaults, AFileDamagedWhileRunningIsSetAsideAndTheSettingsWrittenAgain)
{
    test::TempDir dir;
    const QString path = dir.qpath() + "/d.plist";
    UserDefaults d(path);
    d.setObject("k", "kept");
    ASSERT_TRUE(d.synchronize());
    test::writeFile(path.toStdString(), "<plist><dict><key>x</key>");
    // A failed reload must leave the values in memory alone, as they are what the file is restored
    // from.
    EXPECT_FALSE(d.reload());
    EXPECT_EQ(d.object("k"), QVariant("kept"));
    ASSERT_EQ(setAsideFiles(dir.qpath()).size(), 1);
    // No value was set since the last save, yet the file has left its place. Saving therefore
    // cannot depend on changed values alone.
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(readPropertyListFile(path).value.toMap().value("k"), QVariant("kept"));
}

TEST(UserDefaults, AFileThatCannotBeMovedAsideIsLeftAlone)
{
    PLENAR_REQUIRE_ROOT();
    test::TempDir dir;
    const std::string folder = dir / "config";
    QDir().mkpath(QString::fromStdString(folder));
    test::writeFile(folder + "/d.plist", "damaged");
    // Root writes anywhere but on a read-only mount.
    const auto readOnly = test::Mount::bindReadOnly(folder, folder);
    ASSERT_TRUE(readOnly);
    UserDefaults d(QString::fromStdString(folder + "/d.plist"));
    const auto unreadable = d.unreadableFile();
    ASSERT_TRUE(unreadable);
    // An empty keptAs tells that the item could not be moved and still lies at its old path.
    EXPECT_TRUE(unreadable->keptAs.isEmpty());
    // Setting a value still works in memory, but saving has to fail: there is no second copy of
    // the damaged file, so writing over it would lose its content.
    EXPECT_TRUE(d.setObject("k", 1));
    EXPECT_FALSE(d.synchronize());
    EXPECT_EQ(test::readFile(folder + "/d.plist"), "damaged");
}

TEST(UserDefaults, DatesKeepTheirValueAcrossSaveAndReload)
{
    const auto utc = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    };
    const QDateTime dates[] = {utc(1000, 1, 1), utc(1900, 1, 1), utc(1932, 12, 13, 20, 45, 52), utc(1933, 6, 1),
                               utc(2069, 1, 1), utc(2069, 12, 31, 23, 59, 59), utc(4001, 1, 1),
                               utc(9999, 12, 31, 23, 59, 59)};
    test::TempDir dir;
    const QString path = dir.qpath() + "/d.plist";
    {
        UserDefaults d(path);
        for (const QDateTime &date : dates)
            EXPECT_TRUE(d.setObject(date.toString(Qt::ISODate), date)) << date.toString(Qt::ISODate).toStdString();
    }
    UserDefaults read(path);
    for (const QDateTime &date : dates)
        EXPECT_EQ(read.object(date.toString(Qt::ISODate)), QVariant(date)) << date.toString(Qt::ISODate).toStdString();
}

TEST(UserDefaults, ValuesTheFileCannotKeepAreRefusedAndLaterSavesGoOn)
{
    const struct {
        const char *what;
        QString key;
        QVariant value;
    } cases[] = {
        {"a date before the year 1000", "k", QDateTime(QDate(999, 12, 31), QTime(23, 59, 59), Qt::UTC)},
        {"a date past the year 9999", "k", QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC)},
        {"a NUL in a string", "k", QString::fromUtf16(u"a\u0000b", 3)},
        {"a NUL in the key", QString::fromUtf16(u"k\u0000", 2), "v"},
        {"no property-list type", "k", QVariant::fromValue(QPointF(1, 2))},
        {"no property-list type inside", "k", QVariantList{QVariant::fromValue(QPointF(1, 2))}},
    };
    int n = 0;
    for (const auto &c : cases) {
        test::TempDir dir;
        const QString path = dir.qpath() + "/d.plist";
        UserDefaults d(path);
        d.setObject("k", "kept");
        QString error;
        // The refusal has to come here, not at saving time. The XML writer gives up the whole
        // document for one such value, so a single one in memory would block every later save.
        EXPECT_FALSE(d.setObject(c.key, c.value, &error)) << c.what;
        EXPECT_TRUE(error.contains("is not stored")) << c.what << ": " << error.toStdString();
        EXPECT_EQ(d.object("k"), QVariant("kept")) << c.what;
        EXPECT_TRUE(d.setObject("later", ++n)) << c.what;
        ASSERT_TRUE(d.synchronize()) << c.what;
        // The whole dictionary is compared, so a refused key or value that slipped into the file
        // would show.
        EXPECT_EQ(readPropertyListFile(path).value.toMap(), (QVariantMap{{"k", "kept"}, {"later", qint64(n)}}))
            << c.what;
    }
}

TEST(UserDefaults, ABurstOfChangesIsWrittenTogether)
{
    test::TempDir dir;
    const QString path = dir.qpath() + "/d.plist";
    UserDefaults d(path);
    // This first save creates the file before the watch starts, so it is not counted.
    d.setObject("k", 0);
    ASSERT_TRUE(d.synchronize());
    // Each write renames a new file over the old one.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO), 0);
    for (int i = 1; i <= 1000; ++i)
        d.setObject("k", i);
    // Written a moment later without being asked for: waited for, however
    // loaded the machine is, not timed.
    const auto stored = [&] { return readPropertyListFile(path).value.toMap().value("k"); };
    // At most 600 waits of 50 ms, about 30 seconds, ending early once the last value is in the
    // file. msleep runs no event loop, so the delayed write cannot depend on one in this thread.
    for (int i = 0; i < 600 && stored() != QVariant(qint64(1000)); ++i)
        QThread::msleep(50);
    EXPECT_EQ(stored(), QVariant(qint64(1000)));
    int writes = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop
    // ends; a blocking one would hang here.
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
        for (char *p = buffer; p < buffer + n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(p);
            writes += event->len && std::strcmp(event->name, "d.plist") == 0;
            // Records vary in size: a fixed header, then len bytes for the padded name, or none
            // when len is 0.
            p += sizeof(inotify_event) + event->len;
        }
    close(watch);
    EXPECT_GE(writes, 1);
    // The bound is loose because a slow machine may save several times during the 1000 calls, but
    // one write for each call would be far above it.
    EXPECT_LT(writes, 100);
}

TEST(UserDefaults, WriteIsAtomicAndLeavesNoTemporaryFiles)
{
    test::TempDir dir;
    const QString path = dir.qpath() + "/sub/d.plist";
    UserDefaults d(path);
    d.setObject("k", 1);
    ASSERT_TRUE(d.synchronize());
    d.setObject("k", 2);
    ASSERT_TRUE(d.synchronize());
    // Hidden files are listed too, so a leftover temporary file with a leading dot would be
    // noticed.
    EXPECT_EQ(QDir(dir.qpath() + "/sub").entryList(QDir::Files | QDir::Hidden), QStringList{"d.plist"});
    EXPECT_EQ(readPropertyListFile(path).value.toMap().value("k"), QVariant(qint64(2)));
}

TEST(UserDefaults, ReadsFromOtherThreadsWhileWriting)
{
    test::TempDir dir;
    UserDefaults d(dir.qpath() + "/d.plist");
    // The default has the type the reader expects, so a read before the first setObject does not
    // count as bad.
    d.registerDefaults({{"k", qint64(0)}});
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    QThread *reader = QThread::create([&] {
        while (!stop) {
            const QVariant v = d.object("k");
            if (v.typeId() != QMetaType::LongLong)
                ++badReads;
        }
    });
    reader->start();
    for (int i = 0; i < 200; ++i)
        d.setObject("k", qint64(i));
    // The order matters: the flag ends the loop, wait lets the thread finish, and only then may it
    // be deleted. Its lambda refers to local variables, so it must not outlive this function.
    stop = true;
    reader->wait();
    delete reader;
    EXPECT_EQ(badReads, 0);
}

TEST(UserDefaults, StandardFileIsInTheConfigFolder)
{
    // The expected path is built from XDG_CONFIG_HOME, so that variable has to be set in the
    // environment the tests run in.
    EXPECT_EQ(UserDefaults::standardFilePath(), qEnvironmentVariable("XDG_CONFIG_HOME") + "/org.plenar.Plenar.plist");
    EXPECT_EQ(UserDefaults::standard().filePath(), UserDefaults::standardFilePath());
}

// PropertyListTest.cpp uses the same suite name, so this test's name must stay different from
// those there if both go into one program.
TEST(PropertyList, ReadsBinaryAndRejectsGarbage)
{
    // "bplist00" with a dictionary {a: true}, as the binary writer makes it.
    const QByteArray binary = QByteArray::fromHex(
        "62706c6973743030d10102516109080b0d000000000000010100000000000000030000000000000000000000000000000e");
    QString error;
    const QVariant v = propertyListFromData(binary, &error);
    ASSERT_EQ(v.typeId(), QMetaType::QVariantMap) << error.toStdString();
    EXPECT_EQ(v.toMap().value("a"), QVariant(true));
    EXPECT_FALSE(propertyListFromData("not a plist", &error).isValid());
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(propertyListFromData(QByteArray()).isValid());
}
