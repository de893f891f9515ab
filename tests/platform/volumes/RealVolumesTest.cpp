// Facts read from real mounts, checked against what the mounts really are.
#include "platform/volumes/VolumeInfo.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/acl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::volumes;
using plenar::test::Mount;

namespace {

// What a writable folder really does, found by trying it.
struct Observed {
    bool caseSensitive, symbolicLinks, hardLinks, xattrs, acls, files2TB;
};

// dir must be writable and must not yet hold Probe, link or hard. The answers come from system
// calls alone and the three names are removed again at the end, so the volume is left as it was
// found.
Observed observe(const std::string &dir)
{
    const std::string probe = dir + "/Probe";
    plenar::test::writeFile(probe, "x");
    struct stat st;
    Observed o;
    // Only "Probe" was written, so "PROBE" can be found only where names match whatever their
    // case; a failed stat therefore means case-sensitive.
    o.caseSensitive = stat((dir + "/PROBE").c_str(), &st) != 0;
    o.symbolicLinks = symlink("Probe", (dir + "/link").c_str()) == 0;
    o.hardLinks = link(probe.c_str(), (dir + "/hard").c_str()) == 0;
    o.xattrs = lsetxattr(probe.c_str(), "user.test", "1", 1, 0) == 0;
    // The entry for a named user (65534) cannot be folded into the mode bits as owner, group and
    // other can, so the call below succeeds only where a real ACL can be stored.
    acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::r--");
    o.acls = acl && acl_set_file(probe.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    if (acl)
        acl_free(acl);
    // A sparse file just past 2 TiB costs no space where such files can be.
    o.files2TB = truncate(probe.c_str(), (off_t(1) << 41) + 1) == 0;
    // Results are ignored on purpose: where symlink or link failed above there is nothing to
    // remove.
    unlink((dir + "/link").c_str());
    unlink((dir + "/hard").c_str());
    unlink(probe.c_str());
    return o;
}

// What the table and probes say of a volume is what trying it out shows; every
// file system here preserves case.
void expectCapabilitiesAsObserved(const VolumeInfo &v, const std::string &mountPoint)
{
    const Observed o = observe(mountPoint);
    EXPECT_EQ(v.capabilities.caseSensitive, o.caseSensitive);
    EXPECT_TRUE(v.capabilities.casePreserving);
    EXPECT_EQ(v.capabilities.symbolicLinks, o.symbolicLinks);
    EXPECT_EQ(v.capabilities.hardLinks, o.hardLinks);
    EXPECT_EQ(v.capabilities.extendedAttributes, o.xattrs);
    EXPECT_EQ(v.capabilities.accessControlLists, o.acls);
    EXPECT_EQ(v.capabilities.files2TB, o.files2TB);
}

// Size and available bytes as df reports them.
std::pair<quint64, quint64> dfBytes(const std::string &path)
{
    // df prints a header and then one row, so the last line holds the numbers. They are padded
    // into columns, which simplified() reduces to single spaces: "33554432  30000000" becomes two
    // fields. If df prints nothing, value() yields 0 for both instead of reading past the end.
    QString out;
    plenar::test::run("df", {"-B1", "--output=size,avail", QString::fromStdString(path)}, &out);
    const QStringList lines = out.trimmed().split('\n');
    const QStringList f = lines.last().simplified().split(' ');
    return {f.value(0).toULongLong(), f.value(1).toULongLong()};
}

// The result is empty when blkid fails or finds no UUID. Two empty strings compare equal, so a
// test that expects an identity also has to check that it is not empty.
QString blkidUUID(const std::string &device)
{
    QString out;
    // -p probes the device itself: the cache may remember an earlier image on a reused loop device.
    if (plenar::test::run(plenar::test::findProgram("blkid"),
                          {"-p", "-s", "UUID", "-o", "value", QString::fromStdString(device)}, &out) != 0)
        return {}; // a device even root may not read here has no identity we can see
    return out.trimmed();
}

// Gives each case a temporary folder and a volume root inside it. Cases keep their Mount handles
// as locals, which are destroyed before the fixture's members, so the mounts are gone by the time
// tmp_ is cleaned up.
class RealVolumes : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so no case needs a root check of its
    // own.
    void SetUp() override
    {
        if (!plenar::test::isRoot())
            GTEST_SKIP() << "needs root (real mounts); CI runs as root";
        roots_ = tmp_ / "roots";
        QDir().mkpath(QString::fromStdString(roots_));
        env_ = std::make_unique<plenar::test::ScopedEnv>("PLENAR_VOLUME_ROOTS", QByteArray::fromStdString(roots_));
    }

    // A failed lookup is recorded with its error text but does not stop the case: the caller goes
    // on with a default VolumeInfo, and its own checks may then fail as well.
    VolumeInfo infoAt(const std::string &mountPoint)
    {
        Error e;
        auto info = volumeInfoAt(QString::fromStdString(mountPoint), &e);
        EXPECT_TRUE(info.has_value()) << e.fullDescription().toStdString();
        return info.value_or(VolumeInfo{});
    }

    // Declared first and so destroyed last: env_ is gone before the folder it points into.
    plenar::test::TempDir tmp_;
    std::string roots_;
    std::unique_ptr<plenar::test::ScopedEnv> env_;
};

} // namespace

