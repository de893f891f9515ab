#pragma once
// Steps the time of day seen by this process (CLOCK_REALTIME and
// gettimeofday) while it lives, as a time sync would; the other clocks are
// left alone. A program that uses it links plenar_test_wallclock, whose
// clock_gettime and gettimeofday take the place of the C library's.
#include <chrono>

namespace plenar::test {

class WallClockStep {
public:
    explicit WallClockStep(std::chrono::seconds step);
    ~WallClockStep();
    WallClockStep(const WallClockStep &) = delete;
    WallClockStep &operator=(const WallClockStep &) = delete;

private:
    long long previous_;
};

} // namespace plenar::test
