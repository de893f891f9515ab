/*
 * Checks how volume objects are built, identified, sorted, searched and tied to the disk images
 * behind them. The first group of tests makes volumes from hand-filled facts and an image map
 * given in advance, so it needs no real mounts. The second group, run as root, mounts loop images
 * and tmpfs under a temporary folder and lets the scan find them. Sorting depends on the default
 * locale, which belongs to the whole process, so tests that rely on order set English first and go
 * back to the C locale afterwards.
 */
#include "containers/DiscVolume.h"
#include "containers/MountedImageInfo.h"
#include "containers/VolumeUUID.h"

#include "kit/DebugLog.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLocale>

using namespace plenar;
using plenar::test::Mount;

namespace {

// Fills in the facts by hand so that a test can describe a volume that is not mounted. The display
// name, the remote flag and the UNC parts still come from the volumes helpers, so they follow from
// the path, type and source given here.
volumes::VolumeInfo fakeInfo(const QString &path, const QString &fsType, const QString &source = "none",
                             const QString &uuid = {})
{
    volumes::VolumeInfo v;
    v.path = path;
    v.mount.mountPoint = path;
    v.mount.fsType = fsType;
    v.mount.source = source;
    v.displayName = volumes::displayNameAtPath(path);
    v.fsType = fsType;
    v.uuid = uuid;
    v.remote = volumes::isRemoteFileSystemType(fsType);
    // The type is tested first, so the source is parsed just for cifs; for other types the server
    // and share keep their initial values. A cifs source that does not parse also leaves the flag
    // false.
    v.cifs = fsType == "cifs" && volumes::parseUncSource(source, &v.cifsServer, &v.cifsShare);
    return v;
}

// Makes a volume from a path and type alone. A non-empty image is entered in the map as the file
// mounted at that very path, which is how the volume comes to count as a mounted image.
DiscVolumePtr fake(const QString &path, const QString &fsType = "ext4", const QString &image = {})
{
    MountedImageInfo images;
    MountedImageInfo::ImageMap map;
    if (!image.isEmpty())
        map.insert(path, image);
    // The map is set even when it is empty. A map that has been set counts as known, so looking up
    // a mount point does not go to the system for the real list of images.
    images.setMountedImageToPath(map);
    return DiscVolume::make(fakeInfo(path, fsType), images);
}

QStringList rootPaths(const DiscVolumeList &list)
{
    QStringList out;
    for (const auto &v : list)
        out << v->rootPath();
    return out;
}

// Compares each neighbouring pair and fails on a descending one. Equal neighbours pass, and a list
// with no or one entry counts as sorted because the loop does not run.
bool isSorted(const DiscVolumeList &list)
{
    for (qsizetype i = 1; i < list.size(); ++i)
        if (list[i - 1]->compare(*list[i]) == OrderedDescending)
            return false;
    return true;
}

} // namespace

