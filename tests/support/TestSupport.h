#pragma once
// Shared fixtures for tests that work on real files and real mounts.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>

// Readable QStrings in test failures.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace plenar::test {

bool isRoot();

// Runs a program (never a shell); returns its exit code, -1 when it could not start.
int run(const QString &program, const QStringList &args, QString *output = nullptr);

// Runs one test of this program in a child process, with an environment
// variable set that tells it it is the child; returns its exit code (-1 when
// it did not finish within a minute) and its output.
int runTestInChild(const QString &test, const char *variable, const QString &value, QString *output);

// A program on PATH, or an empty string.
QString findProgram(const QString &name);

// Unmounts (lazily, deepest first) every mount at or below dir, so that a
// test that failed half-way leaves none behind. Root only; a no-op otherwise.
void unmountAllUnder(const std::string &dir);

// A temporary directory removed (with everything below it) on destruction;
// whatever is still mounted inside it is unmounted first.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    QString qpath() const { return QString::fromStdString(path_); }

private:
    std::string path_;
};

// Sets (or with a null value removes) an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    QByteArray name_;
    QByteArray old_;
    bool hadOld_;
};

// Root, with this process in a mount namespace of its own, so its mounts and
// those of test programs beside it do not meet (what they had mounted in the
// temporary folder and under /run/netns is not in its copy of the table):
// empty, else why not.
std::string rootInOwnMountNamespace();

// Whether the running kernel mounts this file-system type (/proc/filesystems).
bool kernelHasFileSystem(const QString &type);

void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);

// A real mount, undone on destruction (root only). Make one with the factories;
// they return null (and ADD_FAILURE) when the mount cannot be made.
class Mount {
public:
    // A fresh image file of sizeMiB formatted as fsType ("ext4", "vfat") and
    // loop-mounted at mountPoint (created when missing). extraOptions go to -o.
    static std::unique_ptr<Mount> loopImage(const std::string &fsType, int sizeMiB,
                                            const std::string &imagePath,
                                            const std::string &mountPoint,
                                            const std::string &extraOptions = {});
    static std::unique_ptr<Mount> tmpfs(int sizeMiB, const std::string &mountPoint);
    // A ramfs: a file system without extended attributes or ACLs.
    static std::unique_ptr<Mount> ramfs(const std::string &mountPoint);
    // A read-only bind mount of source at mountPoint.
    static std::unique_ptr<Mount> bindReadOnly(const std::string &source, const std::string &mountPoint);
    // Takes charge of a mount that something else made at mountPoint (the
    // code under test, a child process): it goes with the guard, unless it
    // has gone already and another mount took its place.
    static std::unique_ptr<Mount> adopt(const std::string &mountPoint);
    ~Mount();
    const std::string &mountPoint() const { return mountPoint_; }
    const std::string &device() const { return device_; } // loop device, when there is one

private:
    Mount() = default;
    std::string mountPoint_;
    std::string device_;
    int mountId_ = -1; // of the mount guarded, when known
};

// The image a loop device ("/dev/loop7") holds, or an empty string.
std::string loopBackingFile(const std::string &device);

// A loop device attached to an image, detached on destruction (root only).
// Without autoclear: it stays attached when a mount on it goes.
class LoopDevice {
public:
    // On the first free device.
    static std::unique_ptr<LoopDevice> attach(const std::string &imagePath);
    ~LoopDevice();
    const std::string &device() const { return device_; }

private:
    LoopDevice() = default;
    std::string device_;
    std::string image_;
};

} // namespace plenar::test

#define PLENAR_REQUIRE_ROOT()                                                   \
    do {                                                                        \
        if (!::plenar::test::isRoot())                                          \
            GTEST_SKIP() << "needs root (real mounts); CI runs as root";        \
    } while (0)
