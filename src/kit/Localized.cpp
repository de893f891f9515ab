/*
 * Looks up texts by key in property lists among the resources, keeping each table in memory after
 * its first use. Both lookups end in table, whose mutex stays locked while a list is read, so two
 * threads do not load the same one twice.
 */
#include "Localized.h"

#include "platform/core/Resources.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QVariantMap>

namespace plenar {

namespace {

const QString DefaultTable = QStringLiteral("Localizable");

// Tables are read once, at their first use.
QVariantMap table(const QString &name)
{
    static QMutex mutex;
    static QHash<QString, QVariantMap> tables;
    QMutexLocker lock(&mutex);
    auto it = tables.constFind(name);
    if (it != tables.cend())
        return it.value();
    // Anything but a dictionary becomes an empty map, which is kept as well: its keys then yield
    // themselves without another read.
    const QVariantMap strings =
        resourcePropertyList(QStringLiteral(":/strings/%1.plist").arg(name)).toMap();
    tables.insert(name, strings);
    return strings;
}

} // namespace

QString appLocalizedString(const QString &key)
{
    return appLocalizedString(key, DefaultTable);
}

QString appLocalizedString(const QString &key, const QString &tableName)
{
    const QVariant text = table(tableName.isEmpty() ? DefaultTable : tableName).value(key);
    if (text.typeId() == QMetaType::QString)
        return text.toString();
    return key;
}

} // namespace plenar
