#include "containers/AFP_URLUtility.h"

#include "kit/DebugLog.h"
#include "platform/netfs/NetFS.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

TEST(AFP_URLUtility, BuildsGuestAndCredentialURLs)
{
    EXPECT_EQ(AFP_URLUtility::constructAfpURLWithServer(QStringLiteral("Capsule"), QStringLiteral("Backups")),
              QStringLiteral("afp://Capsule._afpovertcp._tcp.local./Backups"));
    // A dot in the Bonjour name goes as an escaped backslash and an escaped dot.
    EXPECT_EQ(AFP_URLUtility::constructAfpURLWithServer(QStringLiteral("Ann's T.C."), QStringLiteral("Data Disk")),
              QStringLiteral("afp://Ann's%20T%5C%2EC%5C%2E._afpovertcp._tcp.local./Data%20Disk"));
    EXPECT_EQ(AFP_URLUtility::constructAfpURLWithUser(QStringLiteral("me@home"), QStringLiteral("p:w/d;&="),
                                                      QStringLiteral("Capsule"), QStringLiteral("Backups")),
              QStringLiteral("afp://me%40home:p%3Aw%2Fd%3B%26%3D@Capsule._afpovertcp._tcp.local./Backups"));
    EXPECT_EQ(AFP_URLUtility::extendedStringByAddingPercentEscapesTo(QStringLiteral("Zürich #1")),
              QStringLiteral("Z%C3%BCrich%20%231"));
}

struct ReadCase {
    const char *url;
    const char *server;
    const char *volume;
};

TEST(AFP_URLUtility, ReadsServerAndVolumeBack)
{
    const ReadCase cases[] = {
        {"afp://Capsule._afpovertcp._tcp.local./Backups", "Capsule", "Backups"},
        {"afp://Ann's%20T%5C%2EC%5C%2E._afpovertcp._tcp.local./Data%20Disk", "Ann's T.C.", "Data Disk"},
        {"afp://admin:secret@Capsule._AFPoverTCP._tcp.local./Backups", "Capsule", "Backups"},
        {"afp://admin:secret@tc.example.com/Share", "tc.example.com", "Share"},
        {"AFP://host", "host", ""},
    };
    for (const ReadCase &c : cases) {
        const auto names = AFP_URLUtility::AFPServerNameAndVolumeFromURL(QString::fromUtf8(c.url));
        ASSERT_TRUE(names.has_value()) << c.url;
        EXPECT_EQ(names->value(QStringLiteral("Server")).toString(), QString::fromUtf8(c.server)) << c.url;
        EXPECT_EQ(names->value(QStringLiteral("Volume")).toString(), QString::fromUtf8(c.volume)) << c.url;
    }
    EXPECT_FALSE(AFP_URLUtility::AFPServerNameAndVolumeFromURL(QStringLiteral("smb://host/Share")).has_value());
    EXPECT_FALSE(AFP_URLUtility::AFPServerNameAndVolumeFromURL(QStringLiteral("file:///Volumes/x")).has_value());
}

TEST(AFP_URLUtility, BuiltURLsAreWhatTheMountReads)
{
    // Round trip through the mount layer's reading of the same URL.
    for (const char *name : {"Capsule", "Ann's T.C.", "Zürich"}) {
        NetFSShare share;
        const QString url = AFP_URLUtility::constructAfpURLWithUser(
            QStringLiteral("a:b"), QStringLiteral("p@ss"), QString::fromUtf8(name), QStringLiteral("Back ups"));
        ASSERT_TRUE(parseNetFSShareURL(url, &share)) << url.toStdString();
        EXPECT_EQ(share.server, QString::fromUtf8(name));
        EXPECT_EQ(share.volume, QStringLiteral("Back ups"));
        EXPECT_EQ(share.user, QStringLiteral("a:b"));
        EXPECT_EQ(share.password, QStringLiteral("p@ss"));
    }
}

TEST(AFP_URLUtility, ThePasswordOfAURLNeverReachesTheLog)
{
    AFP_URLUtility::AFPServerNameAndVolumeFromURL(
        QStringLiteral("afp://admin:TopSecret42@Capsule._afpovertcp._tcp.local./Backups"));
    QFile log(DebugLog::getLogFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("AFPServerNameAndVolumeFromURL: afp://***@Capsule"));
    EXPECT_FALSE(text.contains("TopSecret42"));
}

} // namespace
