/*
 * Checks that DebugMountInfo removes user names, passwords and domains from mount and df output,
 * first on sample lines and then on the line count of this machine's own mount table.
 */
#include "kit/DebugMountInfo.h"

#include <gtest/gtest.h>

using namespace plenar;

TEST(DebugMountInfo, MountAndDfOutputLoseUserNamesAndPasswords)
{
    // Everything up to the @ goes, and so do the username and domain options. An option that
    // merely looks similar, user_id=0, stays, and lines without credentials come back unchanged.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"//admin@tc.local/Backups on /media/b type cifs (ro,nosuid,username=admin,domain=HOME,vers=3.0)",
         "//tc.local/Backups on /media/b type cifs (ro,nosuid,vers=3.0)"},
        {"alice:secret@host:/srv on /mnt/s type fuse.sshfs (rw,user_id=0)",
         "host:/srv on /mnt/s type fuse.sshfs (rw,user_id=0)"},
        {"/dev/vda1 on / type ext4 (rw,relatime)", "/dev/vda1 on / type ext4 (rw,relatime)"},
        {"//bob:pw@nas/share  1.0T  10G  990G   1% /mnt/nas", "//nas/share  1.0T  10G  990G   1% /mnt/nas"},
        {"Filesystem      Size  Used Avail Use% Mounted on", "Filesystem      Size  Used Avail Use% Mounted on"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DebugMountInfo::redactedMountOutput(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    // A null input stays null instead of turning into an empty text.
    EXPECT_TRUE(DebugMountInfo::redactedMountOutput(QString()).isNull());
    // The real tables come through whole, line for line.
    const QString mounts = DebugMountInfo::runCommand(QStringLiteral("/bin/mount"));
    EXPECT_EQ(DebugMountInfo::redactedMountOutput(mounts).count(QLatin1Char('\n')), mounts.count(QLatin1Char('\n')));
}
