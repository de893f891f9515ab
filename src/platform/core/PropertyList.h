#pragma once
// Property lists (libplist) as QVariant trees. Booleans, signed 64-bit
// integers, reals, strings, dates, data, arrays and dictionaries map to bool,
// qint64, double, QString, QDateTime (UTC, whole seconds, as XML keeps them),
// QByteArray, QVariantList and QVariantMap.
#include <QByteArray>
#include <QString>
#include <QVariant>

namespace plenar {

// XML or binary; an invalid value (and *error set) when the data is no property list.
QVariant propertyListFromData(const QByteArray &data, QString *error = nullptr);
QVariant readPropertyListFile(const QString &path, QString *error = nullptr);

// XML text of the value; empty when the value has no property-list form.
QByteArray xmlPropertyListData(const QVariant &value);

// The value in the types a property list gives back when read (int becomes
// qint64, a string list a list of strings, a hash a map...). Invalid when the
// value, or something inside it, has no property-list form.
QVariant normalizedPropertyListValue(const QVariant &value);

} // namespace plenar
