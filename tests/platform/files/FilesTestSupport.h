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
