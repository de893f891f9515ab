#include "platform/netfs/DesktopMounts.h"
#include "platform/netfs/DesktopSMB.h"
#include "platform/netfs/KernelSMB.h"
#include "platform/netfs/NetFS.h"
#include "platform/netfs/SmbProbe.h"
#include "platform/volumes/MountTable.h"

#include "FixtureNetFS.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <iostream>
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/stat.h>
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
    for (int s : {EEXIST, EHOSTUNREACH, ETIMEDOUT, ECONNREFUSED, EPERM, ENODEV, EINVAL, EPROTONOSUPPORT, ENOENT})
        EXPECT_TRUE(NetFSStatusIsNotALoginFailure(s)) << s;
}

struct OptionCase {
    const char *name;
    netfs::KernelSmbOptions options;
    const char *expected; // null: refused
};

void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }

class KernelOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(KernelOptions, AreBuiltAsTheKernelReadsThem)
{
    const OptionCase &c = GetParam();
    QString why;
    const auto options = netfs::kernelSmbOptionString(c.options, &why);
    if (!c.expected) {
        EXPECT_FALSE(options.has_value()) << options.value_or("").constData();
        EXPECT_FALSE(why.isEmpty()); // a refusal always says why
        return;
    }
    ASSERT_TRUE(options.has_value()) << why.toStdString();
    EXPECT_EQ(*options, QByteArray(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KernelOptions,
    ::testing::Values(
        OptionCase{"guest", {QString(), QString(), "169.254.1.5", "default"}, "ro,vers=default,ip=169.254.1.5,guest"},
        OptionCase{"the user guest", {"guest", "x", "169.254.1.5", "default"}, "ro,vers=default,ip=169.254.1.5,guest"},
        OptionCase{"user", {"ann", "s3cret", "169.254.1.5", "default"},
                   "ro,vers=default,ip=169.254.1.5,username=ann,password=s3cret"},
        OptionCase{"commas in the password are doubled", {"ann", "a,b,,c", "fe80::1%v0", "1.0"},
                   "ro,vers=1.0,ip=fe80::1%v0,username=ann,password=a,,b,,,,c"},
        OptionCase{"the oldest dialects", {QString(), QString(), "10.0.0.2", "2.0"}, "ro,vers=2.0,ip=10.0.0.2,guest"},
        OptionCase{"a comma in the user name", {"a,b", "x", "10.0.0.2", "default"}, nullptr},
        OptionCase{"a NUL in the password", {"ann", QStringLiteral("a") + QChar(0), "10.0.0.2", "default"}, nullptr},
        OptionCase{"no address", {"ann", "x", QString(), "default"}, nullptr},
        OptionCase{"an address that is an option", {"ann", "x", "1.2.3.4,uid=0", "default"}, nullptr},
        OptionCase{"an unknown dialect", {"ann", "x", "10.0.0.2", "3.0,sec=none"}, nullptr}));

TEST(KernelSource, KeepsTheServersNameAndTakesCommas)
{
    EXPECT_EQ(netfs::kernelSmbSource("Capsule", "Backups"), QByteArray("//Capsule/Backups"));
    // The source is no part of the option string: a comma is nothing special there.
    EXPECT_EQ(netfs::kernelSmbSource("My Capsule", "Back,ups"), QByteArray("//My Capsule/Back,ups"));
    EXPECT_EQ(netfs::kernelSmbSource("Tom's 50% @home/office", "Backups"),
              QByteArray("//Tom's 50%25 %40home%2Foffice/Backups"));
    EXPECT_TRUE(netfs::kernelSmbSource("Capsule", "a/b").isEmpty());
    EXPECT_TRUE(netfs::kernelSmbSource("", "Backups").isEmpty());
}

TEST(DesktopStatus, ReadsGvfsAnswers)
{
    const char *io = g_quark_to_string(G_IO_ERROR);
    auto failed = [](int err) { return QStringLiteral("Failed to mount Windows share: ") + QString::fromUtf8(g_strerror(err)); };
    struct Case {
        const char *domain;
        int code;
        QString message;
        bool refused;
        int status;
    };
    const Case cases[] = {
        {io, G_IO_ERROR_FAILED_HANDLED, QStringLiteral("Password dialog cancelled"), true, EACCES},
        {io, G_IO_ERROR_ALREADY_MOUNTED, QStringLiteral("Location is already mounted"), false, EEXIST},
        {io, G_IO_ERROR_PERMISSION_DENIED, QString(), false, EACCES},
        {io, G_IO_ERROR_NOT_SUPPORTED, QString(), false, ENODEV},
        {io, G_IO_ERROR_TIMED_OUT, QString(), false, ETIMEDOUT},
        {io, G_IO_ERROR_HOST_NOT_FOUND, QString(), false, EHOSTUNREACH},
        {io, G_IO_ERROR_FAILED, failed(ENOENT), false, ENOENT},
        {io, G_IO_ERROR_FAILED, failed(EHOSTUNREACH), false, EHOSTUNREACH},
        {io, G_IO_ERROR_FAILED, failed(ECONNREFUSED), false, EHOSTUNREACH},
        {io, G_IO_ERROR_FAILED, failed(EACCES), false, EACCES},
        {io, G_IO_ERROR_FAILED, failed(ECONNABORTED), false, EIO}, // left to the server's own answer
        {io, G_IO_ERROR_FAILED, QStringLiteral("something else"), false, EIO},
        {"g-dbus-error-quark", 1, QString(), false, EIO},
    };
    for (const Case &c : cases)
        EXPECT_EQ(netfs::desktopMountStatus(c.domain, c.code, c.message, c.refused), c.status)
            << c.code << " " << c.message.toStdString();
}

TEST(DesktopFolderName, ReadsGvfsMountNames)
{
    QString type;
    QMap<QString, QString> keys;
    ASSERT_TRUE(netfs::parseDesktopMountFolderName("smb-share:server=169.254.20.2,share=tmbackup", &type, &keys));
    EXPECT_EQ(type, QStringLiteral("smb-share"));
    EXPECT_EQ(keys.value("server"), QStringLiteral("169.254.20.2"));
    EXPECT_EQ(keys.value("share"), QStringLiteral("tmbackup"));
    ASSERT_TRUE(netfs::parseDesktopMountFolderName(
        "smb-share:domain=WG,port=4455,server=capsule.local,share=data%20disk%2Cold,user=ann", &type, &keys));
    EXPECT_EQ(keys.value("share"), QStringLiteral("data disk,old"));
    EXPECT_EQ(keys.value("port"), QStringLiteral("4455"));
    EXPECT_EQ(keys.value("user"), QStringLiteral("ann"));
    EXPECT_FALSE(netfs::parseDesktopMountFolderName("gvfs", &type, &keys));
    EXPECT_FALSE(netfs::parseDesktopMountFolderName("smb-share:server", &type, &keys));
}

TEST(SmbNegotiation, ReadsTheServersChoice)
{
    const QByteArray request = netfs::smbNegotiateRequest();
    // A NetBIOS session message whose length is the rest.
    ASSERT_GT(request.size(), 4);
    EXPECT_EQ(request.at(0), 0);
    EXPECT_EQ((uchar(request.at(2)) << 8) | uchar(request.at(3)), request.size() - 4);
    EXPECT_TRUE(request.mid(4).startsWith("\xFFSMB\x72"));
    EXPECT_TRUE(request.contains("NT LM 0.12") && request.contains("SMB 2.002") && request.contains("SMB 2.???"));

    auto smb2 = [](unsigned dialect) {
        QByteArray m(72, '\0');
        m.replace(0, 4, "\xFESMB");
        m[68] = char(dialect & 0xFF);
        m[69] = char(dialect >> 8);
        return m;
    };
    auto smb1 = [](unsigned index) {
        QByteArray m(40, '\0');
        m.replace(0, 5, "\xFFSMB\x72");
        m[32] = 17;
        m[33] = char(index & 0xFF);
        m[34] = char(index >> 8);
        return m;
    };
    EXPECT_EQ(netfs::smbDialectsFromNegotiateResponse(smb2(0x02FF)), netfs::SmbDialects::Smb2OrLater);
    EXPECT_EQ(netfs::smbDialectsFromNegotiateResponse(smb2(0x0311)), netfs::SmbDialects::Smb2OrLater);
    EXPECT_EQ(netfs::smbDialectsFromNegotiateResponse(smb2(0x0202)), netfs::SmbDialects::Smb2Only);
    EXPECT_EQ(netfs::smbDialectsFromNegotiateResponse(smb1(0)), netfs::SmbDialects::Smb1Only);
    EXPECT_EQ(netfs::smbDialectsFromNegotiateResponse(smb1(0xFFFF)), netfs::SmbDialects::Unknown);
    QByteArray failed = smb2(0x02FF);
    failed[8] = char(0x22); // an error status
    EXPECT_EQ(netfs::smbDialectsFromNegotiateResponse(failed), netfs::SmbDialects::Unknown);
    EXPECT_EQ(netfs::smbDialectsFromNegotiateResponse("junk"), netfs::SmbDialects::Unknown);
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

// The kernel backend, asked through a stand-in for mount(2) that records
// each call and answers from a script.
class KernelBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(where_);
        netfs::setKernelMountCall([this](const char *source, const char *target, const char *options) {
            calls_.append({source, target, options});
            return answers_.isEmpty() ? ENODEV : answers_.takeFirst();
        });
        setNetFSBackendChoice(NetFSBackendChoice::Kernel);
    }
    void TearDown() override
    {
        netfs::setKernelMountCall(nullptr);
        setNetFSBackendChoice(NetFSBackendChoice::Automatic);
    }
    int mount(const QString &user = {}, const QString &password = {}, QString *detail = nullptr)
    {
        return NetFSMountURLSync(Share, where_, user, password,
                                 {{NetFSServerAddressesKey, QStringList{"fe80::9", "169.254.7.7"}}}, {}, nullptr,
                                 detail);
    }
    struct Call {
        QByteArray source, target, options;
    };
    test::TempDir dir_;
    const QString where_ = dir_.qpath() + QStringLiteral("/mnt");
    QList<Call> calls_;
    QList<int> answers_;
};

TEST_F(KernelBackend, AsksTheKernelWithTheKnownAddressWhateverProcFilesystemsSays)
{
    answers_ = {0};
    ASSERT_EQ(mount(QStringLiteral("ann"), QStringLiteral("pw")), 0);
    ASSERT_EQ(calls_.size(), 1);
    EXPECT_EQ(calls_[0].source, QByteArray("//Capsule/Backups"));
    // The IPv4 address (a link-local IPv6 one without its interface cannot be reached).
    EXPECT_EQ(calls_[0].options, QByteArray("ro,vers=default,ip=169.254.7.7,username=ann,password=pw"));
    // The folder checked, held open and mounted on as it is (no link followed since).
    EXPECT_TRUE(calls_[0].target.startsWith("/proc/self/fd/")) << calls_[0].target.constData();
    if (!test::kernelHasFileSystem(QStringLiteral("cifs")))
        std::cout << "[ note ] /proc/filesystems has no cifs, and the kernel was asked all the same\n";
}

TEST_F(KernelBackend, EveryRefusalSaysWhy)
{
    for (int kernelAnswer : {EACCES, ENOKEY, EPERM, ENODEV, ENOENT, EHOSTUNREACH, EOPNOTSUPP}) {
        calls_.clear();
        answers_ = {kernelAnswer};
        QString detail;
        const int status = mount({}, {}, &detail);
        EXPECT_NE(status, 0);
        EXPECT_FALSE(detail.isEmpty()) << kernelAnswer;
        if (kernelAnswer == ENOKEY) {
            EXPECT_EQ(status, EACCES);
        }
    }
}

TEST(KernelSMB, TheKernelsOwnAnswer)
{
    // No stand-in: mount(2) itself. Without privilege the kernel says EPERM
    // (decided by the kernel, not by the user id); as root on a kernel without
    // cifs it says ENODEV, after trying to load the module.
    test::TempDir dir;
    const QString where = dir.qpath() + QStringLiteral("/mnt");
    QDir().mkpath(where);
    setNetFSBackendChoice(NetFSBackendChoice::Kernel);
    const QVariantMap known{{NetFSServerAddressesKey, QStringList{"127.0.0.1"}}};
    QString detail;
    const int status = NetFSMountURLSync(Share, where, QString(), QString(), known, {}, nullptr, &detail);
    if (test::isRoot()) {
        if (!test::kernelHasFileSystem(QStringLiteral("cifs")) && status == ENODEV)
            std::cout << "[ note ] this kernel has no cifs: its answer is ENODEV (" << detail.toStdString() << ")\n";
        else
            EXPECT_NE(status, EPERM) << detail.toStdString();
        // Without privilege: EPERM, in a child that gave up root.
        const pid_t pid = fork();
        if (pid == 0) {
            ::chown(dir.path().c_str(), 65534, 65534);
            ::chown(where.toLocal8Bit().constData(), 65534, 65534);
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(2);
            QString why;
            const int s = NetFSMountURLSync(Share, where, QString(), QString(), known, {}, nullptr, &why);
            _exit(s == EPERM && !why.isEmpty() ? 0 : 1);
        }
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
    } else {
        EXPECT_EQ(status, EPERM);
    }
    EXPECT_FALSE(detail.isEmpty());
    setNetFSBackendChoice(NetFSBackendChoice::Automatic);
}

TEST(MountPointCheck, OnlyAFolderOfOurOwnInAFolderNoOneElseWrites)
{
    test::TempDir dir;
    const std::string d = dir.path();
    QDir().mkpath(QString::fromStdString(d + "/safe/mnt"));
    QDir().mkpath(QString::fromStdString(d + "/open/mnt"));
    ::chmod((d + "/open").c_str(), 0777);
    ::symlink((d + "/safe/mnt").c_str(), (d + "/safe/link").c_str());
    auto status = [](const std::string &where) {
        QString detail;
        const int s = NetFSMountURLSync(Share, QString::fromStdString(where), QString(), QString(), {}, {}, nullptr,
                                        &detail);
        EXPECT_FALSE(detail.isEmpty()) << where;
        return s;
    };
    auto stub = std::make_shared<test::FixtureNetFS>(); // answers EHOSTUNREACH: no servers
    setNetFSBackend(stub);
    EXPECT_EQ(status(d + "/safe/link"), ENOTDIR);
    EXPECT_EQ(status(d + "/safe/missing"), ENOTDIR);
    EXPECT_EQ(status(d + "/open/mnt"), EPERM);
    EXPECT_EQ(status(d + "/safe/mnt"), EHOSTUNREACH); // checked, then on to the backend
    EXPECT_EQ(stub->requests.size(), 1);
    setNetFSBackend(nullptr);
}

TEST_F(FixtureMount, AnExistingMountIsRecognisedByServerNameHostOrAddress)
{
    // Someone mounted the share already, under the server's host name and in
    // another letter case, and another under its address.
    const std::string other = dir_ / "other";
    QDir().mkpath(QString::fromStdString(other));
    ASSERT_EQ(::mount((dir_ / "share").c_str(), other.c_str(), nullptr, MS_BIND, nullptr), 0);
    for (const QString &source : {QStringLiteral("//capsule.local/backups"), QStringLiteral("//169.254.7.7/BACKUPS"),
                                 QStringLiteral("//Capsule/Backups")}) {
        volumes::setMountStandIn(QString::fromStdString(other), QStringLiteral("cifs"), source);
        NetFSMountRequest r;
        parseNetFSShareURL(Share, &r.share);
        r.host = QStringLiteral("capsule.local.");
        r.addresses = {QStringLiteral("169.254.7.7")};
        EXPECT_EQ(existingMountOfShare(r), QString::fromStdString(other)) << source.toStdString();
        QString detail;
        EXPECT_EQ(NetFSMountURLSync(Share, QString::fromStdString(dir_ / "mnt"), QString(), QString(),
                                    {{NetFSServerHostKey, r.host}, {NetFSServerAddressesKey, r.addresses}}, {},
                                    nullptr, &detail),
                  EEXIST);
        EXPECT_TRUE(detail.contains(QString::fromStdString(other))) << detail.toStdString();
    }
    volumes::setMountStandIn(QString::fromStdString(other), QStringLiteral("cifs"), QStringLiteral("//Other/Backups"));
    NetFSMountRequest r;
    parseNetFSShareURL(Share, &r.share);
    EXPECT_TRUE(existingMountOfShare(r).isEmpty());
    volumes::clearMountStandIn(QString::fromStdString(other));
    umount2(other.c_str(), MNT_DETACH);
}

TEST_F(FixtureMount, UnmountRemovesTheFolderAndNeverFollowsALink)
{
    ASSERT_EQ(mountAt(dir_ / "mnt", QStringLiteral("admin"), QStringLiteral("secret")), 0);
    const std::string link = dir_ / "link";
    ASSERT_EQ(::symlink((dir_ / "mnt").c_str(), link.c_str()), 0);
    EXPECT_NE(NetFSUnmount(QString::fromStdString(link), QString()), 0);
    EXPECT_TRUE(volumes::findMount(volumes::readMountTable(), QString::fromStdString(dir_ / "mnt")).has_value());
    EXPECT_EQ(NetFSUnmount(QString::fromStdString(dir_ / "mnt"), QString::fromStdString(dir_ / "mnt")), 0);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir_ / "mnt")));
    // Nothing mounted there any more: EINVAL.
    QDir().mkpath(QString::fromStdString(dir_ / "mnt"));
    EXPECT_EQ(NetFSUnmount(QString::fromStdString(dir_ / "mnt"), QString::fromStdString(dir_ / "mnt")), EINVAL);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir_ / "mnt")));
}

} // namespace
