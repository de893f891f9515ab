// Granted locations kept between runs; a "run" starts with initialize().
#include "SandboxFixtures.h"
#include "TestSupport.h"
#include "containers/SandboxBookmarks.h"
#include "kit/MacOSVersion.h"
#include "platform/core/UserDefaults.h"
#include "platform/volumes/VolumeInfo.h"

#include <QDir>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

// Every test starts with the sandbox on, two real folders to grant, an empty cache and nothing
// stored. Both the bookmarks and the defaults are shared by the whole program, so what one test
// leaves would otherwise show up in the next.
class SandboxBookmarksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::standard().removeObject(SandboxBookmarks::DefaultsKey);
        setInSandbox(true);
        // The space makes the path differ from its percent-encoded URL form, so a key taken from
        // the encoded URL would not compare equal.
        a = dir.qpath() + QStringLiteral("/disc a");
        b = dir.qpath() + QStringLiteral("/disc b");
        // The folders must exist before they are granted, since no bookmark data can be made for a
        // missing location.
        ASSERT_TRUE(QDir().mkpath(a));
        ASSERT_TRUE(QDir().mkpath(b));
    }
    void TearDown() override { setInSandbox(false); }

    static QVariantMap stored()
    {
        // toMap() gives an empty map when the entry is absent or is no map, so callers compare
        // keys without checking first.
        return UserDefaults::standard().object(SandboxBookmarks::DefaultsKey).toMap();
    }
    // Ends this run and starts the next.
    static void nextRun()
    {
        // The order matters: initialize() starts the bookmarks afresh, so saving has to come
        // before it, and loading after it fills the cache from the store alone.
        SandboxBookmarks::saveBookmarks();
        SandboxBookmarks::initialize();
        SandboxBookmarks::loadBookmarks();
    }
    static QUrl url(const QString &path) { return QUrl::fromLocalFile(path); }

    TempDir dir;
    QString a, b;
};

TEST_F(SandboxBookmarksTest, GrantedLocationsAreActiveAgainInTheNextRun)
{
    SandboxBookmarks::addToCache(url(a));
    // The trailing slash must not end up in the key; otherwise one folder could be kept under two
    // spellings.
    SandboxBookmarks::addToCache(url(b + QStringLiteral("/")));
    EXPECT_EQ(SandboxBookmarks::urlCache().keys(), (QStringList{a, b}));
    nextRun();
    // QVariantMap hands out its keys in ascending order, so "disc a" comes before "disc b"
    // whatever the order of granting.
    EXPECT_EQ(stored().keys(), (QStringList{a, b}));
    for (const QVariant &data : stored())
        EXPECT_EQ(data.typeId(), QMetaType::QByteArray);
    EXPECT_EQ(SandboxBookmarks::urlCache().keys(), (QStringList{a, b}));
    EXPECT_EQ(SandboxBookmarks::urlCache().value(a), url(a));
    // A path that resolved belongs to the cache only and must not stay pending as well.
    EXPECT_TRUE(SandboxBookmarks::pendingStore().isEmpty());
}

TEST_F(SandboxBookmarksTest, MovedOrReplacedLocationIsNotTakenForTheGrantedOne)
{
    SandboxBookmarks::addToCache(url(a));
    SandboxBookmarks::addToCache(url(b));
    SandboxBookmarks::saveBookmarks();
    // a moved away, another folder put in its place; b moved away only.
    ASSERT_EQ(rename(QFile::encodeName(a).constData(), QFile::encodeName(a + QStringLiteral(".old")).constData()), 0);
    // The old folder still exists as "disc a.old" and holds its inode, so the new one at the same
    // path is sure to have another.
    ASSERT_TRUE(QDir().mkpath(a));
    ASSERT_EQ(rename(QFile::encodeName(b).constData(), QFile::encodeName(b + QStringLiteral(".old")).constData()), 0);
    SandboxBookmarks::initialize();
    SandboxBookmarks::loadBookmarks();
    EXPECT_TRUE(SandboxBookmarks::urlCache().isEmpty());
    EXPECT_EQ(SandboxBookmarks::pendingStore().keys(), (QStringList{a, b}));

    // Pending data is kept as it was.
    const QVariantMap before = stored();
    // Saves with an empty cache and two pending entries; the stored bytes have to come through
    // unchanged.
    nextRun();
    EXPECT_EQ(stored(), before);

    // The granted folder back where it was (its volume mounted again): active after the next resolve.
    ASSERT_EQ(rename(QFile::encodeName(b + QStringLiteral(".old")).constData(), QFile::encodeName(b).constData()), 0);
    // Loading again without initialize() retries what is pending. A rename keeps the identity of
    // b, so it resolves, while a still finds the wrong folder.
    SandboxBookmarks::loadBookmarks();
    EXPECT_EQ(SandboxBookmarks::urlCache().keys(), (QStringList{b}));
    EXPECT_EQ(SandboxBookmarks::pendingStore().keys(), (QStringList{a}));
}

