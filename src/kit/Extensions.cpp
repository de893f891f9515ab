#include "Extensions.h"

#include <QStringDecoder>

namespace plenar {

std::optional<QString> stringWithUTF8Bytes(const void *bytes, qsizetype length)
{
    if (length <= 0)
        return QString();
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
qint32 int32Value(const QVariant &number) { return qint32(number.toLongLong()); }
quint32 unsignedInt32Value(const QVariant &number) { return quint32(number.toULongLong()); }
qint64 int64Value(const QVariant &number) { return number.toLongLong(); }
quint64 unsignedInt64Value(const QVariant &number) { return number.toULongLong(); }

} // namespace plenar
