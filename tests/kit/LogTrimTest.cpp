#include "kit/LogTrim.h"

#include "TestSupport.h"

#include <QFile>

#include <csignal>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plenar;

namespace {

// 2012-03-04 00:00:00 UTC; the trims below keep 60 days back from here.
constexpr std::time_t Now = 1330819200;
constexpr quint64 Days = 60;

// "2012-01-04 00:00:00 +0000" (the cut-off itself) shifted by seconds and shown in a zone.
std::string stamp(long secondsFromCutoff, int zoneMinutes = 0)
{
    // The zone is added before formatting, so the text shows local time while the moment stays the
    // same. With -1800 seconds and +120 minutes, 23:30 UTC on 3 January is written as "2012-01-04
    // 01:30:00 +0200".
    std::time_t t = Now - static_cast<std::time_t>(Days * 86400) + secondsFromCutoff + zoneMinutes * 60;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // The sign is printed on its own, so the hours and minutes must come from the absolute value:
    // -120 gives "-0200".
    const int z = zoneMinutes < 0 ? -zoneMinutes : zoneMinutes;
    char zone[16];
    snprintf(zone, sizeof zone, " %c%02d%02d", zoneMinutes < 0 ? '-' : '+', z / 60, z % 60);
    return std::string(buf) + zone;
}

std::string entry(long secondsFromCutoff, const std::string &text, int zoneMinutes = 0)
{
    return stamp(secondsFromCutoff, zoneMinutes) + ": " + text + "\n";
}

} // namespace

TEST(LogTrim, CutsTheLogDownToItsLastDays)
{
    const std::string oldA = entry(-86400 * 3, "old a");
    const std::string oldB = entry(-1, "old b");
    const std::string atCutoff = entry(0, "at cut-off");
    const std::string recent = entry(3600, "recent");
    // Each case holds the log before and after the trim. The log is cut at one point, the first
    // dated line that is recent enough, and what follows that line stays whatever its date. In the
    // case without a final newline, entry(10, "new") is 31 characters long, so its first 30 are
    // the whole line except the newline.
    struct Case {
        const char *name;
        std::string log;
        std::string expected;
    } cases[] = {
        {"all lines old", oldA + oldB, ""},
        {"all lines recent", atCutoff + recent, atCutoff + recent},
        {"old lines dropped", oldA + oldB + recent, recent},
        {"the cut-off itself is kept", oldB + atCutoff, atCutoff},
        {"undated lines before the first kept line are dropped", "garbage\n" + oldA + "continued\n" + recent,
         recent},
        {"after it, undated and old lines stay", oldA + recent + "continued\n" + oldB + "tail\n",
         recent + "continued\n" + oldB + "tail\n"},
        {"only undated lines", "a\nb\n", ""},
        // 01:30 at +0200 is 23:30 the day before in UTC: old; at -0200 it is recent.
        {"positive zone offset is converted to UTC", entry(-1800, "east", +120) + recent, recent},
        {"negative zone offset is converted to UTC", entry(1800, "west", -120), entry(1800, "west", -120)},
        {"a colon elsewhere does not date a line", "2012-01-05 00:00:00 +0000 x: no\n" + recent, recent},
        {"a last line without newline", oldA + entry(10, "new").substr(0, 30), entry(10, "new").substr(0, 30)},
        {"long lines", oldA + recent + std::string(10000, 'x') + "\n", recent + std::string(10000, 'x') + "\n"},
        {"an empty log", "", ""},
    };
    for (const Case &c : cases) {
        // A new folder for each case, so that no log or copy is carried over from the one before.
        test::TempDir dir;
        const std::string path = dir / "Plenar.log";
        test::writeFile(path, c.log);
        EXPECT_TRUE(trimLogFile(QString::fromStdString(path), Days, Now)) << c.name;
        EXPECT_EQ(test::readFile(path), c.expected) << c.name;
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path + "_"))) << c.name;
    }
}

TEST(LogTrim, DaysReachingBeforeTheEpochKeepEverything)
{
    test::TempDir dir;
    const std::string path = dir / "Plenar.log";
    const std::string log = "1970-01-02 00:00:00 +0000: early\n" + entry(-86400, "old");
    // The first value puts the cut-off one day before 1970. The other two overflow 64 bits when
    // multiplied by 86400: 1 << 60 wraps to 0, which would put the cut-off at Now, and ~0 wraps to
    // minus one day, which would put it a day after Now. Either would wrongly drop both lines.
    for (const quint64 days : {quint64(Now / 86400 + 1), quint64(1) << 60, ~quint64(0)}) {
        test::writeFile(path, log);
        EXPECT_TRUE(trimLogFile(QString::fromStdString(path), days, Now)) << days;
        EXPECT_EQ(test::readFile(path), log) << days;
    }
}

