#pragma once
// Running copy jobs in tests, and comparing trees item by item.
#include "TestSupport.h"
#include "engine/Walker.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace plenar {

// Reaches the job's own steps for tests that need one of them alone.
class WalkerTestAccess {
public:
    static bool makeWritableDirectory(Walker &w, const std::string &path, const StatRecord *st, Error *error)
    {
        return w.makeWritableDirectory(path, st, error);
    }
    static bool doCopyFile(Walker &w, const std::string &src, const std::string &dst, uint32_t flags, int ftsInfo,
                           const StatRecord *srcStat, const StatRecord *dstStat, Error *error)
    {
        return w.doCopyFile(src, dst, flags, ftsInfo, srcStat, dstStat, error);
    }
    static void setRecordHolder(Walker &w, const std::string &path) { w.recordHolder_ = path; }
    static void setProbe(Walker &w, std::function<void(const char *step)> probe) { w.probe_ = std::move(probe); }
    static bool syncTree(Walker &w, const std::string &src, const std::string &dst, bool skip,
                         std::vector<std::string> *skippedSrc, std::vector<std::string> *skippedDst, Error *error)
    {
        return w.syncTree(src, dst, skip, skippedSrc, skippedDst, error);
    }
};

namespace test {

struct JobOptions {
    bool timeMachine = true;
    bool generalFiles = true;
    bool partial = false;
    std::optional<QStringList> selection;
};

WalkerSide sourceSide(const std::string &root);
WalkerSide destinationSide(const std::string &root);

// Starts the job and waits for its end; the final status, or -1 when it was
// not queued.
int runJob(Walker &walker, const std::string &srcRoot, const std::string &dstRoot, const std::string &dstPath,
           const JobOptions &options = {});

// One item of a tree, as the comparisons see it.
struct Item {
    char type = '?';          // F file, D directory, L link
    unsigned mode = 0;
    unsigned uid = 0, gid = 0;
    unsigned long long size = 0;
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    unsigned long long contentHash = 0;
    std::string linkTarget;
    std::vector<std::pair<std::string, std::string>> xattrs; // user.* only, sorted
    std::string acl, defaultAcl;                             // short text forms
    unsigned long long inode = 0;
    unsigned nlink = 0;
    long long ctimeSec = 0;
    long ctimeNsec = 0;
};
using Tree = std::map<std::string, Item>;

// Every item below root by relative path ("" is the root); system items and
// what lies below them are left out.
Tree snapshot(const std::string &root);

struct CompareOptions {
    bool inodes = false;      // the same inode numbers (an untouched tree)
    bool ctimes = false;      // no metadata written
    bool dirTimes = true;     // directory modification times
    std::vector<std::string> ignore; // relative paths left out (and below them)
};
// Human-readable differences of b against a; empty when they agree.
std::vector<std::string> differences(const Tree &a, const Tree &b, const CompareOptions &options = {});

// Leaves out the identity record that a job keeps on its destination's root:
// it is no part of the copy.
void dropArchiveRecord(Tree &tree);

// Holds an exclusive lock on a file from a child process until released.
class ForeignLock {
public:
    explicit ForeignLock(const std::string &path);
    ~ForeignLock();
    void release();
    bool held() const { return pid_ > 0; }

private:
    int pid_ = -1;
    int releaseFd_ = -1;
};

// The path of the helper program that runs one job in a process of its own.
std::string walkerJobProgram();

// Runs the job helper as the unprivileged user nobody, with home as its home
// (nobody must be able to enter it); its output. exitStatus: the helper's exit
// code (the job's status), 1000 + the signal when it was killed.
std::string runAsNobody(const std::vector<std::string> &args, const std::string &home, int *exitStatus);

// Jobs run by the user nobody (root only): tmp/src is the source, tmp/dst
// (owned by nobody) the destination, tmp/home nobody's home.
class UnprivilegedJob : public ::testing::Test {
protected:
    void SetUp() override;
    // The job's status (1000 + a signal when the helper died); its output in output.
    int job(const std::vector<std::string> &flags, std::string *output = nullptr);
    TempDir tmp;
};

// Takes and releases a pause token on a thread of its own, so that a signal
// handler running on one of the job's threads can pause the job at an exact
// point: lock() returns once the token is held.
class Pauser {
public:
    explicit Pauser(std::shared_ptr<PauseToken> token);
    ~Pauser(); // releases the token when held
    void lock();
    void unlock();

private:
    void run();
    std::shared_ptr<PauseToken> token_;
    std::mutex mutex_;
    std::condition_variable wake_;
    enum class Want { None, Lock, Unlock, Quit } want_ = Want::None;
    bool held_ = false;
    std::thread thread_;
};

// A tree of depth nested folders named "d" below root, made through
// descriptors so that its paths may exceed PATH_MAX; each level holds a file
// "f" with the level's number as its text. Throws when it cannot be made.
void makeDeepTree(const std::string &root, int depth);
// The text of the file at level (counting from 1) of such a tree, or "" when missing.
std::string readDeepFile(const std::string &root, int level);

} // namespace test
} // namespace plenar