TEST(DiscVolume, IdentityAndRemoteFacts)
{
    // The rows pin down where an identity comes from: the file system UUID for local discs, server
    // and share joined by a colon for cifs, and a "remote:" form for the other network types. A
    // tmpfs without a UUID has an empty identity. Being native is a separate matter from being
    // local: ext4 and cifs are, ext3 is not.
    struct Case {
        const char *path, *fsType, *source, *uuid;
        bool remote, afp, native;
        const char *identity, *server, *volume;
    } cases[] = {
        {"/media/Disc", "ext4", "/dev/sdb1", "1b2c-uuid", false, false, true, "1b2c-uuid", "", ""},
        {"/media/Old", "ext3", "/dev/sdb2", "3c4d-uuid", false, false, false, "3c4d-uuid", "", ""},
        {"/media/Scratch", "tmpfs", "none", "", false, false, false, "", "", ""},
        {"/mnt/Backups", "cifs", "//tc.local/Backups", "", true, true, true, "tc.local:Backups", "tc.local", "Backups"},
        {"/mnt/Office", "cifs", "//Office Capsule/Time Machine", "", true, true, true,
         "Office Capsule:Time Machine", "Office Capsule", "Time Machine"},
        {"/mnt/home", "fuse.sshfs", "alice@host:/home", "", true, false, false, "remote:home", "", ""},
        {"/mnt/export", "nfs4", "host:/export", "", true, false, false, "remote:export", "", ""},
    };
    for (const auto &c : cases) {
        MountedImageInfo images;
        images.setMountedImageToPath(MountedImageInfo::ImageMap{});
        auto v = DiscVolume::make(fakeInfo(c.path, c.fsType, c.source, c.uuid), images);
        // Stops here on a null volume, since the checks below dereference it.
        ASSERT_TRUE(v) << c.path;
        EXPECT_EQ(v->isRemoteMount(), c.remote) << c.path;
        EXPECT_EQ(v->isAFPMount(), c.afp) << c.path;
        EXPECT_EQ(v->isNativeFilesystem(), c.native) << c.path;
        EXPECT_EQ(v->UUID(), c.identity) << c.path;
        EXPECT_EQ(v->afpServerName(), c.server) << c.path;
        EXPECT_EQ(v->afpVolumeName(), c.volume) << c.path;
        EXPECT_EQ(v->kind(), ContainerKindDiscVolume);
        EXPECT_TRUE(v->isSelectable());
        EXPECT_EQ(v->associatedDiscVolume(), v);
        EXPECT_FALSE(v->isMountedImage());
    }
}

TEST(DiscVolume, MountSourcesWithCredentialsAreNeverLogged)
{
    const QString secret = "s3cretPW";
    MountedImageInfo images;
    images.setMountedImageToPath(MountedImageInfo::ImageMap{});
    // The same user and password in three spellings: host and path, UNC, and a URL.
    for (const QString &source : {QString("alice:%1@host:/home").arg(secret),
                                  QString("//alice:%1@tc.local/Backups").arg(secret),
                                  QString("smb://alice:%1@tc.local/Backups").arg(secret)}) {
        // Just the UNC spelling begins with two slashes and becomes cifs. The smb URL begins with
        // its scheme, so it is tested as fuse.sshfs like the first.
        const QString fsType = source.startsWith("//") ? "cifs" : "fuse.sshfs";
        auto v = DiscVolume::make(fakeInfo("/mnt/share", fsType, source), images);
        ASSERT_TRUE(v);
        const QVariantMap r = v->volResources();
        ASSERT_TRUE(r.contains("NSURLVolumeURLForRemountingKey")) << source.toStdString();
        // Looks through every resource value and not just the remounting URL, so a credential that
        // turns up under another key fails the test too.
        for (const QVariant &value : r)
            EXPECT_FALSE(value.toString().contains("alice") || value.toString().contains(secret)) << source.toStdString();
        EXPECT_EQ(v->afpServerName().contains("alice"), false);
    }
    QFile log(DebugLog::getLogFile());
    if (log.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(log.readAll().contains(secret.toUtf8()));
    }
}

TEST(DiscVolume, UsedBytesNeverUnderflow)
{
    // Sizes are unsigned, so 100 total with 250 free would wrap round to a huge number if simply
    // subtracted; the expected result is 0. The last row uses the largest 64-bit value to show
    // that a full range passes through unchanged.
    struct Case { quint64 total, free, used; } cases[] = {
        {100, 30, 70}, {100, 100, 0}, {100, 250, 0}, {0, 0, 0}, {~0ull, 0, ~0ull},
    };
    for (const auto &c : cases) {
        auto info = fakeInfo("/media/x", "ext4");
        info.totalBytes = c.total;
        info.freeBytes = c.free;
        MountedImageInfo images;
        images.setMountedImageToPath(MountedImageInfo::ImageMap{});
        EXPECT_EQ(DiscVolume::make(info, images)->usedBytes(), c.used) << c.total << " " << c.free;
    }
}

