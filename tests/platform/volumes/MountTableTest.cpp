#include "platform/volumes/MountTable.h"
#include "platform/volumes/VolumeInfo.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace plenar::volumes;

TEST(MountTable, ParsesFieldsAndDecodesEscapes)
{
    const QByteArray text =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "36 35 98:0 /mnt1 /mnt/my\\040disc\\011tab rw,noatime master:1 shared:2 - ext3 /dev/root rw,errors=continue\n"
        "40 28 7:3 / /media/back\\134slash ro,relatime - vfat /dev/loop3 ro,fmask=0022\n"
        "41 28 0:50 / /mnt/remote rw - cifs //tc.local/Time\\040Machine rw,username=alice\n"
        "garbage line\n"
        "42 28 7:4 / /mnt/short rw\n"
        "\n";
    const QList<MountEntry> t = parseMountInfo(text);
    ASSERT_EQ(t.size(), 4);
    EXPECT_EQ(t[0].mountPoint, "/proc");
    EXPECT_EQ(t[0].fsType, "proc");

    EXPECT_EQ(t[1].mountId, 36);
    EXPECT_EQ(t[1].parentId, 35);
    EXPECT_EQ(t[1].devMajor, 98u);
    EXPECT_EQ(t[1].devMinor, 0u);
    EXPECT_EQ(t[1].root, "/mnt1");
    EXPECT_EQ(t[1].mountPoint, "/mnt/my disc\ttab");
    EXPECT_EQ(t[1].fsType, "ext3");
    EXPECT_EQ(t[1].source, "/dev/root");
    EXPECT_EQ(t[1].superOptions, "rw,errors=continue");
    EXPECT_FALSE(t[1].isReadOnlyMount());

    EXPECT_EQ(t[2].mountPoint, "/media/back\\slash");
    EXPECT_TRUE(t[2].isReadOnlyMount());
    EXPECT_EQ(t[3].source, "//tc.local/Time Machine");
}

