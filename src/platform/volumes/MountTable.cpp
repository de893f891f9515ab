#include "MountTable.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QMultiHash>
#include <QMutex>
#include <sys/sysmacros.h>

namespace plenar::volumes {

dev_t MountEntry::device() const
{
    return makedev(devMajor, devMinor);
}

bool MountEntry::isReadOnlyMount() const
{
    // Compares whole options, so a longer option that merely contains the letters "ro" does not
    // count. superOptions is not consulted.
    return mountOptions.split(QLatin1Char(',')).contains(QLatin1String("ro"));
}

bool MountEntry::isAutomountTrigger() const
{
    return fsType == QLatin1String("autofs");
}

// Entries missing from the other table; looked up by mount id, which most
// entries of a table of thousands do not share.
static QList<MountEntry> missingFrom(const QList<MountEntry> &from, const QList<MountEntry> &other)
{
    // Holds pointers into the other list, which must stay unchanged while the lookup runs.
    QMultiHash<int, const MountEntry *> byId;
    for (const MountEntry &m : other)
        byId.insert(m.mountId, &m);
    QList<MountEntry> missing;
    for (const MountEntry &m : from) {
        bool found = false;
        // Entries with one id lie next to each other, so the walk ends where the key changes. The
        // whole entry must match: a reused id with another source still counts as missing.
        for (auto it = byId.constFind(m.mountId); it != byId.constEnd() && it.key() == m.mountId && !found; ++it)
            found = **it == m;
        if (!found)
            missing.append(m);
    }
    return missing;
}

MountTableChanges diffMountTables(const QList<MountEntry> &before, const QList<MountEntry> &after)
{
    // A mount whose options changed, say from "rw" to "ro", equals neither entry of the other
    // table and so shows up in both lists.
    return {missingFrom(before, after), missingFrom(after, before)};
}

static bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

QByteArray decodeMountField(const QByteArray &field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field.at(i);
        // All three digits must lie within the field; a backslash without them is copied as it
        // stands.
        if (c == '\\' && i + 3 < field.size() && isOctal(field.at(i + 1)) && isOctal(field.at(i + 2))
            && isOctal(field.at(i + 3))) {
            // "\040" gives 0 << 6 | 4 << 3 | 0 = 32, a space.
            out.append(char(((field.at(i + 1) - '0') << 6) | ((field.at(i + 2) - '0') << 3) | (field.at(i + 3) - '0')));
            i += 3;
        } else {
            out.append(c);
        }
    }
    return out;
}

static QString decoded(const QByteArray &field)
{
    return QFile::decodeName(decodeMountField(field));
}

QList<MountEntry> parseMountInfo(const QByteArray &text)
{
    // 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
    QList<MountEntry> table;
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        const qsizetype dash = f.indexOf(QByteArray("-"));
        // Optional fields may stand between the sixth field and the dash, so type and source are
        // counted from the dash. In the line above the dash is field 7, the type 8, the source 9.
        // The empty piece after the last newline is dropped here too.
        if (f.size() < 6 || dash < 6 || dash + 2 >= f.size())
            continue;
        MountEntry e;
        bool ok1 = false, ok2 = false;
        e.mountId = f[0].toInt(&ok1);
        e.parentId = f[1].toInt(&ok2);
        const QList<QByteArray> dev = f[2].split(':');
        if (!ok1 || !ok2 || dev.size() != 2)
            continue;
        e.devMajor = dev[0].toUInt();
        e.devMinor = dev[1].toUInt();
        e.root = decoded(f[3]);
        e.mountPoint = decoded(f[4]);
        e.mountOptions = QString::fromLatin1(f[5]);
        e.fsType = decoded(f[dash + 1]);
        e.source = decoded(f[dash + 2]);
        if (dash + 3 < f.size())
            e.superOptions = decoded(f[dash + 3]);
        table.append(e);
    }
    return table;
}

QByteArray readMountInfoText(bool *ok)
{
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    // A proc file has no size: read until the end.
    const bool opened = f.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Empty text alone would not tell a failed open from an empty read.
    if (ok)
        *ok = opened;
    return opened ? f.readAll() : QByteArray();
}

namespace {
struct StandIn {
    QString fsType;
    QString source;
};
QMutex standInLock;
QMap<QString, StandIn> standIns;
} // namespace

void setMountStandIn(const QString &mountPoint, const QString &fsType, const QString &source)
{
    QMutexLocker lock(&standInLock);
    standIns.insert(QDir::cleanPath(mountPoint), {fsType, source});
}

void clearMountStandIn(const QString &mountPoint)
{
    QMutexLocker lock(&standInLock);
    standIns.remove(QDir::cleanPath(mountPoint));
}

QList<MountEntry> readMountTable()
{
    QList<MountEntry> table = parseMountInfo(readMountInfoText());
    QMutexLocker lock(&standInLock);
    if (!standIns.isEmpty())
        for (MountEntry &m : table)
            if (auto it = standIns.constFind(m.mountPoint); it != standIns.constEnd()) {
                m.fsType = it->fsType;
                if (!it->source.isEmpty())
                    m.source = it->source;
            }
    return table;
}

std::optional<MountEntry> findMount(const QList<MountEntry> &table, const QString &mountPoint)
{
    const QString wanted = QDir::cleanPath(mountPoint);
    // Searched from the end because a later entry covers an earlier one at the same place.
    for (auto it = table.crbegin(); it != table.crend(); ++it)
        if (it->mountPoint == wanted)
            return *it;
    return std::nullopt;
}

QString redactMountSource(const QString &source)
{
    // A local path names no user.
    if (source.startsWith(QLatin1Char('/')) && !source.startsWith(QLatin1String("//")))
        return source;
    QString s = source;
    qsizetype authority = 0; // where a user part could start
    const qsizetype scheme = s.indexOf(QLatin1String("://"));
    if (scheme > 0)
        authority = scheme + 3;
    else if (s.startsWith(QLatin1String("//")))
        authority = 2;
    // A password may hold "/", ":" or "@": cut through the last "@" of all,
    // which at worst shortens a log line.
    const qsizetype at = s.lastIndexOf(QLatin1Char('@'));
    if (at >= authority)
        s.remove(authority, at + 1 - authority);
    return s;
}

} // namespace plenar::volumes