TEST(DiscVolume, ImageParentIsTheDeepestVolumeHoldingTheFile)
{
    QLocale::setDefault(QLocale(QLocale::English));
    auto root = fake("/", "ext4");
    auto outer = fake("/media/a", "ext4");
    auto inner = fake("/media/a/zz inner", "ext4");  // sorts after outer's name
    auto lookalike = fake("/media/ab", "ext4");
    auto deep = fake("/media/img1", "ext4", "/media/a/zz inner/disk.img");
    auto onRoot = fake("/media/img2", "ext4", "/var/disk.img");
    auto notAParent = fake("/media/img3", "ext4", "/media/ab.img");
    DiscVolumeList all{root, outer, inner, lookalike, deep, onRoot, notAParent};
    // After sorting, the outer volume comes before the inner one. A search that took the first
    // volume whose path fits would therefore choose the outer one, and the test would notice.
    DiscVolume::sort(all);
    // Each volume gets the full list, itself included, because any entry may hold its image file.
    for (const auto &v : all)
        v->findAndSetImageParent(all);
    // Both "/media/a/" and "/media/a/zz inner/" are prefixes of the image path; the longer one has
    // to win.
    EXPECT_EQ(deep->mountedImageParent(), inner);
    EXPECT_EQ(onRoot->mountedImageParent(), nullptr);    // "/" + "/" is no prefix
    EXPECT_EQ(notAParent->mountedImageParent(), nullptr); // "/media/a" does not hold "/media/ab.img"
    EXPECT_EQ(outer->mountedImageParent(), nullptr);      // no image at all
    EXPECT_TRUE(deep->isMountedImage());
    EXPECT_EQ(deep->mountedImagePath(), "/media/a/zz inner/disk.img");
    // The checks above are all of the kind that carries on after a failure, so this line is
    // reached and later tests get the C locale back.
    QLocale::setDefault(QLocale::c());
}

TEST(DiscVolume, SearchKeysAndFinding)
{
    QLocale::setDefault(QLocale(QLocale::English));
    DiscVolumeList list{fake("/media/Alpha"), fake("/mnt/Alpha"), fake("/media/Charlie")};
    DiscVolume::sort(list);
    // The two volumes named Alpha tie by name, and the path settles it: "/media" sorts before
    // "/mnt".
    EXPECT_EQ(rootPaths(list), (QStringList{"/media/Alpha", "/mnt/Alpha", "/media/Charlie"}));

    struct Case { const char *path, *name; bool found; quint64 index; } cases[] = {
        {"/mnt/Alpha", "Alpha", true, 1},
        {"/mnt/Alpha", "", true, 1},
        {"/mnt/Alpha", "Other", false, 3},    // a name it does not carry misses by name
        {"/media/Bravo", "Bravo", false, 2},  // the place it would go
        {"/media/Bravo", "", false, 3},       // by path alone: the count
        {"/media/Charlie", "", true, 2},
    };
    for (const auto &c : cases) {
        // Starts at a value that no row expects, so a search that leaves the index unwritten fails
        // the comparison below.
        quint64 index = 99;
        EXPECT_EQ(DiscVolume::findVolume(c.path, c.name, list, &index), c.found) << c.path << " " << c.name;
        EXPECT_EQ(index, c.index) << c.path << " " << c.name;
    }
    // Without a name, the key takes the last part of the path; a name that is given wins over the
    // path.
    auto key = DiscVolume::makeSearchKey("/media/Some Disc");
    EXPECT_EQ(key->displayName(), "Some Disc");
    EXPECT_EQ(DiscVolume::makeSearchKey("/media/x", "Named")->displayName(), "Named");
    QLocale::setDefault(QLocale::c());
}

