#pragma once
// The stat record of one item, read with statx and never following a symbolic link.
//
// Paths are native byte strings: they go to the kernel exactly as given, so a
// name that is not valid UTF-8 works like any other. Functions answer 0 or an
// errno value (never -1); they do not depend on errno afterwards.
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace plenar::files {

// The item flags that forbid changes, in the copy engine's terms. On Linux they
// are the inode flags immutable and append-only (FS_IMMUTABLE_FL, FS_APPEND_FL).
constexpr uint32_t UF_IMMUTABLE = 2;
constexpr uint32_t UF_APPEND = 4;
constexpr uint32_t UF_LOCKED_MASK = UF_IMMUTABLE | UF_APPEND;

struct StatRecord {
    uint64_t device = 0;     // st_dev as one number (makedev of statx's major/minor)
    uint64_t inode = 0;
    uint64_t mountId = 0;    // the mount the item is on (statx STATX_MNT_ID); tells bind mounts apart
    uint32_t mode = 0;       // type and permission bits, as st_mode
    uint32_t nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t rdev = 0;       // device number of a device node
    uint64_t size = 0;
    uint64_t blocks = 0;     // 512-byte blocks allocated (a sparse file has fewer than size/512)
    timespec atime{};
    timespec mtime{};
    timespec ctime{};
    uint32_t flags = 0;      // UF_IMMUTABLE | UF_APPEND as the item has them
    bool flagsKnown = false; // the file system reports those flags (statx attributes mask)
    bool mountRoot = false;  // the item is the root of a mount

    bool isDirectory() const { return S_ISDIR(mode); }
    bool isRegular() const { return S_ISREG(mode); }
    bool isSymlink() const { return S_ISLNK(mode); }
    uint32_t fileType() const { return mode & S_IFMT; }
    uint32_t permissions() const { return mode & 07777; }
};

// statx of the item itself (AT_SYMLINK_NOFOLLOW). The item flags come from the
// statx attributes, which cost nothing extra; where the file system does not
// report them, flagsKnown is false and flags 0 (itemFlags asks the inode itself).
int statItem(const std::string &path, StatRecord &out);
// The same, relative to an open directory (dirfd may be AT_FDCWD).
int statItemAt(int dirfd, const char *name, StatRecord &out);
// The same for an open descriptor (O_PATH descriptors too).
int statItemFd(int fd, StatRecord &out);

// The item's UF_IMMUTABLE | UF_APPEND read from the inode (FS_IOC_GETFLAGS).
// A symbolic link or special file has none: 0 flags, answer 0.
int itemFlags(const std::string &path, uint32_t &flags);
// Sets exactly the UF_IMMUTABLE and UF_APPEND bits of flags on the item, keeping
// its other inode flags. Nothing is written when they already match. A symbolic
// link or special file cannot carry them: asking to set one there gives EOPNOTSUPP,
// asking to clear them is a no-op. Setting either needs CAP_LINUX_IMMUTABLE (EPERM).
int setItemFlags(const std::string &path, uint32_t flags);
// The same on an open file or directory descriptor.
int setItemFlagsFd(int fd, uint32_t flags);

} // namespace plenar::files
