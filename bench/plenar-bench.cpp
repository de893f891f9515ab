// Times the copy engine against rsync and cp on a generated backup volume:
// a first copy into an empty folder (and, as the disc's own limit, one
// copy_file_range copy of as many bytes in one file), a second run over the
// unchanged source, and an update after 1% of the bands and of the small
// files changed. Each run is repeated with the tools' order rotated; the
// medians are held to the goals. --layout picks how many small files share a
// folder; --scale times growing volumes for their cost in time and memory;
// --cold drops the page cache before each timed run; --verbose counts the
// system calls of the second run. With --share (as root) the volume is read
// from an SMB share instead (ShareBench.h).
//
//   plenar-bench [--size 1G] [--band 8M] [--files 20000] [--repeat 3] [--layout many|few|both]
//                [--scale] [--cold] [--verbose] [--share] [--dir DIR] [--keep]
#include "BackupFixture.h"
#include "BenchUtil.h"
#include "BenchWalker.h"
#include "ShareBench.h"

#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace plenar::bench;

int usage()
{
    std::fprintf(stderr, "usage: plenar-bench [--size 1G] [--band 8M] [--files 20000] [--repeat 3]\n"
                         "                    [--layout many|few|both] [--scale] [--cold] [--verbose]\n"
                         "                    [--share] [--dir DIR] [--keep]\n");
    return 2;
}

struct Options {
    std::uint64_t size = 1ull << 30;
    std::uint64_t band = 0; // 0: 8 MiB, 64 KiB with --scale
    int files = 20000;
    int repeat = 3;
    std::vector<int> perFolder = {100};
    bool scale = false, cold = false, verbose = false, share = false, keep = false;
    std::string dir, self;
};

const char *layoutName(int perFolder) { return perFolder < 100 ? "few" : "many"; }

// The disc's own limit: one file of that many bytes copied within the file system.
int copyOneFile(const char *from, const char *to)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    struct stat st {};
    if (in < 0 || out < 0 || fstat(in, &st) != 0) {
        std::perror("disc limit");
        return 1;
    }
    for (off_t left = st.st_size; left > 0;) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n <= 0) {
            std::perror("copy_file_range");
            return 1;
        }
        left -= n;
    }
    return close(out) == 0 && close(in) == 0 ? 0 : 1;
}

struct Census {
    long files = 0, folders = 0, links = 0;
    long items() const { return files + folders + links; }
};

Census census;

int countItem(const char *, const struct stat *st, int flag, FTW *at)
{
    if (at->level == 0)
        return 0;
    if (flag == FTW_D || flag == FTW_DNR)
        ++census.folders;
    else if (flag == FTW_SL || flag == FTW_SLN)
        ++census.links;
    else if (S_ISREG(st->st_mode))
        ++census.files;
    return 0;
}

// Files (every name of a hard-linked one), folders and symbolic links below root.
Census countItems(const std::string &root)
{
    census = {};
    nftw(root.c_str(), countItem, 64, FTW_PHYS);
    return census;
}

plenar::test::BackupShape shapeOf(std::uint64_t size, std::uint64_t band, int files, int perFolder,
                                  std::uint64_t smallFileMax)
{
    plenar::test::BackupShape shape;
    shape.topBundles = 3;
    shape.folderBundle = true;
    shape.bandSize = band;
    shape.bandsPerBundle = static_cast<int>(std::max<std::uint64_t>(size / band / 4, 1));
    shape.smallFiles = files;
    shape.filesPerFolder = perFolder;
    shape.linkGroupEvery = 10;
    shape.smallFileMax = smallFileMax;
    return shape;
}

bool build(const std::string &src, const plenar::test::BackupShape &shape, plenar::test::BackupLayout *layout)
{
    removeTree(src);
    try {
        *layout = plenar::test::buildBackupVolume(src, shape);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cannot build the source: %s\n", e.what());
        return false;
    }
    return true;
}

