/*
 * Moves the benchmark into namespaces of its own, then serves a volume through smbd, mounts it and
 * times three tools reading it. enterPrivateNamespaces has to return true before runShareBench is
 * called. The latter builds up in order of dependence: network namespace, session, server, mount.
 * It holds the first three in locals until it returns, because the mount relies on them. The "no
 * change" pass works on the copies that the last "first copy" round left behind.
 */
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
    // The variable survives the exec, so the re-executed program stops here instead of starting
    // unshare again.
    if (std::getenv("PLENAR_BENCH_IN_NAMESPACES"))
        return true;
    setenv("PLENAR_BENCH_IN_NAMESPACES", "1", 1);
    // --pid applies only to children of unshare, hence --fork. The shell is PID 1 there and exec
    // hands that place to the benchmark; when PID 1 ends, the kernel kills whatever is left in the
    // namespace. The last "sh" becomes $0, so "$@" starts with the program's path.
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
    // Returns only on failure, so reaching the next line means that the program was not replaced.
    execvp(c[0], c.data());
    std::perror("unshare");
    return false;
}

int runShareBench(const std::string &self, const std::string &source, const std::string &dir, int repeat)
{
    std::string why;
    const auto ns = test::NetworkNamespace::start(&why);
    // Joined before the session and the server start, since a new process inherits the network
    // namespace of the one that starts it.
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
    // value(0) gives an empty string when the list is empty, where indexing would be out of range.
    const std::string mounted = points.value(0).toStdString();
    const bool desktop = netfs::desktopShareMountAt(points.value(0)).has_value();
    std::printf("share //%s/Backups mounted %s at %s\n", qPrintable(o.address),
                desktop ? "through the desktop (GIO, gvfs)" : "by the kernel's client", mounted.c_str());
    std::fflush(stdout);

    std::vector<Tool> tools = {{"walker", dir + "/walker", {}}, {"rsync", dir + "/rsync", {}},
                               {"smbclient", dir + "/smbclient", {}}};
    // The engine runs through this same program as a child, so its time and peak memory are
    // measured like those of the other tools.
    tools[0].argv = {self, "--run-walker", mounted, tools[0].dest};
    // The slash after the source makes rsync copy the folder's contents, not the folder itself. -t
    // keeps modification times, by which the second pass recognises unchanged files.
    tools[1].argv = {"rsync", "-rt", mounted + "/", tools[1].dest + "/"};
    // smbclient says a line for every file: not on the benchmark's output.
    tools[2].argv = {"sh", "-c", "exec smbclient \"$@\" >/dev/null 2>&1", "smbclient",
                     "//" + o.address.toStdString() + "/Backups", "-N", "-c",
                     "prompt OFF; recurse ON; lcd " + tools[2].dest + "; mget *"};
    // The kernel keeps what the FUSE folder answered for about a second: a tool
    // started within it of the one before would find the items it looks up
    // already known. Each run waits that out, so that all start alike.
    const auto settle = [] { usleep(2000 * 1000); };
    const auto first = runRepeated("first copy", tools, repeat, nullptr, [&](const Tool &t) {
        // Clearing, creating and waiting all happen in prepare, outside the measured time.
        removeTree(t.dest);
        mkdir(t.dest.c_str(), 0755);
        settle();
    });
    // Only smbclient's copy goes: the other two are what the second pass compares against. Being
    // last in the list, it can be popped without shifting the indices used below.
    removeTree(tools[2].dest);
    tools.pop_back();
    const auto second = runRepeated("no change", tools, repeat, nullptr, [&](const Tool &) { settle(); });

    std::printf("\n  share, medians of %d\n", repeat);
    printTimingsHeader();
    printTimings("first copy", "walker", first[0]);
    printTimings("first copy", "rsync -rt", first[1]);
    printTimings("first copy", "smbclient", first[2]);
    printTimings("no change", "walker", second[0]);
    printTimings("no change", "rsync -rt", second[1]);
    std::printf("\n  goals (share)\n");
    printGoal("no change: walker / rsync -rt", second[0], second[1], 0.5);
    std::fflush(stdout);
    // Missed goals are only printed; the return value depends on failed runs alone.
    bool failed = false;
    for (const auto *set : {&first, &second})
        for (const Timings &t : *set)
            failed |= t.failures != 0;
    // Unmounted while the server and the session still exist; both are destroyed on return.
    NetFSUnmount(points.value(0), folder, true, 10000);
    return failed ? 1 : 0;
}

} // namespace plenar::bench