TEST_F(SandboxBookmarksTest, ResolvingChecksTheSameObjectIsThere)
{
    Error error;
    const QByteArray data = SandboxBookmarks::bookmarkDataForURL(url(a), &error);
    ASSERT_FALSE(data.isEmpty()) << error.fullDescription().toStdString();
    // Starts as true so that the check below shows the call itself cleared it.
    bool stale = true;
    EXPECT_EQ(SandboxBookmarks::resolveBookmarkData(data, &stale), std::optional<QUrl>(url(a)));
    EXPECT_FALSE(stale);

    ASSERT_TRUE(QDir(a).removeRecursively());
    EXPECT_FALSE(SandboxBookmarks::resolveBookmarkData(data, &stale, &error));
    EXPECT_EQ(error.code, ENOENT);
    // Made again in its place: the inode number may be the old one, the birth time is not.
    ASSERT_TRUE(QDir().mkpath(a));
    struct statx sx;
    ASSERT_EQ(statx(AT_FDCWD, QFile::encodeName(a).constData(), 0, STATX_BTIME, &sx), 0);
    // Not every file system reports a birth time. Without one a reused inode number could pass for
    // the old folder, so nothing is expected then.
    if (sx.stx_mask & STATX_BTIME) {
        EXPECT_FALSE(SandboxBookmarks::resolveBookmarkData(data, &stale, &error));
        EXPECT_EQ(error.code, ESTALE);
    }

    // The last record names a path that does exist, which shows that a path without the object's
    // identity is not enough.
    for (const QByteArray &junk : {QByteArray(), QByteArray("not a record"), QByteArray("{\"path\":\"/\"}")})
        EXPECT_FALSE(SandboxBookmarks::resolveBookmarkData(junk, &stale)) << junk.constData();
    EXPECT_TRUE(SandboxBookmarks::bookmarkDataForURL(url(dir.qpath() + QStringLiteral("/missing")), &error).isEmpty());
    EXPECT_TRUE(SandboxBookmarks::bookmarkDataForURL(QUrl(QStringLiteral("https://example.invalid/")), &error).isEmpty());
}

TEST_F(SandboxBookmarksTest, ADiscBackUnderAnotherDeviceIsKnownByItsFileSystem)
{
    PLENAR_REQUIRE_ROOT();
    const std::string image = dir / "disc.img", other = dir / "other.img", at = dir / "Disc";
    const QString granted = QString::fromStdString(at) + QStringLiteral("/Granted");
    auto mountImage = [&](const std::string &img) {
        QDir().mkpath(QString::fromStdString(at));
        EXPECT_EQ(run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"),
                                                 QString::fromStdString(img), QString::fromStdString(at)}),
                  0);
        return Mount::adopt(at);
    };
    auto deviceOf = [&] {
        struct stat st;
        return ::stat(QFile::encodeName(granted).constData(), &st) == 0 ? st.st_dev : dev_t(0);
    };
    // Two discs made alike: the same folder has the same inode number on both.
    for (const std::string &img : {other, image}) {
        auto m = Mount::loopImage("ext4", 16, img, at);
        ASSERT_TRUE(m);
        ASSERT_TRUE(QDir().mkpath(granted));
    }
    auto disc = mountImage(image);
    const dev_t first = deviceOf();
    const QByteArray data = SandboxBookmarks::bookmarkDataForURL(url(granted));
    ASSERT_FALSE(data.isEmpty());

    // It comes back under another device: one attached while the first is
    // still in use cannot be the first.
    const auto again = LoopDevice::attach(image);
    ASSERT_TRUE(again);
    disc.reset();
    volumes::MountEntry was;
    was.devMajor = major(first);
    was.devMinor = minor(first);
    const std::string firstDevice = volumes::blockDeviceOf(was).toStdString();
    // Never mounted through two devices at once: a copy of the mount in a
    // program that made its own mount namespace meanwhile may hold the first
    // a moment longer.
    for (int i = 0; i < 3000 && loopBackingFile(firstDevice) == image; ++i)
        ::usleep(10000);
    ASSERT_NE(loopBackingFile(firstDevice), image) << firstDevice << " still holds the disc";
    ASSERT_EQ(run(QStringLiteral("mount"), {QString::fromStdString(again->device()), QString::fromStdString(at)}), 0);
    disc = Mount::adopt(at);
    ASSERT_NE(deviceOf(), first);
    Error error;
    EXPECT_EQ(SandboxBookmarks::resolveBookmarkData(data, nullptr, &error), std::optional<QUrl>(url(granted)))
        << error.fullDescription().toStdString();
    disc.reset();

    // The other disc at the same place, its folder with the same inode: not it.
    disc = mountImage(other);
    EXPECT_FALSE(SandboxBookmarks::resolveBookmarkData(data, nullptr, &error));
    EXPECT_EQ(error.code, ESTALE);
}

