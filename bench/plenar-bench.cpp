// Times the copy engine against rsync and cp on one generated backup volume:
// a first copy into an empty folder, then an update after 1% of the bands
// changed. Prints each time, the ratios and the peak memory of each run.
// With --share (as root) the volume is read from an SMB share instead, against
// rsync -rt over the same mount and smbclient's recursive get (ShareBench.h).
//
//   plenar-bench [--share] [--size 2G] [--band 8M] [--files 20000] [--dir DIR] [--keep]
#include "BackupFixture.h"
#include "BenchUtil.h"
#include "BenchWalker.h"
#include "ShareBench.h"

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace plenar::bench;

int usage()
{
    std::fprintf(stderr,
                 "usage: plenar-bench [--share] [--size 2G] [--band 8M] [--files 20000] [--dir DIR] [--keep]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--run-walker") == 0) {
        QCoreApplication app(argc, argv);
        return plenar::bench::runWalkerJob(argv[2], argv[3]);
    }

    std::uint64_t size = 2ull << 30, band = 8ull << 20;
    int files = 20000;
    std::string dir;
    bool keep = false, share = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep")
            keep = true;
        else if (a == "--share")
            share = true;
        else if (i + 1 < argc && a == "--size")
            size = parseSize(argv[++i]);
        else if (i + 1 < argc && a == "--band")
            band = parseSize(argv[++i]);
        else if (i + 1 < argc && a == "--files")
            files = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--dir")
            dir = argv[++i];
        else
            return usage();
    }
    if (band == 0 || size < band)
        return usage();
    if (share && geteuid() != 0) {
        std::fprintf(stderr, "--share needs root (smbd, a network namespace)\n");
        return 2;
    }
    if (share && !plenar::bench::enterPrivateNamespaces(argc, argv))
        return 1;
    QCoreApplication app(argc, argv);

    if (dir.empty()) {
        std::string templ = QDir::tempPath().toStdString() + "/plenar-bench-XXXXXX";
        if (!mkdtemp(templ.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = templ;
    }
    mkdir(dir.c_str(), 0755);
    const std::string self = QDir(QString::fromLocal8Bit(argv[0])).absolutePath().toStdString();
    const std::string src = dir + "/source";
    // The engine's settings and log go to folders of the run, not the user's.
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const std::string d = dir + "/" + var;
        mkdir(d.c_str(), 0700);
        setenv(var, d.c_str(), 1);
    }

    plenar::test::BackupShape shape;
    shape.topBundles = 3;
    shape.folderBundle = true;
    shape.bandSize = band;
    shape.bandsPerBundle = static_cast<int>(std::max<std::uint64_t>(size / band / 4, 1));
    shape.smallFiles = files;
    shape.linkGroupEvery = 10;
    shape.smallFileMax = 8192;
    std::printf("building %s: 4 bundles of %d bands of %s, %d small files, in %s\n",
                human(size).c_str(), shape.bandsPerBundle, human(band).c_str(), files, dir.c_str());
    std::fflush(stdout);
    plenar::test::BackupLayout layout;
    try {
        layout = plenar::test::buildBackupVolume(src, shape);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cannot build the source: %s\n", e.what());
        return 1;
    }
    if (share) {
        const int status = plenar::bench::runShareBench(self, src, dir);
        if (!keep)
            removeTree(dir);
        return status;
    }

    struct Tool {
        const char *name;
        std::string dest;
        std::vector<std::string> argv;
    };
    std::vector<Tool> tools = {
        {"walker", dir + "/walker", {}},
        {"rsync", dir + "/rsync", {}},
        {"cp", dir + "/cp", {}},
    };
    tools[0].argv = {self, "--run-walker", src, tools[0].dest};
    tools[1].argv = {"rsync", "-aHAX", "--delete", src + "/", tools[1].dest + "/"};
    tools[2].argv = {"cp", "-a", src + "/.", tools[2].dest + "/"};

    RunResult first[3], update[3];
    bool failed = false;
    for (int t = 0; t < 3; ++t) {
        mkdir(tools[t].dest.c_str(), 0755);
        first[t] = runChild(tools[t].argv);
        std::printf("first copy  %-6s %8.2f s  peak %7ld KiB%s\n", tools[t].name, first[t].seconds,
                    first[t].peakKiB, first[t].status == 0 ? "" : "  FAILED");
        std::fflush(stdout);
        failed |= first[t].status != 0;
    }
    const auto changed = plenar::test::changeBands(src, layout, 0.01, 2);
    std::printf("changed %zu of %zu bands\n", changed.size(), layout.bands.size());
    for (int t = 0; t < 3; ++t) {
        update[t] = runChild(tools[t].argv);
        std::printf("update      %-6s %8.2f s  peak %7ld KiB%s\n", tools[t].name, update[t].seconds,
                    update[t].peakKiB, update[t].status == 0 ? "" : "  FAILED");
        std::fflush(stdout);
        failed |= update[t].status != 0;
    }

    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\n%-12s %9s %9s %9s %13s %10s\n", "", "walker s", "rsync s", "cp s", "walker/rsync",
                "walker/cp");
    std::printf("%-12s %9.2f %9.2f %9.2f %13.2f %10.2f\n", "first copy", first[0].seconds, first[1].seconds,
                first[2].seconds, ratio(first[0].seconds, first[1].seconds),
                ratio(first[0].seconds, first[2].seconds));
    std::printf("%-12s %9.2f %9.2f %9.2f %13.2f %10.2f\n", "update 1%", update[0].seconds, update[1].seconds,
                update[2].seconds, ratio(update[0].seconds, update[1].seconds),
                ratio(update[0].seconds, update[2].seconds));
    std::printf("%-12s %9ld %9ld %9ld   (peak resident KiB, largest of both runs)\n", "memory",
                std::max(first[0].peakKiB, update[0].peakKiB), std::max(first[1].peakKiB, update[1].peakKiB),
                std::max(first[2].peakKiB, update[2].peakKiB));

    if (!keep)
        removeTree(dir);
    return failed ? 1 : 0;
}
