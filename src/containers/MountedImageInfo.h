#pragma once
// Which disc-image file is attached at a mount point.
#include <QHash>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace plenar {

class MountedImageInfo {
public:
    using ImageMap = QHash<QString, QString>; // mount point -> image file

    MountedImageInfo() = default;

    // Reads the attached images again; true when a new table was built.
    // On failure the previous table stays.
    bool refresh();

    // The image mounted at exactly this mount point, or empty. Refreshes only
    // when no table was ever built.
    QString imageForMountpoint(const QString &mountPoint);

    const std::optional<QVariantMap> &details() const { return details_; }
    void setDetails(const std::optional<QVariantMap> &details) { details_ = details; }
    const std::optional<ImageMap> &mountedImageToPath() const { return map_; }
    void setMountedImageToPath(const std::optional<ImageMap> &map) { map_ = map; }

    // The table of a report: every entity's "mount-point" to its image's "image-path".
    static ImageMap mapFromReport(const QVariantMap &report);

private:
    std::optional<QVariantMap> details_;
    std::optional<ImageMap> map_;
};

} // namespace plenar
