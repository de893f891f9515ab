#pragma once
// What the benchmark modes share: running a tool as a child and timing it,
// repeating the runs with the tools' order rotated, and printing medians and
// the goals they are held to.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plenar::bench {

std::uint64_t parseSize(const char *text);

struct RunResult {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

// Before each timed run: write back, and with cold caches drop the page cache
// too. Returns false, saying why, when the kernel refuses the drop.
bool setColdCaches(bool cold, std::string *why);

// Runs argv as a child, timing it and taking its peak resident memory.
RunResult runChild(const std::vector<std::string> &argv);

// Runs argv untimed; true when it exited with 0.
bool runQuiet(const std::vector<std::string> &argv);

void removeTree(const std::string &path);

std::string human(std::uint64_t bytes);

struct Tool {
    std::string name;
    std::string dest;
    std::vector<std::string> argv;
};

struct Timings {
    std::vector<double> seconds;
    long peakKiB = 0;
    int failures = 0;
    double median() const;
    double min() const;
    double max() const;
};

// Runs each tool once per repetition, the order rotated from one repetition
// to the next. before(rep) runs untimed at the start of each repetition,
// prepare(tool) untimed before each run. Prints a line per run.
std::vector<Timings> runRepeated(const std::string &label, const std::vector<Tool> &tools, int repeat,
                                 const std::function<void(int)> &before,
                                 const std::function<void(const Tool &)> &prepare);

void printTimingsHeader();
void printTimings(const std::string &label, const std::string &tool, const Timings &t);

// A ratio of medians against its goal (at most goal); false when it is not met.
bool printGoal(const std::string &what, const Timings &engine, const Timings &reference, double goal);

// Runs argv once under strace -f -c; the number of system calls it made, -1 when strace failed.
long countSyscalls(const std::vector<std::string> &argv, const std::string &scratch);

} // namespace plenar::bench