TEST(MountTable, DecodeMountField)
{
    struct Case { QByteArray in, out; } cases[] = {
        {"plain", "plain"},
        {"a\\040b", "a b"},
        {"\\134", "\\"},
        {"end\\04", "end\\04"},   // too short to be an escape
        {"x\\09y", "x\\09y"},     // 9 is no octal digit
        {"\\012\\040", "\n "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeMountField(c.in), c.out) << c.in.constData();
}

TEST(MountTable, FindMountTakesTheTopmostAtExactlyThatPlace)
{
    const QList<MountEntry> t = parseMountInfo("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                               "2 1 0:30 / /mnt/a rw - tmpfs first rw\n"
                                               "3 1 0:31 / /mnt/ab rw - tmpfs other rw\n"
                                               "4 2 0:32 / /mnt/a rw - tmpfs second rw\n");
    EXPECT_EQ(findMount(t, "/mnt/a")->source, "second");
    EXPECT_EQ(findMount(t, "/mnt/a/")->source, "second");
    EXPECT_EQ(findMount(t, "/mnt/ab")->source, "other");
    EXPECT_FALSE(findMount(t, "/mnt").has_value());
}

TEST(MountTable, ChangesAreTheEntriesThatDifferInAnyField)
{
    const QByteArray root = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
    const QByteArray a = "30 1 8:1 /srv/a /mnt/v rw - ext4 /dev/sda1 rw\n";
    struct Case {
        const char *what;
        QByteArray before, after;
        int unmounted, mounted;
    } cases[] = {
        {"nothing changed", root + a, root + a, 0, 0},
        {"a mount", root, root + a, 0, 1},
        {"an unmount", root + a, root, 1, 0},
        // The kernel hands a freed mount id out again at once.
        {"same id, another folder shown", root + a, root + "30 1 8:1 /srv/b /mnt/v rw - ext4 /dev/sda1 rw\n", 1, 1},
        {"same id, another type", root + a, root + "30 1 8:1 /srv/a /mnt/v rw - xfs /dev/sda1 rw\n", 1, 1},
        {"same id, another parent", root + a, root + "30 2 8:1 /srv/a /mnt/v rw - ext4 /dev/sda1 rw\n", 1, 1},
        {"same id, read-only now", root + a, root + "30 1 8:1 /srv/a /mnt/v ro - ext4 /dev/sda1 rw\n", 1, 1},
        {"another mounted on top", root + a, root + a + "31 30 0:40 / /mnt/v rw - tmpfs none rw\n", 0, 1},
        {"the table in another order", root + a, a + root, 0, 0},
    };
    for (const Case &c : cases) {
        const MountTableChanges changes = diffMountTables(parseMountInfo(c.before), parseMountInfo(c.after));
        EXPECT_EQ(changes.unmounted.size(), c.unmounted) << c.what;
        EXPECT_EQ(changes.mounted.size(), c.mounted) << c.what;
    }
}

TEST(MountTable, RedactMountSourceDropsUserAndPassword)
{
    struct Case { const char *in, *out; } cases[] = {
        {"/dev/loop3", "/dev/loop3"},
        {"/srv/a@b", "/srv/a@b"},  // a local path names no user
        {"//tc.local/Backups", "//tc.local/Backups"},
        {"//alice:s3cret@tc.local/Backups", "//tc.local/Backups"},
        {"alice@host:/export", "host:/export"},
        {"alice:s3cret@host:/export", "host:/export"},
        {"alice:pa/ss@word@host:/x", "host:/x"},
        {"smb://alice:s3cret@host/share", "smb://host/share"},
        {"sftp://host/path", "sftp://host/path"},
        {"host:/export", "host:/export"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(redactMountSource(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(VolumeRoots, PathsAreComparedByWholeComponents)
{
    struct Case { const char *path, *root; bool under; } cases[] = {
        {"/mnt/a", "/mnt/a", true},
        {"/mnt/a/x", "/mnt/a", true},
        {"/mnt/ab", "/mnt/a", false},
        {"/mnt/ab/x", "/mnt/a", false},
        {"/mnt/a/", "/mnt/a", true},
        {"/mnt", "/mnt/a", false},
        {"/anything", "/", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isPathUnder(c.path, c.root), c.under) << c.path << " under " << c.root;
}

TEST(VolumeRoots, BrowsableOnlyBelowARootAndOutsideTheApplicationsFolder)
{
    plenar::test::TempDir tmp;
    const QString a = tmp.qpath() + "/a";
    const QString extra = tmp.qpath() + "/more roots";
    plenar::test::ScopedEnv roots("PLENAR_VOLUME_ROOTS", (a + ":relative/ignored::" + extra).toUtf8());
    EXPECT_TRUE(volumeRoots().contains(a));
    EXPECT_TRUE(volumeRoots().contains(extra));
    EXPECT_TRUE(volumeRoots().contains("/media"));
    EXPECT_FALSE(volumeRoots().contains("relative/ignored"));

    const QString own = applicationMountFolder();
    ASSERT_FALSE(own.isEmpty());
    plenar::test::ScopedEnv ownAsRoot("PLENAR_VOLUME_ROOTS", (a + ":" + extra + ":" + own).toUtf8());
    struct Case { QString mountPoint; bool browsable; } cases[] = {
        {"/", false},
        {"/media/disc", true},
        {"/run/media/user/disc", true},
        {"/mnt/disc", true},
        {"/mnt", false},            // the root itself is no volume in it
        {"/srv/disc", false},
        {a + "/disc", true},
        {tmp.qpath() + "/ab/disc", false},
        {extra + "/disc with spaces", true},
        {own + "/Backups", false},  // the application's own mounts stay hidden
    };
    for (const auto &c : cases)
        EXPECT_EQ(isBrowsableMountPoint(c.mountPoint), c.browsable) << c.mountPoint.toStdString();
}

TEST(VolumeRoots, DisplayNameAndTypes)
{
    EXPECT_EQ(displayNameAtPath("/media/user/BACKUP"), "BACKUP");
    EXPECT_EQ(displayNameAtPath("/mnt/my disc/"), "my disc");
    EXPECT_EQ(displayNameAtPath("/"), "/");
    for (const char *t : {"cifs", "smb3", "nfs", "nfs4", "fuse.sshfs", "fuse.smbnetfs"})
        EXPECT_TRUE(isRemoteFileSystemType(t)) << t;
    for (const char *t : {"ext4", "vfat", "tmpfs", "fuse.ntfs-3g", "btrfs"})
        EXPECT_FALSE(isRemoteFileSystemType(t)) << t;
    for (const char *t : {"ext4", "xfs", "btrfs", "f2fs"})
        EXPECT_TRUE(isNativeFileSystemType(t)) << t;
    for (const char *t : {"ext3", "vfat", "tmpfs", "cifs"})
        EXPECT_FALSE(isNativeFileSystemType(t)) << t;
}

TEST(VolumeRoots, UncSources)
{
    struct Case { const char *source; bool ok; const char *server, *share; } cases[] = {
        {"//tc.local/Backups", true, "tc.local", "Backups"},
        {"//Office Capsule/Time Machine", true, "Office Capsule", "Time Machine"},
        {"//alice@tc.local/Data/sub/", true, "tc.local", "Data/sub"},
        {"//alice:pw@tc.local/Data", true, "tc.local", "Data"},
        {"//Tom%40Home %25 Office/Backups", true, "Tom@Home % Office", "Backups"}, // as uncSource writes it
        {"//tc.local", false, "", ""},
        {"//tc.local/", false, "", ""},
        {"tc.local:/x", false, "", ""},
    };
    for (const auto &c : cases) {
        QString server, share;
        EXPECT_EQ(parseUncSource(c.source, &server, &share), c.ok) << c.source;
        if (c.ok) {
            EXPECT_EQ(server, c.server);
            EXPECT_EQ(share, c.share);
        }
    }
    // Any Bonjour name reads back as it was written.
    for (const char *name : {"Capsule", "Tom@Home", "50% off", "a/b", "user:pw@host", "Back\\slash", "%40"}) {
        QString server, share;
        ASSERT_TRUE(parseUncSource(uncSource(QString::fromUtf8(name), "Backups"), &server, &share)) << name;
        EXPECT_EQ(server, QString::fromUtf8(name));
        EXPECT_EQ(share, "Backups");
    }
}

TEST(Capabilities, TableTypesIgnoreThePathProbedTypesAskTheFileSystem)
{
    plenar::test::TempDir tmp;
    const std::string file = tmp / "f";
    plenar::test::writeFile(file, "x");
    if (lsetxattr(file.c_str(), "user.t", "1", 1, 0) != 0 || pathconf(file.c_str(), _PC_FILESIZEBITS) < 64)
        GTEST_SKIP() << "the temporary folder's file system has no user xattrs or large files";
    struct Case {
        const char *fsType; QString path;
        bool caseSensitive, casePreserving, symlinks, hardLinks, xattrs, acls, files2TB;
    } cases[] = {
        {"ext4", "/proc", true, true, true, true, true, true, true},
        {"tmpfs", "/proc", true, true, true, true, true, true, true},
        {"vfat", tmp.qpath(), false, true, false, false, false, false, false},
        {"msdos", tmp.qpath(), false, false, false, false, false, false, false},
        {"exfat", tmp.qpath(), false, true, false, false, false, false, true},
        // proc has neither xattrs nor ACLs and 32-bit sizes; the folder has all
        {"fuse.something", "/proc", true, true, true, false, false, false, false},
        {"fuse.something", tmp.qpath(), true, true, true, false, true, true, true},
        {"ntfs3", "/proc", true, true, true, true, false, false, false},
        {"cifs", tmp.qpath(), false, true, false, false, true, true, true},
        {"unknownfs", tmp.qpath(), true, true, true, true, true, true, true},
    };
    for (const auto &c : cases) {
        const VolumeCapabilities v = capabilitiesFor(c.fsType, c.path);
        const std::string what = std::string(c.fsType) + " at " + c.path.toStdString();
        EXPECT_EQ(v.caseSensitive, c.caseSensitive) << what;
        EXPECT_EQ(v.casePreserving, c.casePreserving) << what;
        EXPECT_EQ(v.symbolicLinks, c.symlinks) << what;
        EXPECT_EQ(v.hardLinks, c.hardLinks) << what;
        EXPECT_EQ(v.extendedAttributes, c.xattrs) << what;
        EXPECT_EQ(v.accessControlLists, c.acls) << what;
        EXPECT_EQ(v.files2TB, c.files2TB) << what;
    }
}
