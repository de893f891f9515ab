#include "DebugMountInfo.h"

#include "DebugLog.h"

#include <QProcess>

namespace plenar {

QString DebugMountInfo::runCommand(const QString &path, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(path, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted())
        return {};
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

QString DebugMountInfo::mountInfo()
{
    const QString mounts = runCommand(QStringLiteral("/bin/mount"));
    const QString usage = runCommand(QStringLiteral("/bin/df"), {QStringLiteral("-h")});
    return QStringLiteral("\n\n%1\n%2\n").arg(orNull(mounts), orNull(usage));
}

void DebugMountInfo::logMountInfo()
{
    DebugLog::log(mountInfo());
}

void DebugMountInfo::msgMountInfo()
{
    if (DebugLog::debugMessagesOn())
        DebugLog::msg(mountInfo());
}

} // namespace plenar
