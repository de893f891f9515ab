#include "Extensions.h"

#include "platform/core/UserDefaults.h"

#include <optional>

namespace plenar {

// A boolean counts as a number, as the platform's numbers include them.
bool isPropertyListNumber(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    // Strings end up here, so a stored "12" is refused although QVariant could convert it; so does
    // an invalid QVariant.
    default:
        return false;
    }
}

bool boolValue(const QVariant &v)
{
    if (isPropertyListNumber(v))
        return v.toDouble() != 0;
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed();
        if (s.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0
            || s.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0)
            return true;
        return s.toLongLong() != 0;
    }
    return false;
}

namespace {

std::optional<QVariant> storedNumber(const UserDefaults &defaults, const QString &key)
{
    const QVariant v = defaults.object(key);
    return isPropertyListNumber(v) ? std::optional<QVariant>(v) : std::nullopt;
}

// R follows from the converter passed in, which fixes both the result's width and the type of the
// zero for a miss.
template <typename R>
R numberForKey(const UserDefaults &defaults, const QString &key, R (*value)(const QVariant &))
{
    const auto v = storedNumber(defaults, key);
    return v ? value(*v) : R(0);
}

} // namespace

quint64 unsignedIntegerForKey(const UserDefaults &defaults, const QString &key)
{
    return numberForKey(defaults, key, unsignedInt64Value);
}

quint32 unsignedInt32ForKey(const UserDefaults &defaults, const QString &key)
{
    // A stored -1 comes back as 4294967295.
    return numberForKey(defaults, key, unsignedInt32Value);
}

qint32 int32ForKey(const UserDefaults &defaults, const QString &key)
{
    // Larger numbers lose their high bits: a stored 3000000000 comes back as -1294967296.
    return numberForKey(defaults, key, int32Value);
}

quint64 unsignedInt64ForKey(const UserDefaults &defaults, const QString &key)
{
    return numberForKey(defaults, key, unsignedInt64Value);
}

qint64 int64ForKey(const UserDefaults &defaults, const QString &key)
{
    return numberForKey(defaults, key, int64Value);
}

void setUnsignedInteger(UserDefaults &defaults, quint64 value, const QString &key)
{
    // Stored at the full 64 bits, just as setUnsignedInt64 does.
    defaults.setObject(key, numberWithUnsignedInt64(value));
}

void setUnsignedInt32(UserDefaults &defaults, quint32 value, const QString &key)
{
    defaults.setObject(key, numberWithUnsignedInt32(value));
}

void setInt32(UserDefaults &defaults, qint32 value, const QString &key)
{
    defaults.setObject(key, numberWithInt32(value));
}

void setUnsignedInt64(UserDefaults &defaults, quint64 value, const QString &key)
{
    defaults.setObject(key, numberWithUnsignedInt64(value));
}

void setInt64(UserDefaults &defaults, qint64 value, const QString &key)
{
    defaults.setObject(key, numberWithInt64(value));
}

} // namespace plenar
