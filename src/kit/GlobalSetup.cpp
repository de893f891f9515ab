#include "GlobalSetup.h"

#include "DebugLog.h"
#include "platform/core/Resources.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>

#include <mutex>

namespace plenar {

namespace {

QString settingsSetAsideText(const UserDefaults::UnreadableFile &file)
{
    if (file.keptAs.isEmpty())
        return QStringLiteral("Settings: %1. It cannot be moved aside: the settings start from their defaults "
                              "and are not saved in this run.")
            .arg(file.error);
    return QStringLiteral("Settings: %1. It is kept as %2; the settings start from their defaults.")
        .arg(file.error, file.keptAs);
}

} // namespace

void plenarStartup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QCoreApplication::setApplicationName(QStringLiteral("Plenar"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("plenar.org"));
        QCoreApplication::setApplicationVersion(QStringLiteral(PLENAR_VERSION));
        ensureResources();
        DebugLog::standardHeader();
        // The settings were read before the log could be written to.
        if (const auto unreadable = UserDefaults::standard().unreadableFile())
            DebugLog::log(settingsSetAsideText(*unreadable));
    });
}

} // namespace plenar
