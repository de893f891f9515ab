#include "platform/netfs/NetFS.h"
#include "platform/volumes/MountTable.h"

#include "FixtureNetFS.h"
#include "TestSupport.h"

#include <QDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plenar;

namespace {

struct UrlCase {
    const char *url;
    bool ok;
    const char *server, *volume, *user, *password;
};

class ShareURL : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ShareURL, Parses)
{
    const UrlCase &c = GetParam();
    NetFSShare share;
    ASSERT_EQ(parseNetFSShareURL(QString::fromUtf8(c.url), &share), c.ok) << c.url;
    if (!c.ok)
        return;
    EXPECT_EQ(share.server, QString::fromUtf8(c.server));
    EXPECT_EQ(share.volume, QString::fromUtf8(c.volume));
    EXPECT_EQ(share.user, QString::fromUtf8(c.user));
    EXPECT_EQ(share.password, QString::fromUtf8(c.password));
}

void PrintTo(const UrlCase &c, std::ostream *os) { *os << c.url; }

INSTANTIATE_TEST_SUITE_P(
    Table, ShareURL,
    ::testing::Values(
        UrlCase{"afp://Capsule._afpovertcp._tcp.local./Backups", true, "Capsule", "Backups", "", ""},
        UrlCase{"afp://My%5C%2ECapsule._afpovertcp._tcp.local./Data%20Disk", true, "My.Capsule", "Data Disk", "", ""},
        UrlCase{"afp://admin:p%40ss%3Aw@Capsule._afpovertcp._tcp.local./Backups", true, "Capsule", "Backups",
                "admin", "p@ss:w"},
        UrlCase{"AFP://Capsule._AFPOVERTCP._tcp.local/Backups", true, "Capsule", "Backups", "", ""},
        UrlCase{"smb://Capsule._afpovertcp._tcp.local./Backups", false, "", "", "", ""},
        UrlCase{"afp://Capsule.example.com/Backups", false, "", "", "", ""},
        UrlCase{"afp://Capsule._afpovertcp._tcp.local./", false, "", "", "", ""},
        UrlCase{"afp://Capsule._afpovertcp._tcp.local./a%2F..%2Fb", false, "", "", "", ""}));

TEST(NetFSStatus, OnlyARefusedLoginIsWorthAskingAgain)
{
    EXPECT_FALSE(NetFSStatusIsNotALoginFailure(EACCES));
    for (int s : {EEXIST, EHOSTUNREACH, ETIMEDOUT, ECONNREFUSED, EPERM, ENODEV, EINVAL})
        EXPECT_TRUE(NetFSStatusIsNotALoginFailure(s)) << s;
}

const QString Share = QStringLiteral("afp://Capsule._afpovertcp._tcp.local./Backups");

class FixtureMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLENAR_REQUIRE_ROOT();
        test::writeFile(dir_ / "share-file", "backup");
        QDir().mkpath(QString::fromStdString(dir_ / "share"));
        test::writeFile(dir_ / "share/file", "backup");
        QDir().mkpath(QString::fromStdString(dir_ / "mnt"));
        backend_ = std::make_shared<test::FixtureNetFS>();
        backend_->servers[QStringLiteral("Capsule")] = {false, QStringLiteral("admin"), QStringLiteral("secret"),
                                                        {{QStringLiteral("Backups"), dir_ / "share"}}};
        setNetFSBackend(backend_);
    }
    void TearDown() override
    {
        umount2((dir_ / "mnt").c_str(), MNT_DETACH);
        umount2((dir_ / "mnt2").c_str(), MNT_DETACH);
        setNetFSBackend(nullptr);
    }
    int mountAt(const std::string &where, const QString &user, const QString &password, QStringList *points = nullptr)
    {
        return NetFSMountURLSync(Share, QString::fromStdString(where), user, password, {},
                                 {{QStringLiteral("MountFlags"), 0x1010001d}}, points);
    }
    test::TempDir dir_;
    std::shared_ptr<test::FixtureNetFS> backend_;
};

TEST_F(FixtureMount, MountsReadOnlyWithTheRightPassword)
{
    QStringList points;
    ASSERT_EQ(mountAt(dir_ / "mnt", QStringLiteral("admin"), QStringLiteral("secret"), &points), 0);
    EXPECT_EQ(points, QStringList{QString::fromStdString(dir_ / "mnt")});
    EXPECT_EQ(test::readFile(dir_ / "mnt/file"), "backup");
    // The mount shows as the server's share.
    const auto entry = volumes::findMount(volumes::readMountTable(), QString::fromStdString(dir_ / "mnt"));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->fsType, QStringLiteral("cifs"));
    EXPECT_EQ(entry->source, QStringLiteral("//Capsule/Backups"));
    const int fd = ::open((dir_ / "mnt/new").c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EROFS);
    // The same share again, elsewhere: already mounted.
    QDir().mkpath(QString::fromStdString(dir_ / "mnt2"));
    EXPECT_EQ(mountAt(dir_ / "mnt2", QStringLiteral("admin"), QStringLiteral("secret")), EEXIST);
}

TEST_F(FixtureMount, RefusalsCarryTheirOwnStatus)
{
    EXPECT_EQ(mountAt(dir_ / "mnt", QStringLiteral("admin"), QStringLiteral("wrong")), EACCES);
    EXPECT_EQ(mountAt(dir_ / "mnt", QStringLiteral("guest"), QString()), EACCES);
    EXPECT_EQ(mountAt(dir_ / "missing", QStringLiteral("admin"), QStringLiteral("secret")), ENOTDIR);
    EXPECT_EQ(NetFSMountURLSync(QStringLiteral("afp://Other._afpovertcp._tcp.local./Backups"),
                                QString::fromStdString(dir_ / "mnt"), QString(), QString(), {},
                                {}, nullptr),
              EHOSTUNREACH);
    // Credentials carried by the URL are used when none are given.
    EXPECT_EQ(NetFSMountURLSync(QStringLiteral("afp://admin:secret@Capsule._afpovertcp._tcp.local./Backups"),
                                QString::fromStdString(dir_ / "mnt"), QString(), QString(), {},
                                {}, nullptr),
              0);
    ASSERT_FALSE(backend_->requests.isEmpty());
    EXPECT_EQ(backend_->requests.last().user, QStringLiteral("admin"));
}

TEST(KernelSMB, FailsCleanlyWithoutPrivilegeOrClient)
{
    test::TempDir dir;
    const QString where = dir.qpath();
    if (test::isRoot()) {
        // No server can be found here; without the kernel's SMB client that is said first.
        QFile fs(QStringLiteral("/proc/filesystems"));
        fs.open(QIODevice::ReadOnly);
        const bool cifs = fs.readAll().contains("cifs");
        if (!cifs)
            std::cout << "[ note ] the kernel has no cifs: only the refusal is tested\n";
        EXPECT_EQ(NetFSMountURLSync(Share, where, QString(), QString(), {}, {}, nullptr), cifs ? EHOSTUNREACH : ENODEV);
        // Without privilege: EPERM, in a child that gave up root.
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
            _exit(NetFSMountURLSync(Share, where, QString(), QString(), {}, {}, nullptr) == EPERM ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        EXPECT_EQ(NetFSMountURLSync(Share, where, QString(), QString(), {}, {}, nullptr), EPERM);
    }
}

} // namespace
