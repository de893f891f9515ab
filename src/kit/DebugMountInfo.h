#pragma once
// The mount table and disc usage as text for the log.
#include <QString>
#include <QStringList>

namespace plenar {

class DebugMountInfo {
public:
    // Standard output of the program (run directly, never through a shell) as
    // UTF-8 text when it exits with status 0; a null string otherwise.
    static QString runCommand(const QString &path, const QStringList &arguments = {});
    static QString mountInfo();
    // Mount or df output with user names, passwords and the like taken out.
    static QString redactedMountOutput(const QString &text);
    static void logMountInfo();
    static void msgMountInfo();
};

} // namespace plenar
