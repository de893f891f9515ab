/*
 * Runs mount and df, takes credentials out of their output and sends the joined text to the debug
 * log. mountInfo builds the text with runCommand and redactedMountOutput; the two logging methods
 * pass it on, one of them only while debug messages are on. The caller is blocked until both
 * programs have ended.
 */
#include "DebugMountInfo.h"

#include "DebugLog.h"
#include "platform/volumes/MountTable.h"

#include <QProcess>

namespace plenar {

QString DebugMountInfo::runCommand(const QString &path, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // A program that reads standard input gets end of file at once instead of waiting for input.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(path, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted())
        return {};
    // No time limit: the caller waits as long as the program runs.
    process.waitForFinished(-1);
    const QByteArray out = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(out);
}

static QString orNull(const QString &s)
{
    return s.isNull() ? QStringLiteral("(null)") : s;
}

// Mount sources and options may carry a user name or password (network
// shares): the log gets them with those taken out.
static bool isCredentialOption(const QString &option)
{
    // The equals sign belongs to each prefix, so bare options such as "user" or "users" stay in
    // the log.
    static const char *const keys[] = {"user=", "username=", "pass=", "password=", "credentials=", "domain="};
    for (const char *k : keys)
        if (option.startsWith(QLatin1String(k), Qt::CaseInsensitive))
            return true;
    return false;
}

QString DebugMountInfo::redactedMountOutput(const QString &text)
{
    // Null marks a command that failed; passed on as null, it is printed as "(null)" by mountInfo.
    if (text.isNull())
        return text;
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        // "SOURCE on MOUNT type TYPE (OPTIONS)" from mount; "SOURCE SIZE ..." from df.
        const qsizetype on = line.indexOf(QLatin1String(" on "));
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        const qsizetype end = on > 0 ? on : space;
        if (end > 0)
            line = volumes::redactMountSource(line.left(end)) + line.mid(end);
        const qsizetype open = line.lastIndexOf(QLatin1String(" ("));
        if (on > 0 && open > 0 && line.endsWith(QLatin1Char(')'))) {
            // For "a on /b type c (rw,user=x)" open is 14 and the size 26, so the 9 characters
            // from 16 on, "rw,user=x", are split and the line ends in "(rw)".
            QStringList options = line.mid(open + 2, line.size() - open - 3).split(QLatin1Char(','));
            options.erase(std::remove_if(options.begin(), options.end(), isCredentialOption), options.end());
            line = line.left(open + 2) + options.join(QLatin1Char(',')) + QLatin1Char(')');
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString DebugMountInfo::mountInfo()
{
    const QString mounts = redactedMountOutput(runCommand(QStringLiteral("/bin/mount")));
    const QString usage = redactedMountOutput(runCommand(QStringLiteral("/bin/df"), {QStringLiteral("-h")}));
    // Both texts go in with one arg call, so a percent sign followed by a digit in the mount
    // output is not taken for a placeholder.
    return QStringLiteral("\n\n%1\n%2\n").arg(orNull(mounts), orNull(usage));
}

void DebugMountInfo::logMountInfo()
{
    DebugLog::log(mountInfo());
}

void DebugMountInfo::msgMountInfo()
{
    // Asked first so that mount and df are not run for a message nobody gets.
    if (DebugLog::debugMessagesOn())
        DebugLog::msg(mountInfo());
}

} // namespace plenar
