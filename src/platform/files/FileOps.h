#pragma once
// Renames, exclusive open locks and volume capacity. Paths are native byte
// strings passed to the kernel unchanged. Every function answers 0 or an errno.
#include "ItemAt.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace plenar::files {

// Renames from to to, failing with EEXIST when something is at to already
// (renameat2 RENAME_NOREPLACE). On a file system without that flag (EINVAL) it
// tests for the target first and renames: the test and the rename are then not
// one step.
int renameNoReplace(const std::string &from, const std::string &to);
int renameNoReplace(const At &from, const At &to);
// A plain rename(2): an existing file at to is replaced, an empty directory too.
int renameReplacing(const std::string &from, const std::string &to);

// Opens path with openFlags (O_CLOEXEC is always added; add O_NOFOLLOW to refuse
// a symbolic link, which then fails with ELOOP) and takes an exclusive flock on
// the open file without waiting. 0 and fd set: the lock is held until fd is
// closed. EWOULDBLOCK (== EAGAIN): another open file holds the lock ("busy"),
// from this process through another descriptor or from another process.
// Any other errno: the open or the lock failed. fd is -1 unless the answer is 0.
int openExclusiveLocked(const std::string &path, int openFlags, int &fd);
int openExclusiveLocked(const At &item, int openFlags, int &fd);

// The same, waiting for the lock: tries every pollInterval until the lock is
// free, asking cancelled() (when given) before each wait; a cancel answers
// ECANCELED with nothing held.
int openExclusiveLockedWaiting(const At &item, int openFlags, int &fd, const std::function<bool()> &cancelled = {},
                               std::chrono::milliseconds pollInterval = std::chrono::milliseconds(50));
int openExclusiveLockedWaiting(const std::string &path, int openFlags, int &fd,
                               const std::function<bool()> &cancelled = {},
                               std::chrono::milliseconds pollInterval = std::chrono::milliseconds(50));

// The item flags (UF_IMMUTABLE | UF_APPEND) of an item named in a folder;
// see itemFlags and setItemFlags.
int itemFlags(const At &item, uint32_t &flags);
int setItemFlags(const At &item, uint32_t flags);

struct VolumeCapacity {
    uint64_t totalBytes = 0;
    uint64_t availableBytes = 0; // what an unprivileged writer may still use (f_bavail)
};
// statvfs of the volume holding path.
int volumeCapacity(const std::string &path, VolumeCapacity &out);

} // namespace plenar::files
