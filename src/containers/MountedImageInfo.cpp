/*
 * Flattens the report on attached disc images into a table from mount point to image file, read on
 * demand and kept until the next successful refresh.
 */
#include "MountedImageInfo.h"

#include "platform/volumes/DiscImages.h"

#include <QVariantList>

namespace plenar {

// Images without a path and entities without a mount point are skipped; if a mount point appears
// twice, the later image replaces the earlier.
MountedImageInfo::ImageMap MountedImageInfo::mapFromReport(const QVariantMap &report)
{
    ImageMap map;
    for (const QVariant &image : report.value(QStringLiteral("images")).toList()) {
        const QVariantMap i = image.toMap();
        const QString imagePath = i.value(QStringLiteral("image-path")).toString();
        if (imagePath.isEmpty())
            continue;
        for (const QVariant &entity : i.value(QStringLiteral("system-entities")).toList()) {
            const QString mountPoint = entity.toMap().value(QStringLiteral("mount-point")).toString();
            if (!mountPoint.isEmpty())
                map.insert(mountPoint, imagePath);
        }
    }
    return map;
}

bool MountedImageInfo::refresh()
{
    QVariantMap report;
    if (!volumes::readDiscImageReport(&report))
        return false;
    details_ = report;
    map_ = mapFromReport(report);
    return true;
}

QString MountedImageInfo::imageForMountpoint(const QString &mountPoint)
{
    // An empty table counts as built, so having no images attached does not cause a new read on
    // each call.
    if (!map_ && !refresh())
        return {};
    return map_->value(mountPoint);
}

} // namespace plenar
