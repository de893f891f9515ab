#include "PathAccess.h"

#include <QFile>
#include <unistd.h>

namespace plenar {

void stripTrailingSlash(std::string &path)
{
    if (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

void stripTrailingSlash(QString &path)
{
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
}

bool canAccessPath(const std::string &path, int mode) { return access(path.c_str(), mode) == 0; }
bool canAccessPath(const QString &path, int mode) { return canAccessPath(QFile::encodeName(path).toStdString(), mode); }

bool hasAccessRights(const std::string &path, bool readOnly)
{
    return canAccessPath(path, readOnly ? (R_OK | X_OK) : (R_OK | W_OK | X_OK));
}
bool hasAccessRights(const QString &path, bool readOnly)
{
    return hasAccessRights(QFile::encodeName(path).toStdString(), readOnly);
}

} // namespace plenar