TEST_F(SandboxBookmarksTest, ActiveLocationWithoutFreshDataKeepsItsStoredData)
{
    SandboxBookmarks::addToCache(url(a));
    SandboxBookmarks::addToCache(url(b));
    nextRun();
    const QVariantMap before = stored();
    ASSERT_EQ(SandboxBookmarks::urlCache().size(), 2);
    // Gone by the time the run ends: no new data can be made for either.
    ASSERT_TRUE(QDir(a).removeRecursively());
    // Only a is gone: its stored bytes are kept because no fresh data can be made, and the data of
    // b comes out the same as before.
    SandboxBookmarks::saveBookmarks();
    EXPECT_EQ(stored(), before);

    // A location granted in this run that is gone at quit is forgotten.
    SandboxBookmarks::initialize();
    const QString c = dir.qpath() + QStringLiteral("/c");
    ASSERT_TRUE(QDir().mkpath(c));
    // Unlike a, c never reached the store, so there is no older data to fall back on when saving
    // fails to make any.
    SandboxBookmarks::addToCache(url(c));
    ASSERT_TRUE(QDir(c).removeRecursively());
    SandboxBookmarks::saveBookmarks();
    EXPECT_EQ(stored().keys(), (QStringList{a, b}));
}

TEST_F(SandboxBookmarksTest, SavingBeforeLoadingKeepsTheStore)
{
    SandboxBookmarks::addToCache(url(a));
    SandboxBookmarks::saveBookmarks();
    const QVariantMap before = stored();
    SandboxBookmarks::initialize();
    // Nothing was loaded in this run; an empty cache must not be written over the entries already
    // stored.
    SandboxBookmarks::saveBookmarks();
    EXPECT_EQ(stored(), before);
}

TEST_F(SandboxBookmarksTest, StoreOfTheWrongShapeReadsAsEmpty)
{
    // One value is no map at all, the other is a map whose entry holds a string where a byte array
    // belongs. Neither may become active or pending.
    for (const QVariant &value : {QVariant(QStringLiteral("junk")),
                                  QVariant(QVariantMap{{a, QStringLiteral("not data")}})}) {
        UserDefaults::standard().setObject(SandboxBookmarks::DefaultsKey, value);
        SandboxBookmarks::initialize();
        SandboxBookmarks::loadBookmarks();
        EXPECT_TRUE(SandboxBookmarks::urlCache().isEmpty());
        EXPECT_TRUE(SandboxBookmarks::pendingStore().isEmpty());
    }
}

TEST_F(SandboxBookmarksTest, OutsideTheSandboxNothingIsKept)
{
    setInSandbox(false);
    EXPECT_FALSE(SandboxBookmarks::isEnabled());
    SandboxBookmarks::addToCache(url(a));
    SandboxBookmarks::loadBookmarks();
    SandboxBookmarks::saveBookmarks();
    EXPECT_TRUE(SandboxBookmarks::urlCache().isEmpty());
    // An invalid value means that no entry was written at all, not even an empty map.
    EXPECT_FALSE(UserDefaults::standard().object(SandboxBookmarks::DefaultsKey).isValid());
}

} // namespace
