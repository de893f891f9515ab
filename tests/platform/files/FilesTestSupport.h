#pragma once
// Fixtures shared by the file layer's tests.
#include "TestSupport.h"

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

namespace plenar::files::test {

// A ramfs mounted for the test's lifetime (root only): a file system without
// extended attributes or ACLs.
class RamfsMount {
public:
    explicit RamfsMount(const std::string &mountPoint) : mountPoint_(mountPoint)
    {
        ::mkdir(mountPoint.c_str(), 0755);
        mounted_ = ::mount("none", mountPoint.c_str(), "ramfs", 0, "mode=0755") == 0;
    }
    ~RamfsMount()
    {
        if (mounted_)
            ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string mountPoint_;
    bool mounted_ = false;
};

} // namespace plenar::files::test

#include <functional>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plenar::files::test {

// Runs body in a forked child as the given user and group (root only) and
// answers its result, or -1 when the child could not drop its rights or died.
inline int runAsUser(uid_t uid, gid_t gid, const std::function<int()> &body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(255);
        ::_exit(body() & 0x7f);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

} // namespace plenar::files::test
