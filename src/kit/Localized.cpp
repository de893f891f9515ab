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

QString formatWithObjects(const QString &format, const QStringList &arguments)
{
    QString out;
    out.reserve(format.size());
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c != QLatin1Char('%') || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format.at(i + 1) == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
            continue;
        }
        if (format.at(i + 1) == QLatin1Char('@')) {
            out += arguments.value(next++);
            ++i;
            continue;
        }
        // "%N$@"
        qsizetype j = i + 1;
        while (j < format.size() && format.at(j).isDigit())
            ++j;
        if (j > i + 1 && j + 1 < format.size() && format.at(j) == QLatin1Char('$')
            && format.at(j + 1) == QLatin1Char('@')) {
            const qsizetype position = format.mid(i + 1, j - i - 1).toLongLong();
            if (position >= 1)
                out += arguments.value(position - 1);
            i = j + 1;
            continue;
        }
        out += c;
    }
    return out;
}

} // namespace plenar
