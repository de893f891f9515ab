/*
 * Tests the map from mount points to the image files behind them. It is built from a report of
 * attached images, or set directly by a caller, and lookups then use it as it stands. Hand-made
 * reports cover the conversion, and a real loop mount covers the first build and an explicit
 * refresh.
 */
#include "containers/MountedImageInfo.h"

#include "TestSupport.h"

#include <QVariantList>

using namespace plenar;

namespace {

// Without a mount point the key is left out altogether, as for a device that is attached but not
// mounted.
QVariantMap entity(const char *dev, const char *mountPoint = nullptr)
{
    QVariantMap e{{"dev-entry", dev}};
    if (mountPoint)
        e.insert("mount-point", mountPoint);
    return e;
}

// A null path leaves out the key, which gives the report entry that must be skipped.
QVariantMap image(const char *path, const QVariantList &entities)
{
    QVariantMap i{{"system-entities", entities}};
    if (path)
        i.insert("image-path", path);
    return i;
}

} // namespace

TEST(MountedImageInfo, MapFromReport)
{
    using Map = MountedImageInfo::ImageMap;
    // Each mounted entity gives one entry, so an image with two mounted partitions appears twice,
    // while its whole-disk device, which has no mount point, adds none.
    struct Case { const char *what; QVariantMap report; Map expected; } cases[] = {
        {"no images", {{"images", QVariantList{}}}, {}},
        {"no images key", {}, {}},
        {"attached, nothing mounted",
         {{"images", QVariantList{image("/i/a.img", {entity("/dev/loop0")})}}}, {}},
        {"several partitions",
         {{"images", QVariantList{image("/i/p.img", {entity("/dev/loop1"), entity("/dev/loop1p1", "/media/one"),
                                                     entity("/dev/loop1p2", "/media/two")})}}},
         {{"/media/one", "/i/p.img"}, {"/media/two", "/i/p.img"}}},
        {"no image path is skipped",
         {{"images", QVariantList{image(nullptr, {entity("/dev/loop2", "/media/x")})}}}, {}},
        {"a later entity replaces an earlier one",
         {{"images", QVariantList{image("/i/old.img", {entity("/dev/loop3", "/media/x")}),
                                  image("/i/new.img", {entity("/dev/loop4", "/media/x")})}}},
         {{"/media/x", "/i/new.img"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MountedImageInfo::mapFromReport(c.report), c.expected) << c.what;
}

TEST(MountedImageInfo, LookupIsByExactStringAndNeverRefreshesAKnownMap)
{
    MountedImageInfo info;
    EXPECT_FALSE(info.details().has_value());
    EXPECT_FALSE(info.mountedImageToPath().has_value());
    info.setMountedImageToPath(MountedImageInfo::ImageMap{{"/media/x", "/i/x.img"}});
    EXPECT_EQ(info.imageForMountpoint("/media/x"), "/i/x.img");
    EXPECT_EQ(info.imageForMountpoint("/media/x/"), "");
    EXPECT_EQ(info.imageForMountpoint("/media/y"), "");
    EXPECT_FALSE(info.details().has_value()); // no refresh happened
}

TEST(MountedImageInfo, RefreshSeesARealLoopMount)
{
    PLENAR_REQUIRE_ROOT();
    plenar::test::TempDir tmp;
    const std::string img = tmp / "an image.img";
    auto m = plenar::test::Mount::loopImage("ext4", 16, img, tmp / "image mount");
    ASSERT_TRUE(m);
    MountedImageInfo info;
    // No map has been set, so this first lookup has to build one from the system.
    EXPECT_EQ(info.imageForMountpoint(QString::fromStdString(m->mountPoint())), QString::fromStdString(img));
    EXPECT_TRUE(info.details().has_value());

    // A map once built stays until refreshed.
    m.reset();
    // The mount is gone, but the lookup still answers from the old map. The path is spelled out
    // from the folder because m is now empty.
    EXPECT_EQ(info.imageForMountpoint(QString::fromStdString(tmp / "image mount")), QString::fromStdString(img));
    EXPECT_TRUE(info.refresh());
    EXPECT_EQ(info.imageForMountpoint(QString::fromStdString(tmp / "image mount")), "");
}
