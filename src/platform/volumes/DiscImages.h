#pragma once
// Attached disc images are loop devices. Their report has the shape the
// disc-image table reads: {"images": [{"image-path", "dev-entry",
// "system-entities": [{"dev-entry", "mount-point"?}]}]}.
#include <QString>
#include <QVariantMap>

namespace plenar::volumes {

// Reads /sys/block/loop*; false (and an empty map) when that cannot be read.
bool readDiscImageReport(QVariantMap *report);

// The same from another sysfs block folder and mount table (for tests of odd layouts).
bool readDiscImageReport(const QString &sysBlockDir, const QByteArray &mountInfo, QVariantMap *report);

} // namespace plenar::volumes
