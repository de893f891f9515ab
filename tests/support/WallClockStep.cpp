/*
 * Defines clock_gettime and gettimeofday so that both add one shared atomic offset, which a
 * WallClockStep changes and later restores.
 */
#include "WallClockStep.h"

#include <atomic>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {
std::atomic<long long> offsetSeconds{0};
}

// The kernel's clocks, asked directly, with the step added to the time of day.
extern "C" int clock_gettime(clockid_t id, struct timespec *ts) noexcept
{
    // A raw system call, since calling clock_gettime here would recurse.
    const int rc = int(syscall(SYS_clock_gettime, id, ts));
    if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += offsetSeconds.load();
    return rc;
}

extern "C" int gettimeofday(struct timeval *tv, void *) noexcept
{
    struct timespec ts;
    const int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return rc;
}

namespace plenar::test {

WallClockStep::WallClockStep(std::chrono::seconds step)
    : previous_(offsetSeconds.fetch_add(step.count()))
{
}

// Stores the offset found at construction, so nested steps must end in reverse order: 0, 60, 90,
// then 60, 0.
WallClockStep::~WallClockStep() { offsetSeconds.store(previous_); }

} // namespace plenar::test
