#pragma once
// Fixtures of the sandbox tests.
//
// runAsNobody runs a check as an unprivileged user in a forked child (root can read and
// write anywhere, so access tests need someone who cannot). The check answers
// 0 when all held, else the line of the first that failed; runAsNobody hands
// that back (-1 when the child could not run or drop its rights).
#include "containers/SandboxBookmarks.h"
#include "kit/MacOSVersion.h"

#include <QtGlobal>
#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plenar::test {

constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;

inline int runAsNobody(const std::function<int()> &check)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        close(fds[0]);
        int result = -1;
        if (setgroups(0, nullptr) == 0 && setgid(NobodyGid) == 0 && setuid(NobodyUid) == 0)
            result = check();
        (void)!write(fds[1], &result, sizeof result);
        _exit(0);
    }
    close(fds[1]);
    int result = -1;
    if (read(fds[0], &result, sizeof result) != sizeof result)
        result = -1;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

// Runs as if sandboxed (or not) from here on, bookmarks starting afresh.
inline void setInSandbox(bool inSandbox)
{
    if (inSandbox)
        qputenv("APP_SANDBOX_CONTAINER_ID", "org.plenar.Plenar");
    else
        qunsetenv("APP_SANDBOX_CONTAINER_ID");
    MacOSVersion::redetectSandbox();
    SandboxBookmarks::initialize();
}

} // namespace plenar::test

// Inside a check: answers the line when the condition fails.
#define CHILD_CHECK(cond)                                                                                  \
    do {                                                                                                   \
        if (!(cond))                                                                                       \
            return __LINE__;                                                                               \
    } while (0)