namespace {

// Base for tests with real mounts. Each test gets its own temporary folder, and
// PLENAR_VOLUME_ROOTS names the "roots" folder inside it, where the tests place their mount
// points.
class RealDiscVolumes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping returns from here at once, so the folder and the variable are not set up. The
        // test body does not run, but TearDown still does, and it needs neither of them.
        if (!plenar::test::isRoot())
            GTEST_SKIP() << "needs root (real mounts); CI runs as root";
        QLocale::setDefault(QLocale(QLocale::English));
        roots_ = tmp_ / "roots";
        QDir().mkpath(QString::fromStdString(roots_));
        // Kept in a member so that the setting outlasts SetUp and holds during the test body.
        env_ = std::make_unique<plenar::test::ScopedEnv>("PLENAR_VOLUME_ROOTS", QByteArray::fromStdString(roots_));
    }
    void TearDown() override { QLocale::setDefault(QLocale::c()); }

    // Finds a volume by its exact root path and returns null if there is none, so tests also use
    // it to show that a volume is absent.
    static DiscVolumePtr byPath(const DiscVolumeList &list, const std::string &path)
    {
        for (const auto &v : list)
            if (v->rootPath().toStdString() == path)
                return v;
        return nullptr;
    }

    // Members are destroyed in reverse order, so the variable's guard goes before the folder that
    // its value points into.
    plenar::test::TempDir tmp_;
    std::string roots_;
    std::unique_ptr<plenar::test::ScopedEnv> env_;
};

} // namespace

TEST_F(RealDiscVolumes, ScanRelatesAnImageToItsFileAndTheVolumeHoldingIt)
{
    auto holder = Mount::loopImage("ext4", 48, tmp_ / "holder.img", roots_ + "/Disc A");
    ASSERT_TRUE(holder);
    // This image file lies on the holder's own file system, so the holder has to be mounted first.
    // Locals are destroyed in reverse order, which releases the inner mount before the volume that
    // carries its image.
    const std::string innerImage = holder->mountPoint() + "/inner disc.img";
    auto inner = Mount::loopImage("ext4", 16, innerImage, roots_ + "/Inner");
    ASSERT_TRUE(inner);
    auto scratch = Mount::tmpfs(4, roots_ + "/Scratch");
    ASSERT_TRUE(scratch);

    const DiscVolumeList list = DiscVolume::scanVolumes();
    EXPECT_TRUE(isSorted(list));
    // The default scan leaves out the root volume; the last check of this test passes false and
    // expects to find it.
    EXPECT_FALSE(byPath(list, "/"));
    const auto a = byPath(list, holder->mountPoint());
    const auto in = byPath(list, inner->mountPoint());
    const auto s = byPath(list, scratch->mountPoint());
    ASSERT_TRUE(a && in && s);

    EXPECT_EQ(a->displayName(), "Disc A");
    EXPECT_TRUE(a->isBrowsable());
    EXPECT_EQ(a->filesystemName(), "ext4");
    EXPECT_FALSE(a->UUID().isEmpty());
    EXPECT_EQ(a->UUID(), volumes::fileSystemUUID(QString::fromStdString(holder->device())));
    EXPECT_NE(a->UUID(), in->UUID());
    // Drops the five characters of "/dev/", so "/dev/loop0" becomes "loop0", the bare form that
    // getUUID takes.
    const QString bsdName = QString::fromStdString(holder->device()).mid(5);
    EXPECT_EQ(VolumeUUID::getUUID(bsdName.toUtf8().constData()), a->UUID());
    EXPECT_EQ(VolumeUUID::getUUID(""), "");
    // A name with a path in it must give an empty result, even though it ends in the device that
    // was just found.
    EXPECT_EQ(VolumeUUID::getUUID(("../dev/" + bsdName).toUtf8().constData()), "");
    EXPECT_EQ(a->mountedImagePath().toStdString(), tmp_ / "holder.img");

    EXPECT_TRUE(in->isMountedImage());
    EXPECT_EQ(in->mountedImagePath().toStdString(), innerImage);
    EXPECT_EQ(in->mountedImageParent(), a);

    EXPECT_FALSE(s->isMountedImage());
    EXPECT_TRUE(s->UUID().isEmpty());
    // 4 shifted left by 20 is 4194304 bytes, the 4 MiB asked for when the tmpfs was mounted.
    EXPECT_EQ(s->totalBytes(), 4u << 20);
    EXPECT_LE(s->usedBytes(), s->totalBytes());
    EXPECT_TRUE(s->supportsHardLinks());

    EXPECT_TRUE(byPath(DiscVolume::scanVolumes(false), "/"));
}