void printShape(const plenar::test::BackupShape &shape, const plenar::test::BackupLayout &layout,
                const Census &c, const std::string &src)
{
    std::printf("volume: %s of data in 4 bundles of %d bands of %s, %d small files of up to %s,\n"
                "        about %d to a folder; %ld items (%ld files, %ld folders, %ld symbolic links) in %s\n",
                human(layout.dataBytes).c_str(), shape.bandsPerBundle, human(shape.bandSize).c_str(),
                shape.smallFiles, human(shape.smallFileMax).c_str(), shape.filesPerFolder, c.items(), c.files,
                c.folders, c.links, src.c_str());
    std::fflush(stdout);
}

Tool copyTool(const char *name, const Options &o, const std::string &src, const std::string &dest)
{
    Tool t {name, dest, {}};
    if (t.name == "walker")
        t.argv = {o.self, "--run-walker", src, dest};
    else if (t.name == "rsync")
        t.argv = {"rsync", "-aHAX", "--delete", src + "/", dest + "/"};
    else
        t.argv = {"cp", "-a", src + "/.", dest + "/"};
    return t;
}

// Every first copy starts from an empty folder.
void emptyDestination(const Tool &t)
{
    removeTree(t.dest);
    if (t.argv.size() < 2 || t.argv[1] != "--run-disc-limit")
        mkdir(t.dest.c_str(), 0755);
}

// A copy into memory the kernel has just freed runs much faster than one into
// memory unused for a while (on a virtual machine most of all): an untimed
// round first, so that every timed run writes where the one before it was
// removed. Cold runs all start from a dropped cache alike.
std::vector<Timings> firstCopies(const Options &o, const std::vector<Tool> &tools)
{
    if (!o.cold)
        runRepeated("warm-up", tools, 1, nullptr, emptyDestination);
    return runRepeated("first copy", tools, o.repeat, nullptr, emptyDestination);
}

bool runLayout(const Options &o, int perFolder)
{
    const std::string base = o.dir + "/" + layoutName(perFolder);
    const std::string src = base + "/source";
    mkdir(base.c_str(), 0755);
    std::printf("\n== layout %s: about %d small files per folder, medians of %d ==\n", layoutName(perFolder),
                perFolder, o.repeat);
    const auto shape = shapeOf(o.size, o.band ? o.band : 8ull << 20, o.files, perFolder, 8192);
    plenar::test::BackupLayout layout;
    if (!build(src, shape, &layout))
        return false;
    const Census items = countItems(src);
    printShape(shape, layout, items, src);

    // As many bytes in one file, on the same file system, copied by the kernel.
    const std::string limitSource = base + "/limit-source";
    plenar::test::writeRandomFile(limitSource, layout.dataBytes, 7);
    std::vector<Tool> first = {copyTool("walker", o, src, base + "/walker"),
                               copyTool("rsync", o, src, base + "/rsync"), copyTool("cp", o, src, base + "/cp"),
                               {"copy_file_range", base + "/limit-copy",
                                {o.self, "--run-disc-limit", limitSource, base + "/limit-copy"}}};
    const auto firstT = firstCopies(o, first);
    removeTree(limitSource);
    removeTree(first[2].dest);
    removeTree(first[3].dest);

    // The first copies left each destination a copy of the source.
    const std::vector<Tool> again = {first[0], first[1]};
    const auto sameT = runRepeated("no change", again, o.repeat, nullptr, nullptr);
    long calls[2] = {-1, -1};
    if (o.verbose)
        for (int t = 0; t < 2; ++t)
            calls[t] = countSyscalls(again[t].argv, base);

    // The same bands and files each time, with fresh data: every tool of a
    // repetition starts from a copy of the source before the change.
    std::size_t bands = 0, smallFiles = 0;
    const auto updateT = runRepeated("update", again, o.repeat,
                                     [&](int rep) {
                                         bands = plenar::test::changeBands(src, layout, 0.01, 100 + rep).size();
                                         smallFiles =
                                             plenar::test::changeSmallFiles(src, layout, 0.01, 200 + rep).size();
                                     },
                                     nullptr);

    std::printf("\n  layout %s; update: %zu of %zu bands and %zu of %zu small files changed\n",
                layoutName(perFolder), bands, layout.bands.size(), smallFiles, layout.smallFiles.size());
    printTimingsHeader();
    for (std::size_t t = 0; t < 3; ++t)
        printTimings("first copy", first[t].name, firstT[t]);
    printTimings("disc limit", first[3].name, firstT[3]);
    for (std::size_t t = 0; t < 2; ++t)
        printTimings("update", again[t].name, updateT[t]);
    for (std::size_t t = 0; t < 2; ++t)
        printTimings("no change", again[t].name, sameT[t]);
    if (o.verbose && (calls[0] < 0 || calls[1] < 0))
        std::printf("  no change: system calls not counted: strace -f -c failed\n");
    else if (o.verbose)
        std::printf("  no change: system calls per item (strace -f -c, %ld items): walker %.1f, rsync %.1f\n",
                    items.items(), static_cast<double>(calls[0]) / static_cast<double>(items.items()),
                    static_cast<double>(calls[1]) / static_cast<double>(items.items()));
    std::printf("\n  goals (layout %s)\n", layoutName(perFolder));
    printGoal("first copy: walker / cp", firstT[0], firstT[2], 0.5);
    printGoal("first copy: walker / disc limit", firstT[0], firstT[3], 1.3);
    printGoal("update: walker / rsync", updateT[0], updateT[1], 0.3);
    printGoal("no change: walker / rsync", sameT[0], sameT[1], 0.3);
    std::fflush(stdout);

    bool ok = true;
    for (const auto *set : {&firstT, &sameT, &updateT})
        for (const Timings &t : *set)
            ok &= t.failures == 0;
    if (!o.keep)
        removeTree(base);
    return ok;
}

