#include "VolumeUUID.h"

#include "platform/volumes/VolumeInfo.h"

#include <QFile>

namespace plenar {

QString VolumeUUID::getUUID(const char *bsdName)
{
    if (!bsdName || !*bsdName)
        return {};
    const QString name = QFile::decodeName(bsdName);
    // A name, not a path: "../" could reach any file.
    if (name.contains(QLatin1Char('/')))
        return {};
    return volumes::fileSystemUUID(QStringLiteral("/dev/") + name);
}

} // namespace plenar