TEST_F(RealDiscVolumes, ScanLogsNoCredentialsOfAMountSource)
{
    const QString where = QString::fromStdString(roots_ + "/share");
    QDir().mkpath(where);
    // A tmpfs has no device, so mount accepts any text as its source. That puts a password into
    // the system's mount table without needing a server.
    ASSERT_EQ(plenar::test::run("mount", {"-t", "tmpfs", "-o", "size=1M", "alice:s3cretPW@host:/share", where}), 0);
    // Unmounts on every way out of the test, including an early return from a failed ASSERT.
    struct Unmount { QString p; ~Unmount() { plenar::test::run("umount", {p}); } } guard{where};
    const DiscVolumeList list = DiscVolume::scanVolumes();
    ASSERT_TRUE(byPath(list, where.toStdString()));
    ASSERT_TRUE(DiscVolume::newWithPath(where));
    QFile log(DebugLog::getLogFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // Finding the mount point in the log proves that the scan wrote about this mount, so the
    // missing password below is not just the result of an empty log.
    EXPECT_TRUE(text.contains(where.toUtf8()));
    EXPECT_FALSE(text.contains("s3cretPW"));
}

TEST_F(RealDiscVolumes, NewWithPath)
{
    // Asking for a path directly also works for the root volume, though the default scan omits it.
    auto root = DiscVolume::newWithPath("/");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->isRootVolume());
    EXPECT_FALSE(root->isBrowsable());

    EXPECT_FALSE(DiscVolume::newWithPath(QString::fromStdString(roots_))); // a folder, no mount
    EXPECT_FALSE(DiscVolume::newWithPath(QString::fromStdString(tmp_ / "missing")));

    auto ro = Mount::loopImage("ext4", 16, tmp_ / "ro.img", roots_ + "/Read Only", "ro");
    ASSERT_TRUE(ro);
    auto v = DiscVolume::newWithPath(QString::fromStdString(ro->mountPoint()));
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->isRootVolume());
    EXPECT_TRUE(v->isReadOnly());
    EXPECT_TRUE(v->isMountedImage());
    EXPECT_EQ(v->mountedImagePath().toStdString(), tmp_ / "ro.img");
    EXPECT_TRUE(v->isCaseSensitive());
    EXPECT_TRUE(v->supportsXAttrs());
}

TEST_F(RealDiscVolumes, AMountGoesWhereItsOwnNameSortsWhateverTheNotificationSaid)
{
    auto alpha = Mount::tmpfs(1, roots_ + "/Alpha");
    auto charlie = Mount::tmpfs(1, roots_ + "/Charlie");
    ASSERT_TRUE(alpha && charlie);
    DiscVolumeList list{DiscVolume::newWithPath(QString::fromStdString(alpha->mountPoint())),
                        DiscVolume::newWithPath(QString::fromStdString(charlie->mountPoint()))};
    // Checked before sorting, because comparing the entries needs real volumes.
    ASSERT_TRUE(list[0] && list[1]);
    DiscVolume::sort(list);

    auto bravo = Mount::tmpfs(1, roots_ + "/Bravo");
    ASSERT_TRUE(bravo);
    const QString path = QString::fromStdString(bravo->mountPoint());
    DiscVolumePtr added;
    // "Zulu" would place the volume last, at index 2. The volume's own name, Bravo, belongs
    // between Alpha and Charlie, so index 1 is expected.
    EXPECT_TRUE(DiscVolume::addVolume(path, "Zulu", list, &added));
    ASSERT_TRUE(added);
    EXPECT_EQ(added->displayName(), "Bravo");
    EXPECT_EQ(list.indexOf(added), 1);
    EXPECT_TRUE(isSorted(list));

    // A second notification, under any name, adds nothing.
    for (const QString &name : {QString("Bravo"), QString(), QString("Aardvark")})
        EXPECT_FALSE(DiscVolume::addVolume(path, name, list)) << name.toStdString();
    EXPECT_EQ(list.size(), 3);

    // A path that is no volume adds nothing either.
    EXPECT_FALSE(DiscVolume::addVolume(QString::fromStdString(roots_), {}, list));
    EXPECT_EQ(list.size(), 3);
}
