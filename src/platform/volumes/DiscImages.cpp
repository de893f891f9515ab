/*
 * Builds a report of attached loop devices by joining two sources: the sysfs block folder, which
 * gives the devices, their backing files and partitions, and the mount table, which gives their
 * mount points. The short overload reads the live mount text and passes it with /sys/block to the
 * other, which does the work. Devices may come and go while it reads, so an unreadable entry is
 * left out and the rest is still reported.
 */
#include "DiscImages.h"

#include "MountTable.h"

#include <QDir>
#include <QFile>
#include <QVariantList>

namespace plenar::volumes {

// An unreadable file and an empty one both give empty text, which callers treat as nothing there.
// Trimming takes off the newline that sysfs adds.
static QByteArray readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return f.readAll().trimmed();
}

// Reads "7:3" as major 7 and minor 3. The outputs count only when the answer is true.
static bool parseDev(const QByteArray &text, unsigned *major, unsigned *minor)
{
    const QList<QByteArray> parts = text.split(':');
    bool ok1 = false, ok2 = false;
    if (parts.size() == 2) {
        *major = parts[0].toUInt(&ok1);
        *minor = parts[1].toUInt(&ok2);
    }
    return ok1 && ok2;
}

// One entity per mount of the device (a bind mount is another mount point of
// the same image); a device mounted nowhere is one entity without a mount point.
static void addEntities(const QString &blockDir, const QString &name, const QList<MountEntry> &table,
                        QVariantList *entities)
{
    unsigned major = 0, minor = 0;
    // A device whose number cannot be read adds no entity at all, not even an unmounted one.
    if (!parseDev(readSmallFile(blockDir + QStringLiteral("/dev")), &major, &minor))
        return;
    const QString devEntry = QStringLiteral("/dev/") + name;
    bool mounted = false;
    for (const MountEntry &m : table) {
        // btrfs shows an anonymous device number: its source names the device.
        if ((m.devMajor == major && m.devMinor == minor) || m.source == devEntry) {
            entities->append(QVariantMap{{QStringLiteral("dev-entry"), devEntry},
                                         {QStringLiteral("mount-point"), m.mountPoint}});
            mounted = true;
        }
    }
    if (!mounted)
        entities->append(QVariantMap{{QStringLiteral("dev-entry"), devEntry}});
}

// On failure the report has no "images" key. With no image attached the answer is true and the
// list is empty.
bool readDiscImageReport(const QString &sysBlockDir, const QByteArray &mountInfo, QVariantMap *report)
{
    *report = {};
    QDir dir(sysBlockDir);
    if (!dir.exists())
        return false;
    const QList<MountEntry> table = parseMountInfo(mountInfo);
    QVariantList images;
    // The order is by text, so "loop10" comes before "loop2".
    const QStringList loops = dir.entryList({QStringLiteral("loop*")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::System,
                                            QDir::Name);
    for (const QString &loop : loops) {
        const QString base = dir.filePath(loop);
        const QByteArray backing = readSmallFile(base + QStringLiteral("/loop/backing_file"));
        if (backing.isEmpty())
            continue; // not attached
        QVariantList entities;
        // The whole device comes first, then its partitions. With only the first partition of
        // loop3 mounted, at /mnt/a, the list is /dev/loop3 without a mount point, then
        // /dev/loop3p1 with /mnt/a.
        addEntities(base, loop, table, &entities);
        // Partitions are subfolders named after the device ("loop3p1").
        const QStringList parts = QDir(base).entryList({loop + QStringLiteral("p*")},
                                                       QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &part : parts)
            addEntities(base + QLatin1Char('/') + part, part, table, &entities);
        // The backing path is raw file name bytes, so it is decoded as a file name and not as
        // plain text.
        images.append(QVariantMap{{QStringLiteral("image-path"), QFile::decodeName(backing)},
                                  {QStringLiteral("dev-entry"), QStringLiteral("/dev/") + loop},
                                  {QStringLiteral("system-entities"), entities}});
    }
    report->insert(QStringLiteral("images"), images);
    return true;
}

bool readDiscImageReport(QVariantMap *report)
{
    bool ok = false;
    const QByteArray mountInfo = readMountInfoText(&ok);
    // Without the mount table each device would wrongly appear as unmounted, so this fails
    // instead. The other overload is not reached, so the report is cleared here.
    if (!ok) {
        *report = {};
        return false;
    }
    return readDiscImageReport(QStringLiteral("/sys/block"), mountInfo, report);
}

} // namespace plenar::volumes
