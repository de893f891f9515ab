#include "ShareBench.h"

#include "BenchUtil.h"
#include "kit/ApplicationXtras.h"
#include "platform/netfs/DesktopMounts.h"
#include "platform/netfs/NetFS.h"

#include "SambaServer.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar::bench {

bool enterPrivateNamespaces(int argc, char **argv)
{
    if (std::getenv("PLENAR_BENCH_IN_NAMESPACES"))
        return true;
    setenv("PLENAR_BENCH_IN_NAMESPACES", "1", 1);
    std::vector<std::string> args = {"unshare", "--pid", "--fork", "--kill-child", "--mount", "--mount-proc",
                                     "--propagation", "private", "--", "sh", "-c",
                                     "mkdir -p /run/netns && mount -t tmpfs -o mode=755 plenar-netns /run/netns && "
                                     "exec \"$@\"",
                                     "sh"};
    for (int i = 0; i < argc; ++i)
        args.push_back(i == 0 ? QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString()
                              : std::string(argv[i]));
    std::vector<char *> c;
    for (auto &a : args)
        c.push_back(a.data());
    c.push_back(nullptr);
    execvp(c[0], c.data());
    std::perror("unshare");
    return false;
}

namespace {

struct Tool {
    const char *name;
    std::string dest;
    std::vector<std::string> argv;
    RunResult first, second;
};

} // namespace

int runShareBench(const std::string &self, const std::string &source, const std::string &dir)
{
    std::string why;
    const auto ns = test::NetworkNamespace::start(&why);
    if (!ns || !test::joinNetworkNamespace(ns->name(), &why)) {
        std::fprintf(stderr, "no network namespace: %s\n", why.c_str());
        return 1;
    }
    // smbd serves guests as nobody: the volume and the folders above it must be open to it.
    chmod(dir.c_str(), 0755);
    test::makeReadableByServer(QString::fromStdString(source));
    const auto session = test::DesktopSession::start(&why, false);
    if (!session) {
        std::fprintf(stderr, "no desktop session: %s\n", why.c_str());
        return 1;
    }
    test::SambaServer::Options o;
    o.address = test::NetworkNamespace::address(2);
    o.shares = {{QStringLiteral("Backups"), source, true, true}};
    const auto server = test::SambaServer::start(o, &why);
    if (!server) {
        std::fprintf(stderr, "no smbd: %s\n", why.c_str());
        return 1;
    }
    // Mounted as the application mounts a server volume.
    const QString folder = applicationUserSupportDirectory() + QStringLiteral("/Backups");
    QDir().mkpath(folder);
    chmod(QFile::encodeName(applicationUserSupportDirectory()).constData(), 0700);
    QStringList points;
    QString detail;
    const int status = NetFSMountURLSync(QStringLiteral("afp://Bench._afpovertcp._tcp.local./Backups"), folder,
                                         QString(), QString(), {{NetFSServerAddressesKey, QStringList{o.address}}},
                                         {{QStringLiteral("MountFlags"), 0x1010001d}}, &points, &detail);
    if (status != 0) {
        std::fprintf(stderr, "mount: %d: %s\n", status, qPrintable(detail));
        return 1;
    }
    const std::string mounted = points.value(0).toStdString();
    const bool desktop = netfs::desktopShareMountAt(points.value(0)).has_value();
    std::printf("share //%s/Backups mounted %s at %s\n", qPrintable(o.address),
                desktop ? "through the desktop (GIO, gvfs)" : "by the kernel's client", mounted.c_str());
    std::fflush(stdout);

    std::vector<Tool> tools = {{"walker", dir + "/walker", {}, {}, {}},
                               {"rsync", dir + "/rsync", {}, {}, {}},
                               {"smbclient", dir + "/smbclient", {}, {}, {}}};
    tools[0].argv = {self, "--run-walker", mounted, tools[0].dest};
    tools[1].argv = {"rsync", "-rt", mounted + "/", tools[1].dest + "/"};
    // smbclient says a line for every file: not on the benchmark's output.
    tools[2].argv = {"sh", "-c", "exec smbclient \"$@\" >/dev/null 2>&1", "smbclient",
                     "//" + o.address.toStdString() + "/Backups", "-N", "-c",
                     "prompt OFF; recurse ON; lcd " + tools[2].dest + "; mget *"};
    bool failed = false;
    for (Tool &t : tools) {
        mkdir(t.dest.c_str(), 0755);
        t.first = runChild(t.argv);
        std::printf("first copy  %-9s %8.2f s  peak %7ld KiB%s\n", t.name, t.first.seconds, t.first.peakKiB,
                    t.first.status == 0 ? "" : "  FAILED");
        std::fflush(stdout);
        failed |= t.first.status != 0;
    }
    // Again over the unchanged share: smbclient has no update, it copies all again.
    for (Tool &t : tools) {
        t.second = runChild(t.argv);
        std::printf("second run  %-9s %8.2f s  peak %7ld KiB%s\n", t.name, t.second.seconds, t.second.peakKiB,
                    t.second.status == 0 ? "" : "  FAILED");
        std::fflush(stdout);
        failed |= t.second.status != 0;
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\n%-12s %9s %9s %11s %13s %16s\n", "", "walker s", "rsync s", "smbclient s", "walker/rsync",
                "walker/smbclient");
    for (const auto &[label, pick] : {std::pair<const char *, RunResult Tool::*>{"first copy", &Tool::first},
                                      std::pair<const char *, RunResult Tool::*>{"second run", &Tool::second}})
        std::printf("%-12s %9.2f %9.2f %11.2f %13.2f %16.2f\n", label, (tools[0].*pick).seconds,
                    (tools[1].*pick).seconds, (tools[2].*pick).seconds,
                    ratio((tools[0].*pick).seconds, (tools[1].*pick).seconds),
                    ratio((tools[0].*pick).seconds, (tools[2].*pick).seconds));
    std::printf("%-12s %9ld %9ld %11ld   (peak resident KiB, largest of both runs)\n", "memory",
                std::max(tools[0].first.peakKiB, tools[0].second.peakKiB),
                std::max(tools[1].first.peakKiB, tools[1].second.peakKiB),
                std::max(tools[2].first.peakKiB, tools[2].second.peakKiB));
    NetFSUnmount(points.value(0), folder, true, 10000);
    return failed ? 1 : 0;
}

} // namespace plenar::bench