TEST(LogTrim, NoLogAndLeftoverCopies)
{
    test::TempDir dir;
    const std::string path = dir / "Plenar.log";
    const QString qpath = QString::fromStdString(path);
    // No log yet: nothing to do, nothing made.
    EXPECT_TRUE(trimLogFile(qpath, Days, Now));
    EXPECT_FALSE(QFile::exists(qpath));

    // A copy left over from an earlier run is removed before the link is made.
    test::writeFile(path, entry(10, "current"));
    // This entry is recent enough to survive a trim, so its absence below shows that the log wins
    // when both files exist.
    test::writeFile(path + "_", entry(10, "leftover"));
    EXPECT_TRUE(trimLogFile(qpath, Days, Now));
    EXPECT_EQ(test::readFile(path), entry(10, "current"));
    EXPECT_FALSE(QFile::exists(qpath + "_"));

    // A copy without a log is an interrupted trim: it is the log, trimmed now.
    QFile::remove(qpath);
    // The old entry in the copy shows that it is trimmed as well, not just renamed back.
    test::writeFile(path + "_", entry(-10, "old") + entry(10, "history"));
    EXPECT_TRUE(trimLogFile(qpath, Days, Now));
    EXPECT_EQ(test::readFile(path), entry(10, "history"));
    EXPECT_FALSE(QFile::exists(qpath + "_"));
}

TEST(LogTrim, AnInterruptedTrimCostsNoLines)
{
    const std::string history = entry(-86400, "old") + "continued\n" + entry(10, "kept a") + entry(20, "kept b");
    const std::string trimmed = entry(10, "kept a") + entry(20, "kept b");
    const std::string other = entry(30, "written since");
    enum Log { None, SameFile, Holds };
    // What the log holds beside the copy of the whole history when a trim was left off.
    struct Case {
        const char *name;
        Log log;
        std::string logText, expected;
    } cases[] = {
        {"set aside, not yet removed", SameFile, "", trimmed},
        {"removed, new log not yet made", None, "", trimmed},
        {"new log made, nothing written", Holds, "", trimmed},
        {"new log cut short in a line", Holds, trimmed.substr(0, 40), trimmed},
        {"new log cut short after a line", Holds, entry(10, "kept a"), trimmed},
        {"new log whole, copy not yet removed", Holds, trimmed, trimmed},
        {"a stray copy beside a log of its own", Holds, other, other},
    };
    for (const Case &c : cases) {
        test::TempDir dir;
        const std::string path = dir / "Plenar.log";
        test::writeFile(path + "_", history);
        if (c.log == SameFile)
            ASSERT_EQ(::link((path + "_").c_str(), path.c_str()), 0);
        else if (c.log == Holds)
            test::writeFile(path, c.logText);
        EXPECT_TRUE(trimLogFile(QString::fromStdString(path), Days, Now)) << c.name;
        EXPECT_EQ(test::readFile(path), c.expected) << c.name;
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path + "_"))) << c.name;
    }
}

TEST(LogTrim, HistoryIsKeptWhenTheTrimmedLogCannotBeWritten)
{
    test::TempDir dir;
    const std::string path = dir / "Plenar.log";
    std::string log = entry(-10, "old");
    // Each of these lines takes at least 41 bytes, so the log grows past 8000 bytes while the
    // child may write only 1000.
    for (int i = 0; i < 200; ++i)
        log += entry(i, "recent line " + std::to_string(i));
    test::writeFile(path, log);

    // A child whose file-size limit is far below the log's size: writing the
    // trimmed copy fails part way.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the limit would otherwise kill the child with this signal. When it is
        // ignored, the write fails with an error that trimLogFile can handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok = trimLogFile(QString::fromStdString(path), Days, Now);
        // _exit skips the exit handlers and stdio buffers copied from the parent, and keeps the
        // child from going on into the rest of the test.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0); // the old log is still there to append to
    EXPECT_EQ(test::readFile(path), log);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path + "_")));
}

TEST(LogTrim, ALogThatCannotBeSetAsideFailsAndStaysWhole)
{
    PLENAR_REQUIRE_ROOT();
    test::TempDir dir;
    const std::string path = dir / "Plenar.log";
    test::writeFile(path, entry(-10, "old") + entry(10, "new"));
    // An immutable file can be neither linked nor removed, even by root.
    ASSERT_EQ(test::run("chattr", {"+i", QString::fromStdString(path)}), 0);
    EXPECT_FALSE(trimLogFile(QString::fromStdString(path), Days, Now));
    // Cleared before dir goes out of scope, since an immutable file could not be deleted with its
    // folder.
    test::run("chattr", {"-i", QString::fromStdString(path)});
    EXPECT_EQ(test::readFile(path), entry(-10, "old") + entry(10, "new"));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path + "_")));
}
