/*
 * Supplies the application's name, identifier and data folders. The folder functions go through
 * supportFolder(), which appends applicationName() to a base folder and gives an empty string when
 * there is none or it can't be created.
 */
#include "ApplicationXtras.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace plenar {

namespace {

const QString AppName = QStringLiteral("Plenar");

// The user's folder is $XDG_DATA_HOME/Plenar; the other domains are the
// system data folders of that list.
QString supportFolder(bool userDomain, bool create)
{
    QString folder;
    if (userDomain) {
        const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (base.isEmpty())
            return {};
        folder = base + QLatin1Char('/') + applicationName();
    } else {
        const QStringList bases = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
        // The user's own folder comes first in this list, so the first system folder is at index
        // 1.
        if (bases.size() < 2)
            return {};
        folder = bases.at(1) + QLatin1Char('/') + applicationName();
    }
    if (create && !QFileInfo(folder).isDir() && !QDir().mkpath(folder))
        return {};
    return folder;
}

} // namespace

QString applicationName()
{
    // Settled on the first call, so a name given to QCoreApplication after that is not picked up.
    static const QString name = [] {
        const QString given = QCoreApplication::applicationName();
        return given.isEmpty() ? AppName : given;
    }();
    return name;
}

QString applicationID()
{
    return QStringLiteral("org.plenar.Plenar");
}

QString applicationUserSupportDirectory()
{
    return supportFolder(true, false);
}

QString applicationSupportDirectory()
{
    return supportFolder(false, false);
}

QUrl applicationUserSupportDirectoryURL()
{
    const QString folder = supportFolder(true, true);
    return folder.isEmpty() ? QUrl() : QUrl::fromLocalFile(folder);
}

bool isAccessory()
{
    return false;
}

} // namespace plenar
