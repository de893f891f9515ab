#pragma once
// What the benchmark modes share: running a tool as a child and timing it.
#include <cstdint>
#include <string>
#include <vector>

namespace plenar::bench {

std::uint64_t parseSize(const char *text);

struct RunResult {
    double seconds = 0;
    long peakKiB = 0;
    int status = -1;
};

// Runs argv as a child, timing it and taking its peak resident memory.
RunResult runChild(const std::vector<std::string> &argv);

void removeTree(const std::string &path);

std::string human(std::uint64_t bytes);

} // namespace plenar::bench
