/*
 * Turns UTF-8 bytes into text, cuts suffixes, keeps a queue of unsigned integers, and wraps
 * fixed-width integers as QVariant and reads them back. The 32-bit readers narrow the result of
 * the 64-bit ones. Those send reals through range checks before any cast, because casting a real
 * that does not fit the integer type is undefined.
 */
#include "Extensions.h"

#include <QStringDecoder>
#include <cmath>
#include <limits>

namespace plenar {

std::optional<QString> stringWithUTF8Bytes(const void *bytes, qsizetype length)
{
    // Empty input is valid and gives an empty string, not none; bytes is not touched, so it may be
    // null here.
    if (length <= 0)
        return QString();
    // Stateless makes a sequence cut off at the end an error, where the decoder would otherwise
    // keep it for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = decoder.decode(QByteArrayView(static_cast<const char *>(bytes), length));
    if (decoder.hasError())
        return std::nullopt;
    return s;
}

std::optional<QString> stringWithUTF8Data(const QByteArray &data)
{
    return stringWithUTF8Bytes(data.constData(), data.size());
}

QString stringByDeletingSuffix(const QString &string, const QString &suffix)
{
    if (suffix.isEmpty() || !string.endsWith(suffix, Qt::CaseSensitive))
        return string;
    return string.left(string.size() - suffix.size());
}

void Queue::addValue(quint64 value)
{
    storage_.push_back(value);
}

bool Queue::removeValue(quint64 *value)
{
    if (storage_.empty())
        return false;
    // A null pointer drops the front value unread.
    if (value)
        *value = storage_.front();
    storage_.pop_front();
    return true;
}

void Queue::empty()
{
    storage_.clear();
}

QVariant numberWithInt32(qint32 value) { return QVariant::fromValue(value); }
QVariant numberWithUnsignedInt32(quint32 value) { return QVariant::fromValue(value); }
QVariant numberWithInt64(qint64 value) { return QVariant::fromValue(value); }
QVariant numberWithUnsignedInt64(quint64 value) { return QVariant::fromValue(value); }
namespace {

bool isReal(const QVariant &v)
{
    return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

// Whole numbers too large for a signed 64-bit integer may be kept as reals;
// they convert as C does, within the range of the width.
quint64 unsignedFromReal(double d)
{
    // NaN fails every comparison below and would reach the final cast.
    if (std::isnan(d))
        return 0;
    // Negative reals go through qint64 and then wrap: -1.5 becomes -1 and then
    // 18446744073709551615.
    if (d < 0)
        return d <= -9223372036854775808.0 ? quint64(std::numeric_limits<qint64>::min()) : quint64(qint64(d));
    if (d >= 18446744073709551616.0)
        return std::numeric_limits<quint64>::max();
    return quint64(d);
}

} // namespace

// Narrowing keeps the low 32 bits: 4294967297 reads as 1.
qint32 int32Value(const QVariant &number) { return qint32(int64Value(number)); }
quint32 unsignedInt32Value(const QVariant &number) { return quint32(unsignedInt64Value(number)); }

qint64 int64Value(const QVariant &number)
{
    if (isReal(number)) {
        const double d = number.toDouble();
        // As a double this literal is 2^63, the first value a qint64 cannot hold.
        if (d >= 9223372036854775807.0)
            return qint64(unsignedFromReal(d));
        // NaN fails this test too and reads as the lowest value, whereas unsignedInt64Value gives
        // 0 for it.
        return d > -9223372036854775808.0 ? qint64(d) : std::numeric_limits<qint64>::min();
    }
    if (number.typeId() == QMetaType::ULongLong)
        return qint64(number.toULongLong());
    return number.toLongLong();
}

quint64 unsignedInt64Value(const QVariant &number)
{
    if (isReal(number))
        return unsignedFromReal(number.toDouble());
    if (number.typeId() == QMetaType::ULongLong)
        return number.toULongLong();
    // Negative integers wrap: -1 becomes 18446744073709551615.
    return quint64(number.toLongLong());
}

} // namespace plenar