// Time and peak memory of the first copy and of the second run as the
// volume grows in small files and in bands.
bool runScale(const Options &o, int perFolder)
{
    const std::string base = o.dir + "/scale-" + layoutName(perFolder);
    const std::string src = base + "/source";
    mkdir(base.c_str(), 0755);
    const std::uint64_t band = o.band ? o.band : 64ull << 10;
    std::printf("\n== scale, layout %s: about %d small files per folder, bands of %s, medians of %d ==\n",
                layoutName(perFolder), perFolder, human(band).c_str(), o.repeat);
    struct Row {
        int files, bands;
        long items;
        std::vector<Timings> first, same;
    };
    std::vector<Row> rows;
    bool ok = true;
    for (const int files : {20000, 200000})
        for (const int bands : {256, 2048}) {
            const auto shape = shapeOf(band * static_cast<std::uint64_t>(bands), band, files, perFolder, 1024);
            plenar::test::BackupLayout layout;
            if (!build(src, shape, &layout))
                return false;
            const Census items = countItems(src);
            printShape(shape, layout, items, src);
            const std::vector<Tool> tools = {copyTool("walker", o, src, base + "/walker"),
                                             copyTool("rsync", o, src, base + "/rsync")};
            Row row {files, bands, items.items(), {}, {}};
            row.first = firstCopies(o, tools);
            row.same = runRepeated("no change", tools, o.repeat, nullptr, nullptr);
            for (const auto *set : {&row.first, &row.same})
                for (const Timings &t : *set)
                    ok &= t.failures == 0;
            rows.push_back(row);
            for (const Tool &t : tools)
                removeTree(t.dest);
        }
    std::printf("\n  scale, layout %s (medians; peak resident memory of the largest run)\n", layoutName(perFolder));
    std::printf("  %11s %6s %8s  %-7s %13s %12s %12s %12s\n", "small files", "bands", "items", "tool",
                "first copy s", "peak KiB", "no change s", "peak KiB");
    for (const Row &r : rows)
        for (std::size_t t = 0; t < 2; ++t)
            std::printf("  %11d %6d %8ld  %-7s %13.2f %12ld %12.2f %12ld%s\n", r.files, r.bands, r.items,
                        t == 0 ? "walker" : "rsync", r.first[t].median(), r.first[t].peakKiB, r.same[t].median(),
                        r.same[t].peakKiB, r.first[t].failures + r.same[t].failures ? "  FAILED" : "");
    std::fflush(stdout);
    if (!o.keep)
        removeTree(base);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--run-walker") == 0) {
        QCoreApplication app(argc, argv);
        return plenar::bench::runWalkerJob(argv[2], argv[3]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--run-disc-limit") == 0)
        return copyOneFile(argv[2], argv[3]);

    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--keep")
            o.keep = true;
        else if (a == "--share")
            o.share = true;
        else if (a == "--scale")
            o.scale = true;
        else if (a == "--cold")
            o.cold = true;
        else if (a == "--verbose")
            o.verbose = true;
        else if (i + 1 < argc && a == "--size")
            o.size = parseSize(argv[++i]);
        else if (i + 1 < argc && a == "--band")
            o.band = parseSize(argv[++i]);
        else if (i + 1 < argc && a == "--files")
            o.files = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--repeat")
            o.repeat = std::atoi(argv[++i]);
        else if (i + 1 < argc && a == "--dir")
            o.dir = argv[++i];
        else if (i + 1 < argc && a == "--layout") {
            const std::string l = argv[++i];
            if (l == "many")
                o.perFolder = {100};
            else if (l == "few")
                o.perFolder = {16};
            else if (l == "both")
                o.perFolder = {100, 16};
            else
                return usage();
        } else
            return usage();
    }
    if (o.repeat < 1 || o.files < 0 || (o.band && o.size < o.band))
        return usage();
    if ((o.share || o.cold) && geteuid() != 0) {
        std::fprintf(stderr, "%s needs root (%s)\n", o.share ? "--share" : "--cold",
                     o.share ? "smbd, a network namespace" : "it drops the page cache through /proc/sys/vm");
        return 2;
    }
    if (o.share && !plenar::bench::enterPrivateNamespaces(argc, argv))
        return 1;
    if (o.cold) {
        std::string why;
        if (!setColdCaches(true, &why)) {
            std::fprintf(stderr, "--cold: the page cache cannot be dropped here: %s\n", why.c_str());
            return 1;
        }
        std::printf("cold: the page cache is dropped before each timed run\n");
    }
    QCoreApplication app(argc, argv);

    if (o.dir.empty()) {
        std::string templ = QDir::tempPath().toStdString() + "/plenar-bench-XXXXXX";
        if (!mkdtemp(templ.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        o.dir = templ;
    }
    mkdir(o.dir.c_str(), 0755);
    o.self = QDir(QString::fromLocal8Bit(argv[0])).absolutePath().toStdString();
    // The engine's settings and log go to folders of the run, not the user's.
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const std::string d = o.dir + "/" + var;
        mkdir(d.c_str(), 0700);
        setenv(var, d.c_str(), 1);
    }

    bool ok = true;
    if (o.share) {
        const std::string src = o.dir + "/source";
        const auto shape = shapeOf(o.size, o.band ? o.band : 8ull << 20, o.files, o.perFolder.front(), 8192);
        plenar::test::BackupLayout layout;
        if (!build(src, shape, &layout))
            return 1;
        printShape(shape, layout, countItems(src), src);
        ok = plenar::bench::runShareBench(o.self, src, o.dir, o.repeat) == 0;
    } else {
        for (const int perFolder : o.perFolder)
            ok &= o.scale ? runScale(o, perFolder) : runLayout(o, perFolder);
    }
    if (!o.keep)
        removeTree(o.dir);
    return ok ? 0 : 1;
}