// The kernel writes a space in a mount point as \040 in its mount table, so path and displayName
// come out right only if that escape is undone.
TEST_F(RealVolumes, Ext4ImageWithASpaceInItsPath)
{
    auto m = Mount::loopImage("ext4", 32, tmp_ / "disc.img", roots_ + "/ext4 disc");
    ASSERT_TRUE(m);
    const VolumeInfo v = infoAt(m->mountPoint());
    EXPECT_EQ(v.path.toStdString(), m->mountPoint());
    EXPECT_EQ(v.displayName, "ext4 disc");
    EXPECT_EQ(v.fsType, "ext4");
    EXPECT_TRUE(v.browsable);
    EXPECT_FALSE(v.readOnly);
    EXPECT_FALSE(v.remote);
    EXPECT_TRUE(v.writable);
    EXPECT_EQ(v.device.toStdString(), m->device());
    EXPECT_FALSE(v.uuid.isEmpty());
    EXPECT_EQ(v.uuid, blkidUUID(m->device()));

    const auto [size, avail] = dfBytes(m->mountPoint());
    EXPECT_EQ(v.totalBytes, size);
    // df runs a moment after the volume was read, so up to 1 MiB of difference is allowed. The
    // figure compared is what df calls available, which on ext4 leaves out the blocks reserved for
    // root.
    EXPECT_NEAR(double(v.freeBytes), double(avail), 1 << 20);
    EXPECT_LE(v.freeBytes, v.totalBytes);
    // ext4 keeps part of the 32 MiB image for its own metadata, so the total is checked against a
    // range and not an exact size.
    EXPECT_GT(v.totalBytes, 16u << 20);
    EXPECT_LE(v.totalBytes, 32u << 20);

    expectCapabilitiesAsObserved(v, m->mountPoint());
}

TEST_F(RealVolumes, VfatImage)
{
    if (!plenar::test::kernelHasFileSystem("vfat"))
        GTEST_SKIP() << "this kernel has no vfat";
    auto m = Mount::loopImage("vfat", 16, tmp_ / "fat.img", roots_ + "/FAT");
    ASSERT_TRUE(m);
    const VolumeInfo v = infoAt(m->mountPoint());
    EXPECT_EQ(v.fsType, "vfat");
    // FAT has only a short volume serial number, which blkid reports under the same UUID tag.
    EXPECT_EQ(v.uuid, blkidUUID(m->device()));
    EXPECT_FALSE(v.uuid.isEmpty());
    expectCapabilitiesAsObserved(v, m->mountPoint());
}

