#include "platform/volumes/DiscImages.h"
#include "platform/volumes/Unmount.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QVariantList>

using namespace plenar;
using namespace plenar::volumes;

namespace {

QVariantList images(const QVariantMap &report)
{
    return report.value("images").toList();
}

QVariantMap imageFor(const QVariantMap &report, const QString &imagePath)
{
    for (const QVariant &i : images(report))
        if (i.toMap().value("image-path").toString() == imagePath)
            return i.toMap();
    return {};
}

// The image attached at dev: the same file may still be listed a moment on
// another device whose detachment is under way.
QVariantMap imageOn(const QVariantMap &report, const QString &dev)
{
    for (const QVariant &i : images(report))
        if (i.toMap().value("dev-entry").toString() == dev)
            return i.toMap();
    return {};
}

QStringList mountPoints(const QVariantMap &image)
{
    QStringList out;
    for (const QVariant &e : image.value("system-entities").toList())
        out << e.toMap().value("mount-point").toString();
    return out;
}

void fakeDevice(const std::string &dir, const char *dev, const char *backingFile = nullptr)
{
    QDir().mkpath(QString::fromStdString(dir + "/loop"));
    plenar::test::writeFile(dir + "/dev", std::string(dev) + "\n");
    if (backingFile)
        plenar::test::writeFile(dir + "/loop/backing_file", std::string(backingFile) + "\n");
}

} // namespace

TEST(DiscImages, ReportFromALoopDeviceLayout)
{
    // loop0: an image with two partitions, one mounted twice; loop1: attached,
    // not mounted; loop2: a btrfs image (anonymous device number); loop3: free.
    plenar::test::TempDir sys;
    fakeDevice(sys / "loop0", "7:0", "/images/My Disk.img");
    fakeDevice(sys / "loop0/loop0p1", "259:0");
    fakeDevice(sys / "loop0/loop0p2", "259:1");
    fakeDevice(sys / "loop1", "7:1", "/images/idle.img");
    fakeDevice(sys / "loop2", "7:2", "/images/b.img");
    fakeDevice(sys / "loop3", "7:3");
    fakeDevice(sys / "vda", "254:0");
    const QByteArray mountInfo = "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                                 "2 1 259:0 / /media/part\\040one rw - ext4 /dev/loop0p1 rw\n"
                                 "3 1 259:1 / /media/two rw - ext4 /dev/loop0p2 rw\n"
                                 "4 1 259:1 /sub /media/two-again rw - ext4 /dev/loop0p2 rw\n"
                                 "5 1 0:55 / /media/b rw - btrfs /dev/loop2 rw\n";
    QVariantMap report;
    ASSERT_TRUE(readDiscImageReport(sys.qpath(), mountInfo, &report));
    ASSERT_EQ(images(report).size(), 3);

    const QVariantMap disk = imageFor(report, "/images/My Disk.img");
    EXPECT_EQ(disk.value("dev-entry"), "/dev/loop0");
    EXPECT_EQ(mountPoints(disk), (QStringList{"", "/media/part one", "/media/two", "/media/two-again"}));
    EXPECT_EQ(mountPoints(imageFor(report, "/images/idle.img")), QStringList{""});
    EXPECT_FALSE(imageFor(report, "/images/idle.img").value("system-entities").toList().value(0).toMap().contains("mount-point"));
    EXPECT_EQ(mountPoints(imageFor(report, "/images/b.img")), QStringList{"/media/b"});

    QVariantMap none;
    EXPECT_FALSE(readDiscImageReport(QString::fromStdString(sys / "missing"), mountInfo, &none));
}

TEST(DiscImages, RealLoopMountAndEject)
{
    PLENAR_REQUIRE_ROOT();
    plenar::test::TempDir tmp;
    const std::string image = tmp / "disc image.img";
    auto m = plenar::test::Mount::loopImage("ext4", 16, image, tmp / "mounted disc");
    ASSERT_TRUE(m);
    QVariantMap report;
    ASSERT_TRUE(readDiscImageReport(&report));
    const QVariantMap entry = imageFor(report, QString::fromStdString(image));
    EXPECT_EQ(entry.value("dev-entry").toString().toStdString(), m->device());
    EXPECT_EQ(mountPoints(entry), QStringList{QString::fromStdString(m->mountPoint())});

    // A device attached by hand has no autoclear: ejecting detaches it.
    // However the case ends, the device goes (the mount on it goes with tmp).
    const auto loop = plenar::test::LoopDevice::attach(image);
    ASSERT_TRUE(loop);
    const QString dev = QString::fromStdString(loop->device());
    const std::string second = tmp / "second";
    QDir().mkpath(QString::fromStdString(second));
    EXPECT_EQ(unmountPath(QString::fromStdString(second)).code, EINVAL); // nothing mounted there yet
    m.reset();
    ASSERT_EQ(plenar::test::run("mount", {dev, QString::fromStdString(second)}), 0);
    ASSERT_TRUE(readDiscImageReport(&report));
    const QVariantMap attached = imageOn(report, dev);
    EXPECT_EQ(attached.value("image-path").toString().toStdString(), image);
    EXPECT_EQ(mountPoints(attached), QStringList{QString::fromStdString(second)});

    const Error e = unmountAndEjectDeviceAtPath(QString::fromStdString(second));
    EXPECT_TRUE(e.isNull()) << e.fullDescription().toStdString();
    ASSERT_TRUE(readDiscImageReport(&report));
    // Another program may have attached something else there since.
    EXPECT_NE(imageOn(report, dev).value("image-path").toString().toStdString(), image);
}
