// A folder's own metadata is set by whichever copy into it ends last: after
// all its files, however many copy threads fill it, and never once the job
// has failed or been cancelled while copies into it were still due.
#include "TestSupport.h"
#include "WalkerTestSupport.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

constexpr int kFolders = 24;
constexpr int kFilesPerFolder = 40;

// Folders two levels deep, each with many small files, with times and modes
// of their own that no folder made now could have by chance.
void buildTree(const std::string &root)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int i = 0; i < kFolders; ++i) {
        const std::string top = root + "/t" + std::to_string(i % 4);
        mkdir(top.c_str(), 0755);
        const std::string dir = top + "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(dir.c_str(), 0750 + (i % 2) * 5), 0);
        for (int f = 0; f < kFilesPerFolder; ++f)
            writeFile(dir + "/f" + std::to_string(f), std::string(3000 + f, char('a' + f % 26)));
    }
    // Children first: setting a folder's times is no change to its parent.
    for (int i = 0; i < kFolders; ++i) {
        const std::string dir = root + "/t" + std::to_string(i % 4) + "/d" + std::to_string(i);
        const timespec t[2] = {{1000000000 + i, 0}, {1000000000 + i * 7, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
    }
    for (int i = 0; i < 4; ++i) {
        const timespec t[2] = {{900000000 + i, 0}, {900000000 + i, 5}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root + "/t" + std::to_string(i)).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
    }
}

// Every destination folder that has its source's times holds all the
// source's files in it, whole; no file is left half-copied anywhere.
void expectFolderTimesOnlyOverCompleteContents(const Tree &src, const Tree &dst)
{
    for (const auto &[rel, item] : dst) {
        if (!src.count(rel))
            continue;
        const Item &s = src.at(rel);
        if (item.type == 'F') {
            EXPECT_EQ(item.size, s.size) << rel << " was left half-copied";
        }
        if (item.type != 'D' || rel.empty() || item.mtimeSec != s.mtimeSec || item.mtimeNsec != s.mtimeNsec)
            continue;
        for (const auto &[srel, sitem] : src)
            if (srel.size() > rel.size() && srel.compare(0, rel.size() + 1, rel + "/") == 0) {
                EXPECT_TRUE(dst.count(srel)) << rel << " has its times, but " << srel << " is missing";
            }
    }
}

} // namespace

// Fresh folders, and existing folders whose times already match while files
// in them are still missing: either way the times are the source's once the
// files are in.
TEST(WalkerFolderMetadata, TimesAndModesAreTheSourcesAfterParallelCopiesIntoEachFolder)
{
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing folders, files missing" : "first copy");
        TempDir tmp;
        buildTree(tmp / "src");
        ASSERT_EQ(mkdir((tmp / "dst").c_str(), 0755), 0);
        if (existing) {
            Walker first;
            ASSERT_EQ(runJob(first, tmp / "src", tmp / "dst", tmp / "dst/Archive"), WalkerStatusSuccessful);
            // Files gone from the destination alone; their folders keep the source's times.
            for (int i = 0; i < kFolders; ++i) {
                const std::string rel = "/t" + std::to_string(i % 4) + "/d" + std::to_string(i);
                const std::string dir = tmp / "dst/Archive" + rel;
                for (int f = 0; f < kFilesPerFolder; f += 3)
                    ASSERT_EQ(unlink((dir + "/f" + std::to_string(f)).c_str()), 0);
                struct stat st {};
                ASSERT_EQ(lstat((tmp / "src" + rel).c_str(), &st), 0);
                const timespec t[2] = {st.st_atim, st.st_mtim};
                ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
            }
        }
        Walker w;
        ASSERT_EQ(runJob(w, tmp / "src", tmp / "dst", tmp / "dst/Archive"), WalkerStatusSuccessful)
            << w.getError().fullDescription().toStdString();
        Tree dst = snapshot(tmp / "dst/Archive");
        dropArchiveRecord(dst);
        Tree src = snapshot(tmp / "src");
        src.erase(""); // the job's root keeps the identity record
        dst.erase("");
        const auto diffs = differences(src, dst);
        EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    }
}