TEST_F(RealVolumes, TmpfsHasItsSizeAndNoIdentity)
{
    auto m = Mount::tmpfs(8, roots_ + "/scratch");
    ASSERT_TRUE(m);
    const VolumeInfo v = infoAt(m->mountPoint());
    EXPECT_EQ(v.fsType, "tmpfs");
    // 8 << 20 is 8388608 bytes. tmpfs takes no metadata out of its size limit, so this one can be
    // exact.
    EXPECT_EQ(v.totalBytes, 8u << 20);
    EXPECT_EQ(v.freeBytes, dfBytes(m->mountPoint()).second);
    // No block device lies behind a tmpfs, hence neither a device path nor a UUID.
    EXPECT_TRUE(v.device.isEmpty());
    EXPECT_TRUE(v.uuid.isEmpty());
    EXPECT_TRUE(v.browsable);
    expectCapabilitiesAsObserved(v, m->mountPoint());
}

TEST_F(RealVolumes, ReadOnlyMounts)
{
    // Two ways to be read-only: the whole file system is mounted so here, while the bind mount
    // below shows a folder that stays writable at its own path.
    auto disc = Mount::loopImage("ext4", 32, tmp_ / "ro.img", roots_ + "/ro disc", "ro");
    ASSERT_TRUE(disc);
    const std::string fixture = tmp_ / "fixture";
    QDir().mkpath(QString::fromStdString(fixture));
    auto view = Mount::bindReadOnly(fixture, roots_ + "/view");
    ASSERT_TRUE(view);

    for (const Mount *m : {disc.get(), view.get()}) {
        const VolumeInfo v = infoAt(m->mountPoint());
        EXPECT_TRUE(v.readOnly) << m->mountPoint();
        EXPECT_FALSE(v.writable) << m->mountPoint();
        EXPECT_TRUE(v.readable) << m->mountPoint();
        // Root passes ordinary permission checks, so the failure has to come from the mount
        // itself; EROFS tells it apart from other errors.
        const int fd = open((m->mountPoint() + "/new").c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_LT(fd, 0);
        EXPECT_EQ(errno, EROFS);
    }
    // A view of a folder is the file system it shows, identity included.
    const VolumeInfo v = infoAt(view->mountPoint());
    struct stat st;
    ASSERT_EQ(stat(fixture.c_str(), &st), 0);
    EXPECT_EQ(v.mount.device(), st.st_dev);
    QString fsType, source;
    // --target looks up the mount that contains the path, since fixture is a plain folder and no
    // mount point.
    plenar::test::run("findmnt", {"-n", "-o", "FSTYPE", "--target", QString::fromStdString(fixture)}, &fsType);
    plenar::test::run("findmnt", {"-n", "-o", "SOURCE", "--target", QString::fromStdString(fixture)}, &source);
    EXPECT_EQ(v.fsType, fsType.trimmed());
    if (source.startsWith("/dev/")) {
        // findmnt adds the folder within the file system in brackets where a mount shows only part
        // of it: "/dev/sda2[/home]" is cut to "/dev/sda2", which blkid can open.
        EXPECT_EQ(v.uuid, blkidUUID(source.trimmed().section('[', 0, 0).toStdString()));
    }
    EXPECT_EQ(infoAt(disc->mountPoint()).uuid, blkidUUID(disc->device()));
}

TEST_F(RealVolumes, BrowsableOnlyUnderARootByWholeComponents)
{
    // The root set by SetUp gives way to tmp_/a. The string "tmp_/ab/vol" starts with "tmp_/a"
    // too, so a plain prefix comparison would wrongly accept the second mount.
    env_.reset();
    plenar::test::ScopedEnv roots("PLENAR_VOLUME_ROOTS", QByteArray::fromStdString(tmp_ / "a"));
    auto inside = Mount::tmpfs(1, tmp_ / "a/vol");
    auto lookalike = Mount::tmpfs(1, tmp_ / "ab/vol");
    ASSERT_TRUE(inside && lookalike);
    EXPECT_TRUE(infoAt(inside->mountPoint()).browsable);
    EXPECT_FALSE(infoAt(lookalike->mountPoint()).browsable);
}

TEST_F(RealVolumes, NoVolumeWhereNothingIsMounted)
{
    // roots_ exists as a folder but is no mount point, so the lookup must fail with an error and
    // not answer for the file system around it.
    Error e;
    EXPECT_FALSE(volumeInfoAt(QString::fromStdString(roots_), &e).has_value());
    EXPECT_FALSE(e.isNull());
}
