/*
 * Runs command lines as child processes, measures them and turns the samples into medians and goal
 * lines. Timed runs go through runChild, which writes back dirty pages and, if setColdCaches
 * turned it on, drops the caches before the clock starts. Untimed helpers go through runQuiet,
 * which silences the child. runRepeated files the timed results under each tool's index, and the
 * print functions read them from there. The cold-cache switch is the only state shared between
 * calls, so set it before the runs it should affect.
 */
#include "BenchUtil.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plenar::bench {

namespace {

bool coldCaches = false;

bool dropCaches(std::string *why)
{
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    // Writing 3 frees the page cache together with reclaimable dentries and inodes. Dirty pages
    // are not freed, which is why both callers run sync() first.
    const bool ok = fd >= 0 && write(fd, "3\n", 2) == 2;
    // errno is read before close(), which may overwrite it.
    if (!ok && why)
        *why = std::string("writing /proc/sys/vm/drop_caches: ") + std::strerror(errno);
    if (fd >= 0)
        close(fd);
    return ok;
}

pid_t spawn(const std::vector<std::string> &argv, bool quiet)
{
    // The pointers borrow from argv's strings, and execvp needs the closing null. Building the
    // array before fork() leaves the child nothing to allocate.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (quiet) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 reaches the callers as an ordinary failed run.
        _exit(127);
    }
    return pid;
}

} // namespace

std::uint64_t parseSize(const char *text)
{
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // Only the first character after the number counts: "1.5k" gives 1536, and "64KiB" gives 65536
    // just as "64k" does. Text without a leading number gives 0.
    switch (end && *end ? *end : ' ') {
    case 'k': case 'K': v *= 1024; break;
    case 'm': case 'M': v *= 1024 * 1024; break;
    case 'g': case 'G': v *= 1024.0 * 1024 * 1024; break;
    default: break;
    }
    return static_cast<std::uint64_t>(v);
}

bool setColdCaches(bool cold, std::string *why)
{
    coldCaches = cold;
    if (!cold)
        return true;
    sync();
    return dropCaches(why);
}

RunResult runChild(const std::vector<std::string> &argv)
{
    // What the run before left to write back is not this run's cost.
    sync();
    if (coldCaches) {
        std::string why;
        if (!dropCaches(&why))
            std::fprintf(stderr, "%s\n", why.c_str());
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(argv, false);
    RunResult r;
    int status = 0;
    rusage ru {};
    // wait4 reports the usage of this child, where getrusage(RUSAGE_CHILDREN) would give the
    // largest peak of all children so far. If fork or the wait fails, r keeps its defaults, and
    // status -1 counts as a failure, as does death by a signal.
    if (pid > 0 && wait4(pid, &status, 0, &ru) == pid) {
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.peakKiB = ru.ru_maxrss;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

bool runQuiet(const std::vector<std::string> &argv)
{
    const pid_t pid = spawn(argv, true);
    int status = 0;
    // pid is tested first because waitpid(-1) would wait for whichever child ends next.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void removeTree(const std::string &path)
{
    // With -f a missing path is no error, so callers may remove what was never created. No shell
    // is involved, so spaces in path need no quoting.
    runQuiet({"rm", "-rf", "--one-file-system", path});
}

std::string human(std::uint64_t bytes)
{
    char buf[32];
    if (bytes >= (1ull << 30))
        std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / (1ull << 30));
    else if (bytes >= (1ull << 20))
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
    else
        std::snprintf(buf, sizeof buf, "%.0f KiB", static_cast<double>(bytes) / (1ull << 10));
    return buf;
}

double Timings::median() const
{
    if (seconds.empty())
        return 0;
    // Sorts a copy, leaving seconds in run order. {3, 1, 2} gives 2; {4, 1, 3, 2} gives (2 + 3) /
    // 2 = 2.5.
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

double Timings::min() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }

double Timings::max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }

std::vector<Timings> runRepeated(const std::string &label, const std::vector<Tool> &tools, int repeat,
                                 const std::function<void(int)> &before,
                                 const std::function<void(const Tool &)> &prepare)
{
    std::vector<Timings> out(tools.size());
    for (int rep = 0; rep < repeat; ++rep) {
        if (before)
            before(rep);
        // Rotated, so that no tool always runs first after the untimed work or last after the others.
        for (std::size_t k = 0; k < tools.size(); ++k) {
            // With three tools, repetition 0 runs 0, 1, 2 and repetition 1 runs 1, 2, 0. Results
            // are stored under t, not k, so out[t] belongs to tools[t] whatever the order.
            const std::size_t t = (k + static_cast<std::size_t>(rep)) % tools.size();
            if (prepare)
                prepare(tools[t]);
            const RunResult r = runChild(tools[t].argv);
            // A failed run's time stays among the samples; the failure count is what marks the set
            // and keeps printGoal from calling it met.
            out[t].seconds.push_back(r.seconds);
            out[t].peakKiB = std::max(out[t].peakKiB, r.peakKiB);
            out[t].failures += r.status != 0;
            std::printf("  %-11s %d/%d  %-16s %8.2f s  peak %8ld KiB%s\n", label.c_str(), rep + 1, repeat,
                        tools[t].name.c_str(), r.seconds, r.peakKiB, r.status == 0 ? "" : "  FAILED");
            std::fflush(stdout);
        }
    }
    return out;
}

void printTimingsHeader()
{
    std::printf("  %-11s %-16s %8s %8s %8s %12s\n", "", "", "median s", "min s", "max s", "peak KiB");
}

void printTimings(const std::string &label, const std::string &tool, const Timings &t)
{
    std::printf("  %-11s %-16s %8.2f %8.2f %8.2f %12ld%s\n", label.c_str(), tool.c_str(), t.median(), t.min(),
                t.max(), t.peakKiB, t.failures ? "  FAILED" : "");
}

bool printGoal(const std::string &what, const Timings &engine, const Timings &reference, double goal)
{
    // 0 stands for "no usable reference" and never meets a goal. Medians of 2 s against 5 s give
    // 0.40, which meets a goal of 0.5.
    const double ratio = reference.median() > 0 ? engine.median() / reference.median() : 0;
    const bool met = ratio > 0 && ratio <= goal && !engine.failures && !reference.failures;
    std::printf("  %-34s %6.2f   goal <= %.2f   %s\n", what.c_str(), ratio, goal, met ? "met" : "NOT met");
    return met;
}

long countSyscalls(const std::vector<std::string> &argv, const std::string &scratch)
{
    const std::string out = scratch + "/strace.txt";
    // runQuiet discards the child's stderr, so the summary must go to a file. strace exits with
    // the traced command's status, so a failing tool also yields -1.
    std::vector<std::string> traced = {"strace", "-f", "-c", "-o", out, "--"};
    traced.insert(traced.end(), argv.begin(), argv.end());
    if (!runQuiet(traced))
        return -1;
    // The summary's last line: "100.00 seconds usecs/call calls [errors] total".
    std::ifstream in(out);
    std::string line;
    long calls = -1;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;)
            w.push_back(x);
        // The errors column is missing when no call failed, giving five words instead of six; the
        // call count is the fourth either way.
        if (w.size() >= 5 && w.back() == "total")
            calls = std::atol(w[3].c_str());
    }
    unlink(out.c_str());
    return calls;
}

} // namespace plenar::bench