// A copy that fails on a copy thread (the destination is full) fails the
// job; a cancel in the middle ends it cancelled. Either way no folder was
// given its source's times over contents still missing, nothing changes
// once the job has ended, and the next run completes the copy.
TEST(WalkerFolderMetadata, FailureOrCancelInTheMiddleLeavesNoFolderFinishedOverMissingFiles)
{
    PLENAR_REQUIRE_ROOT();
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "destination full");
        TempDir tmp;
        buildTree(tmp / "src");
        // A full disc after about a quarter of the files (each takes a page).
        auto disc = Mount::tmpfs(cancel ? 64 : 1, tmp / "dst");
        ASSERT_TRUE(disc);
        Walker w;
        std::atomic<int> copies{0};
        if (cancel) {
            WalkerTestAccess::setProbe(w, [&](const char *step) {
                if (std::strcmp(step, "copy") == 0 && ++copies == kFolders * kFilesPerFolder / 3)
                    w.cancel();
            });
        }
        const int status = runJob(w, tmp / "src", tmp / "dst", tmp / "dst/Archive");
        EXPECT_EQ(status, cancel ? WalkerStatusCancelled : WalkerStatusFailed);
        const Tree src = snapshot(tmp / "src");
        Tree dst = snapshot(tmp / "dst/Archive");
        EXPECT_LT(dst.size(), src.size()) << "the job stopped in the middle";
        expectFolderTimesOnlyOverCompleteContents(src, dst);
        // The job has ended: nothing is still being written.
        QThread::msleep(200);
        const auto later = differences(dst, snapshot(tmp / "dst/Archive"));
        EXPECT_TRUE(later.empty()) << ::testing::PrintToString(later);

        if (!cancel) {
            ASSERT_EQ(std::system(("mount -o remount,size=64m '" + tmp / "dst" + "'").c_str()), 0);
        }
        Walker again;
        ASSERT_EQ(runJob(again, tmp / "src", tmp / "dst", tmp / "dst/Archive"), WalkerStatusSuccessful)
            << again.getError().fullDescription().toStdString();
        Tree done = snapshot(tmp / "dst/Archive");
        dropArchiveRecord(done);
        Tree expected = src;
        expected.erase("");
        done.erase("");
        const auto diffs = differences(expected, done);
        EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
        disc.reset();
    }
}

// Folders the walk has passed keep their descriptors while copies into them
// are due: a tree of thousands of one-file folders is copied, and checked
// again, within a descriptor limit well below a desktop session's.
TEST(WalkerFolderMetadata, ThousandsOfSmallFoldersFitAFewDescriptors)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
    for (int i = 0; i < 3000; ++i) {
        const std::string top = tmp / "src/a" + std::to_string(i % 30);
        mkdir(top.c_str(), 0755);
        const std::string dir = top + "/b" + std::to_string(i);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        writeFile(dir + "/f", std::string(100, 'x'));
    }
    ASSERT_EQ(mkdir((tmp / "dst").c_str(), 0755), 0);
    const std::string program = walkerJobProgram();
    for (const char *run : {"first copy", "second run"}) {
        SCOPED_TRACE(run);
        const pid_t pid = fork();
        if (pid == 0) {
            const rlimit few{150, 150};
            setrlimit(RLIMIT_NOFILE, &few);
            execl(program.c_str(), program.c_str(), "--gen", (tmp / "src").c_str(), (tmp / "dst").c_str(),
                  (tmp / "dst/Archive").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == WalkerStatusSuccessful) << status;
    }
    Tree dst = snapshot(tmp / "dst/Archive");
    dropArchiveRecord(dst);
    Tree src = snapshot(tmp / "src");
    src.erase("");
    dst.erase("");
    const auto diffs = differences(src, dst);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
}

// Files of hard-link groups go back from the copy threads to the walk, which
// copies them together; folders waiting for those do not hold the walk up.
TEST(WalkerFolderMetadata, FoldersWaitingForLinkedFilesDoNotStopTheWalk)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "src/all").c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i) {
        const std::string dir = tmp / "src/d" + std::to_string(i);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        writeFile(dir + "/linked", "group " + std::to_string(i));
        ASSERT_EQ(link((dir + "/linked").c_str(), (tmp / "src/all/" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_EQ(mkdir((tmp / "dst").c_str(), 0755), 0);
    Walker w;
    ASSERT_EQ(runJob(w, tmp / "src", tmp / "dst", tmp / "dst/Archive"), WalkerStatusSuccessful)
        << w.getError().fullDescription().toStdString();
    Tree dst = snapshot(tmp / "dst/Archive");
    for (int i = 0; i < 300; ++i) {
        const Item &a = dst["/d" + std::to_string(i) + "/linked"];
        const Item &b = dst["/all/" + std::to_string(i)];
        EXPECT_EQ(a.nlink, 2u);
        EXPECT_EQ(a.inode, b.inode) << i << ": the group was split";
    }
}
