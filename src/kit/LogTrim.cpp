#include "LogTrim.h"

#include <QByteArrayView>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

namespace {

// The time of a line that begins with a log date ("2012-03-04 05:06:07
// +0000: "), in seconds since the epoch; false for any other line.
bool datedLineTime(const char *line, size_t length, std::time_t *time)
{
    if (length < 26 || line[25] != ':')
        return false;
    int year, month, day, hours, minutes, seconds, zoneHours, zoneMinutes;
    char sign[2] = {0, 0};
    if (std::sscanf(line, "%4d-%2d-%2d %2d:%2d:%2d %1[+-]%2d%2d:", &year, &month, &day, &hours, &minutes,
                    &seconds, sign, &zoneHours, &zoneMinutes) != 9)
        return false;
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hours;
    tm.tm_min = minutes;
    tm.tm_sec = seconds;
    const std::time_t utc = timegm(&tm);
    const long offset = zoneHours * 3600L + zoneMinutes * 60L;
    *time = sign[0] == '+' ? utc - offset : utc + offset;
    return true;
}

bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the kept part of the old log into the new one; false on any read or write failure.
bool copyKeptLines(FILE *in, int out, std::time_t cutoff)
{
    char *line = nullptr;
    size_t capacity = 0;
    long offset = 0;
    bool found = false;
    for (;;) {
        const ssize_t n = getline(&line, &capacity, in);
        if (n < 0)
            break;
        std::time_t t;
        if (datedLineTime(line, static_cast<size_t>(n), &t) && t >= cutoff) {
            found = true;
            break;
        }
        offset += n;
    }
    std::free(line);
    if (std::ferror(in))
        return false;
    if (!found)
        return true;
    if (std::fseek(in, offset, SEEK_SET) != 0)
        return false;
    char buffer[4096];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n > 0 && !writeAll(out, buffer, n))
            return false;
        if (n < sizeof buffer)
            return !std::ferror(in);
    }
}

// Whether the log holds nothing but a run of the copy's lines: what a trim
// writes from the copy, whole or cut short.
bool logCameFromCopy(const QByteArray &log, const QByteArray &copy)
{
    QFile logFile(QFile::decodeName(log)), copyFile(QFile::decodeName(copy));
    if (!logFile.open(QIODevice::ReadOnly) || !copyFile.open(QIODevice::ReadOnly))
        return false;
    if (logFile.size() == 0)
        return true;
    if (logFile.size() > copyFile.size())
        return false;
    const uchar *l = logFile.map(0, logFile.size());
    const uchar *c = copyFile.map(0, copyFile.size());
    if (!l || !c)
        return false;
    const QByteArrayView logBytes(l, logFile.size()), copyBytes(c, copyFile.size());
    for (qsizetype at = copyBytes.indexOf(logBytes); at >= 0; at = copyBytes.indexOf(logBytes, at + 1))
        if (at == 0 || copyBytes.at(at - 1) == '\n')
            return true;
    return false;
}

// A trim sets the log aside as the copy and writes the kept lines into a new
// log. Left off part way, it leaves the copy alone, or beside a log that is
// the same file, or one that holds part or all of the copy's last lines: in
// each of those the copy is complete and becomes the log again. A copy beside
// a log of other lines is a stray, and the log stays.
void recoverInterruptedTrim(const QByteArray &log, const QByteArray &copy)
{
    struct stat copyStat, logStat;
    if (::stat(copy.constData(), &copyStat) != 0)
        return;
    if (::stat(log.constData(), &logStat) != 0) {
        if (errno == ENOENT)
            ::rename(copy.constData(), log.constData());
        return;
    }
    if (copyStat.st_dev == logStat.st_dev && copyStat.st_ino == logStat.st_ino)
        return;
    if (logCameFromCopy(log, copy))
        ::rename(copy.constData(), log.constData());
}

} // namespace

bool trimLogFile(const QString &path, quint64 days, std::time_t now)
{
    const QByteArray log = QFile::encodeName(path);
    const QByteArray copy = log + '_';

    recoverInterruptedTrim(log, copy);
    ::unlink(copy.constData());
    if (::link(log.constData(), copy.constData()) != 0)
        return errno == ENOENT;
    if (::unlink(log.constData()) != 0) {
        ::unlink(copy.constData());
        return false;
    }

    // So many days that they reach before the epoch keep everything.
    const std::time_t cutoff = days > static_cast<quint64>(now < 0 ? 0 : now) / 86400
                                   ? std::numeric_limits<std::time_t>::min()
                                   : now - static_cast<std::time_t>(days * 86400);
    FILE *in = std::fopen(copy.constData(), "rbe");
    const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // On the disc before the copy goes, so a power cut cannot cost the lines.
    bool ok = in && out >= 0 && copyKeptLines(in, out, cutoff) && ::fsync(out) == 0;
    if (out >= 0 && ::close(out) != 0)
        ok = false;
    if (in)
        std::fclose(in);

    if (!ok) {
        // The history must survive: put the old log back as it was.
        return ::rename(copy.constData(), log.constData()) == 0;
    }
    ::unlink(copy.constData());
    return true;
}

} // namespace plenar
