/*
 * Sets the application's names, makes sure of the resources and writes the log header, in that
 * order and once per process; a concurrent caller waits until this is done.
 */
#include "GlobalSetup.h"

#include "DebugLog.h"
#include "platform/core/Resources.h"

#include <QCoreApplication>

#include <mutex>

namespace plenar {

void plenarStartup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QCoreApplication::setApplicationName(QStringLiteral("Plenar"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("plenar.org"));
        QCoreApplication::setApplicationVersion(QStringLiteral(PLENAR_VERSION));
        ensureResources();
        DebugLog::standardHeader();
    });
}

} // namespace plenar
