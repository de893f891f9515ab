/*
 * Builds an artificial backup volume on disk: sparse bundles with random bands, system items,
 * nested folders of small files, links, attributes, access lists and odd times. The builder
 * returns the paths it made, and the change functions take that layout and rewrite a share of the
 * bands or small files in place. Sizes and contents come from seeded generators, so the same shape
 * gives the same data again. Failing helpers throw with the path and the errno text. Steps that
 * fix a folder's mode or time come after the steps that fill it.
 */
#include "BackupFixture.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <ctime>
#include <sys/xattr.h>
#include <unistd.h>

namespace plenar::test {

namespace {

// Throws, so callers need no return path of their own. errno is read here and therefore describes
// the last call that set it.
[[noreturn]] void fail(const std::string &what, const std::string &path)
{
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// An existing folder is accepted, and the chmod then gives it the requested mode as well, free of
// the umask.
void makeDir(const std::string &path, mode_t mode = 0755)
{
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        fail("mkdir", path);
    chmod(path.c_str(), mode);
}

// The mode given to open counts only for a new file and is cut by the umask, so chmod settles it.
// Empty text leaves an empty file without a write.
void writeText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        fail("open", path);
    if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("write", path);
    close(fd);
    chmod(path.c_str(), mode);
}

// Sets access and modification time alike, on a link itself and not its target. Nanoseconds count
// forward even before 1970: -1000 with 250000000 is 999.75 seconds before the epoch.
void setTimes(const std::string &path, std::int64_t sec, long nsec)
{
    const timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        fail("utimensat", path);
}

void link(const std::string &from, const std::string &to)
{
    // The leading colons are needed: the plain name would find this wrapper, whose string
    // parameters accept the same arguments, and it would call itself without end. The same holds
    // for symlink below.
    if (::link(from.c_str(), to.c_str()) != 0)
        fail("link", to);
}

void symlink(const std::string &target, const std::string &at)
{
    if (::symlink(target.c_str(), at.c_str()) != 0)
        fail("symlink", at);
}

// The length is passed explicitly, so an empty value makes an attribute that exists with no
// content. Flags of 0 create the attribute or replace it.
void setXattr(const std::string &path, const char *name, const std::string &value)
{
    if (lsetxattr(path.c_str(), name, value.data(), value.size(), 0) != 0)
        fail("setxattr", path);
}

void setAcl(const std::string &path, const char *text, acl_type_t type)
{
    acl_t acl = acl_from_text(text);
    if (!acl)
        fail("acl_from_text", path);
    const int r = acl_set_file(path.c_str(), type, acl);
    // Freed before the result is checked, so the throw below does not leak it.
    acl_free(acl);
    if (r != 0)
        fail("acl_set_file", path);
}

// Xorshift generator with a fixed sequence for each seed. A state of zero would stay zero for
// good, since each step only mixes shifted copies of the state; the added constant gives seed 0 a
// non-zero start. The multiplier is odd, so different seeds start from different states.
struct Rng {
    std::uint64_t s;
    explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    std::uint64_t next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Lower case without padding: band 10 is named "a" and band 16 is named "10".
std::string hex(unsigned v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

const char *const kMachineNames[] = {"Mac_0017f2c3a4b5", "Book_00aa11bb22cc", "Studio_5e6f7a8b9c0d",
                                     "Mini_1a2b3c4d5e6f"};

} // namespace

// Fills the file with data that depends only on size and seed. An existing file is truncated and
// keeps its inode, so every hard link to it shows the new data too.
void writeRandomFile(const std::string &path, std::uint64_t size, std::uint64_t seed)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        fail("open", path);
    Rng rng(seed + 1);
    // The buffer holds about 1 MiB at most. The extra word rounds up and keeps it from being
    // empty: a size of 5 gives one word of 8 bytes, of which 5 are written.
    std::vector<std::uint64_t> buf(std::min<std::uint64_t>(size, 1 << 20) / 8 + 1);
    std::uint64_t left = size;
    while (left > 0) {
        for (auto &w : buf)
            w = rng.next();
        const std::size_t n = std::min<std::uint64_t>(left, buf.size() * 8);
        if (write(fd, buf.data(), n) != static_cast<ssize_t>(n))
            fail("write", path);
        left -= n;
    }
    close(fd);
}

// Writes all of a bundle but its bands. The plist declares 1024 bands' worth of space however many
// are made later: a band size of 8 MiB declares 8 GiB.
void writeBundleSkeleton(const std::string &path, bool timeMachine, std::uint64_t bandSize)
{
    makeDir(path);
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
        "\t<key>band-size</key>\n\t<integer>" + std::to_string(bandSize) + "</integer>\n"
        "\t<key>diskimage-bundle-type</key>\n\t<string>com.apple.diskimage.sparsebundle</string>\n"
        "\t<key>size</key>\n\t<integer>" + std::to_string(bandSize * 1024) + "</integer>\n"
        "</dict>\n</plist>\n";
    writeText(path + "/Info.plist", plist);
    writeText(path + "/Info.bckup", plist);
    writeText(path + "/token", "");
    if (timeMachine)
        writeText(path + "/com.apple.TimeMachine.MachineID.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "\t<key>VerificationState</key>\n\t<integer>1</integer>\n</dict>\n</plist>\n");
    makeDir(path + "/bands");
}

// The paths in the layout start with a slash and are relative to root, so root + path is the file
// on disk. Without generalFiles, only the system items and the top-level bundles are made.
BackupLayout buildBackupVolume(const std::string &root, const BackupShape &shape)
{
    BackupLayout layout;
    // Files are written below root, but absolute link targets use the path at which the tree will
    // be visible. The two are the same when seenAt is empty.
    const std::string seen = shape.seenAt.empty() ? root : shape.seenAt;
    makeDir(root);

    // Volume system items, which the copy neither copies nor deletes.
    writeText(root + "/.DS_Store", "Bud1 desktop services");
    makeDir(root + "/.Spotlight-V100");
    writeText(root + "/.Spotlight-V100/store.db", "index");
    makeDir(root + "/.fseventsd");
    writeText(root + "/.fseventsd/fseventsd-uuid", "0000");
    makeDir(root + "/.Trashes");
    makeDir(root + "/.HFS+ Private Directory Data\r");
    writeText(root + "/.HFS+ Private Directory Data\r/dir_1234", "x");

    // One generator serves the whole build, so an added or moved draw changes the sizes and
    // contents of what is made after it.
    Rng rng(shape.seed);
    auto addBundle = [&](const std::string &name, bool timeMachine) {
        const std::string path = root + name;
        writeBundleSkeleton(path, timeMachine, shape.bandSize);
        for (int b = 0; b < shape.bandsPerBundle; ++b) {
            const std::string band = name + "/bands/" + hex(b);
            if (b == 1) {
                // A sparse band: data at both ends, a hole between.
                writeRandomFile(root + band, 4096, rng.next());
                // Growing the file by truncate leaves a hole after the first 4096 bytes, and the
                // tail is then written to end exactly at bandSize. The two pieces stay apart only
                // if bandSize is at least 4096 + 22.
                if (truncate((root + band).c_str(), static_cast<off_t>(shape.bandSize)) != 0)
                    fail("truncate", root + band);
                const int fd = open((root + band).c_str(), O_WRONLY);
                const char tail[] = "tail of a sparse band";
                if (fd < 0 || pwrite(fd, tail, sizeof tail, static_cast<off_t>(shape.bandSize - sizeof tail)) < 0)
                    fail("pwrite", root + band);
                close(fd);
                // Counts the bytes written and not the hole: 4096 plus 22 for the tail, whose
                // terminating null is included, gives 4118.
                layout.dataBytes += 4096 + sizeof tail;
            } else {
                writeRandomFile(root + band, shape.bandSize, rng.next());
                layout.dataBytes += shape.bandSize;
            }
            // Comes after the writes, which would set the time to now. Neighbouring bands differ
            // by one second, each with half a second on top.
            setTimes(root + band, 1700000000 + b, 500000000);
            layout.bands.push_back(band);
        }
        layout.bundles.push_back(name);
    };
    // There are four names, so from the fifth bundle on the index is appended to keep them
    // distinct: i = 5 gives "Book_00aa11bb22cc5".
    for (int i = 0; i < shape.topBundles; ++i)
        addBundle("/" + std::string(kMachineNames[i % 4]) + (i >= 4 ? std::to_string(i) : "") + ".sparsebundle",
                  true);

    if (shape.generalFiles) {
        writeText(root + "/Readme.txt", "General files beside the backups.\n");
        writeText(root + "/.VolumeIcon.icns", "icns");
        makeDir(root + "/Images");
        if (shape.folderBundle)
            addBundle("/Images/Disk.sparsebundle", false);
        writeText(root + "/Images/photo.jpg", std::string(3000, 'j'));

        makeDir(root + "/Documents");
        makeDir(root + "/Documents/Projects");
        makeDir(root + "/Documents/Projects/p1");
        makeDir(root + "/Documents/Projects/p2");
        makeDir(root + "/Documents/Empty");
        makeDir(root + "/Shared");

        // Small files, every n-th with two more hard links elsewhere.
        const char *folders[] = {"/Documents", "/Documents/Projects/p1", "/Documents/Projects/p2", "/Shared"};
        // Beyond the first few, files go filesPerFolder to a folder, as in a
        // real archive, and the folders nest as deep as it takes for none of
        // them to hold many more entries than that.
        const int perFolder = std::max(shape.filesPerFolder, 2);
        int depth = 1;
        // Raises depth until perFolder to that power covers the folders needed. With 10000 files
        // at 10 each, 1000 folders are needed; reach goes 10, 100, 1000 and depth ends at 3. The
        // lower limit of 2 on perFolder matters here, because with 1 reach would never grow.
        for (long reach = perFolder; reach < (shape.smallFiles + perFolder - 1) / perFolder; reach *= perFolder)
            ++depth;
        // Matches no real index, so the first archive file makes its folders.
        int madeIndex = -1;
        for (int i = 0; i < shape.smallFiles; ++i) {
            std::string folder = folders[i % 4];
            if (i >= 40) {
                const int index = i / perFolder;
                // Files with the same index follow one another, so the folders are made once when
                // the index changes, while the path is put together for every file.
                const bool make = index != madeIndex;
                madeIndex = index;
                folder = "/Documents/Archive";
                if (make)
                    makeDir(root + folder);
                long span = 1;
                for (int d = 1; d < depth; ++d)
                    span *= perFolder;
                // Each step names a group by whole division. With depth 3 and 10 files to a
                // folder, file 1234 has index 123 and span runs 100, 10, which gives
                // /Documents/Archive/g1/g12/d123/file1234.txt.
                for (int d = 1; d < depth; ++d, span /= perFolder) {
                    folder += "/g" + std::to_string(index / span);
                    if (make)
                        makeDir(root + folder);
                }
                folder += "/d" + std::to_string(index);
                if (make)
                    makeDir(root + folder);
            }
            const std::string rel = folder + "/file" + std::to_string(i) + ".txt";
            layout.smallFiles.push_back(rel);
            // The added 1 makes smallFileMax itself a possible size. A maximum of 0 gives empty
            // files.
            const std::uint64_t size = shape.smallFileMax ? rng.next() % (shape.smallFileMax + 1) : 0;
            writeRandomFile(root + rel, size, rng.next());
            layout.dataBytes += size;
            // The nanoseconds are a whole number of microseconds, always below one second.
            setTimes(root + rel, 1600000000 + i, static_cast<long>((rng.next() % 1000000) * 1000));
            // File 0 always qualifies. Both links share the inode, so they have the time just set
            // and are not added to dataBytes. The second goes to the next of the four folders: i =
            // 5 puts it in folders[2].
            if (shape.linkGroupEvery > 0 && i % shape.linkGroupEvery == 0) {
                link(root + rel, root + "/Shared/link" + std::to_string(i) + "-a.txt");
                link(root + rel, root + std::string(folders[(i + 1) % 4]) + "/link" + std::to_string(i) + "-b.txt");
            }
        }

        // Symbolic links: relative inside, absolute inside (seen at the mount
        // point), absolute outside, relative escaping, dangling, and one whose
        // target only shares the root's name as a string prefix.
        writeText(root + "/Documents/Projects/p1/target.txt", "link target\n");
        symlink("p1/target.txt", root + "/Documents/Projects/latest");
        symlink(seen + "/Documents/Projects/p1/target.txt", root + "/Documents/absolute-inside");
        symlink("/usr/lib", root + "/Documents/system-lib");
        // Resolved from /Documents/Projects, two steps up reach the root and the third leaves it.
        symlink("../../../outside", root + "/Documents/Projects/escape");
        symlink("missing-target", root + "/Documents/dangling");
        // With seen as /mnt/vol this is /mnt/vol-sibling/file, which only a comparison up to a
        // slash tells from a path inside.
        symlink(seen + "-sibling/file", root + "/Documents/prefix-sibling");

        // Metadata: extended attributes, a POSIX ACL, a default ACL, modes.
        writeText(root + "/Documents/tagged.txt", "with attributes\n");
        setXattr(root + "/Documents/tagged.txt", "user.com.example.tag", "blue");
        setXattr(root + "/Documents/tagged.txt", "user.empty", "");
        setXattr(root + "/Documents/Projects", "user.folder.note", "projects");
        writeText(root + "/Documents/acl.txt", "with an access-control list\n");
        setAcl(root + "/Documents/acl.txt", "u::rw-,u:65534:r--,g::r--,m::r--,o::---", ACL_TYPE_ACCESS);
        // A default list passes to items created later in the folder. The links already in /Shared
        // do not take it on.
        setAcl(root + "/Shared", "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::r-x", ACL_TYPE_DEFAULT);
        writeText(root + "/Documents/private.txt", "owner only\n", 0600);
        writeText(root + "/Documents/.hidden", "a hidden file\n");
        makeDir(root + "/Documents/ReadOnly");
        writeText(root + "/Documents/ReadOnly/kept.txt", "inside a read-only folder\n", 0444);
        // Write permission goes only after the file is inside, since a user other than root could
        // not create it in a 0555 folder.
        chmod((root + "/Documents/ReadOnly").c_str(), 0555);

        // Odd times: before 1970 without and with nanoseconds, and nanoseconds.
        writeText(root + "/Documents/old.txt", "from 1960\n");
        // 3653 days of 86400 seconds before 1970, which is the start of 1960.
        setTimes(root + "/Documents/old.txt", -315619200, 0);
        writeText(root + "/Documents/old-ns.txt", "from 1969, with nanoseconds\n");
        setTimes(root + "/Documents/old-ns.txt", -1000, 250000000);
        writeText(root + "/Documents/nanos.txt", "nanoseconds\n");
        setTimes(root + "/Documents/nanos.txt", 1234567890, 123456789);

        // A name that is not valid UTF-8 (Latin-1 "café").
        layout.nonUtf8Name = "/Documents/caf\xe9.txt";
        writeText(root + layout.nonUtf8Name, "latin-1 name\n");

        // Folder times come last, because any entry created inside would set them to now.
        setTimes(root + "/Documents/Projects", 1500000000, 1);
        setTimes(root + "/Documents", 1500000000, 2);
    }
    return layout;
}

namespace {

// Rewrites an evenly spread share of the files (at least one) with fresh
// data of the same size and a new modification time.
std::vector<std::string> changeFiles(const std::string &root, const std::vector<std::string> &files,
                                     double fraction, std::uint32_t seed)
{
    std::vector<std::string> changed;
    if (files.empty())
        return changed;
    // The cast rounds down: 7 files at 0.5 give a count of 3 and a step of 2, so indexes 0, 2 and
    // 4 change. A fraction above 1 ends with every file changed once.
    std::size_t count = static_cast<std::size_t>(static_cast<double>(files.size()) * fraction);
    count = std::max<std::size_t>(count, 1);
    const std::size_t step = std::max<std::size_t>(files.size() / count, 1);
    struct stat st {};
    timespec now {};
    // Read once, so all files changed by this call share one modification time.
    clock_gettime(CLOCK_REALTIME, &now);
    for (std::size_t i = 0; i < files.size() && changed.size() < count; i += step) {
        const std::string path = root + files[i];
        // The size has to be read before the rewrite, which truncates the file.
        if (lstat(path.c_str(), &st) != 0)
            fail("lstat", path);
        // The index is part of the seed, so files changed together get different data. A sparse
        // band is written over its full length and loses its hole.
        writeRandomFile(path, static_cast<std::uint64_t>(st.st_size), seed * 7919u + i);
        setTimes(path, now.tv_sec, now.tv_nsec);
        changed.push_back(files[i]);
    }
    return changed;
}

} // namespace

// The bands of all bundles form one list, so the share is spread over the whole list and not taken
// from each bundle.
std::vector<std::string> changeBands(const std::string &root, const BackupLayout &layout, double fraction,
                                     std::uint32_t seed)
{
    return changeFiles(root, layout.bands, fraction, seed);
}

// The list holds the names the files were created under and not their extra hard links, so no file
// is picked twice.
std::vector<std::string> changeSmallFiles(const std::string &root, const BackupLayout &layout, double fraction,
                                          std::uint32_t seed)
{
    return changeFiles(root, layout.smallFiles, fraction, seed);
}

} // namespace plenar::test
