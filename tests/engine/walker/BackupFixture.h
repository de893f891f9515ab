#pragma once
// Builds a folder shaped like the backup volume of a network backup server:
// volume system items at the top, Time Machine sparse bundles (band files,
// one of them sparse), and general files with hard-link groups, symbolic
// links, extended attributes, a POSIX ACL, odd times and a non-UTF-8 name.
// Used by the end-to-end tests (small sizes) and by the benchmark (large).
#include <cstdint>
#include <string>
#include <vector>

namespace plenar::test {

struct BackupShape {
    int topBundles = 2;              // Time Machine bundles at the top of the volume
    bool folderBundle = true;        // one more bundle inside a general-files folder
    int bandsPerBundle = 3;
    std::uint64_t bandSize = 16 * 1024;
    bool generalFiles = true;        // the general files (folders, links, odd items)
    int smallFiles = 12;             // plain small files spread over folders
    int filesPerFolder = 100;        // small files beyond the first 40 go this many to a folder
    int linkGroupEvery = 4;          // every n-th small file gets two more hard links (0: none)
    std::uint64_t smallFileMax = 4096;
    // Where the volume will be seen by the copy (a mount point); absolute links
    // that point inside the volume use it. Empty: the root itself.
    std::string seenAt;
    std::uint32_t seed = 1;
};

struct BackupLayout {
    std::vector<std::string> bundles;        // bundle names relative to the root, "/..."
    std::vector<std::string> bands;          // band paths relative to the root
    std::vector<std::string> smallFiles;     // the plain small files, relative to the root
    std::string nonUtf8Name;                 // relative path of the file with a non-UTF-8 name
    std::uint64_t dataBytes = 0;             // bytes of file data written
};

// Throws std::runtime_error when something cannot be made.
BackupLayout buildBackupVolume(const std::string &root, const BackupShape &shape);

// Rewrites the given share of the bands (at least one) with fresh data and a
// new modification time; returns their relative paths.
std::vector<std::string> changeBands(const std::string &root, const BackupLayout &layout,
                                     double fraction, std::uint32_t seed);

// The same for the small files.
std::vector<std::string> changeSmallFiles(const std::string &root, const BackupLayout &layout,
                                          double fraction, std::uint32_t seed);

// Writes a bundle's files (without bands) at path: Info.plist, Info.bckup,
// an empty token and, for a Time Machine bundle, its machine-id plist.
void writeBundleSkeleton(const std::string &path, bool timeMachine, std::uint64_t bandSize);

// Fills a file with size pseudo-random bytes from seed.
void writeRandomFile(const std::string &path, std::uint64_t size, std::uint64_t seed);

} // namespace plenar::test
