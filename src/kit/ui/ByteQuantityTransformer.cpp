#include "kit/ui/ByteQuantityTransformer.h"

#include <cmath>
#include <stdexcept>

namespace plenar {

QString ByteQuantityTransformer::formatByteQuantity(double bytes)
{
    const double b = 1000.0;
    const double k = std::round(bytes / b);
    if (k < b)
        return QString::asprintf("%d KB", int(k));
    const double m = k / b;
    if (m < b)
        return QString::asprintf("%1.2f MB", m);
    const double g = m / b;
    if (g < 9 * b)
        return QString::asprintf("%1.2f GB", g);
    return QString::asprintf("%1.2f TB", g / b);
}

QVariant ByteQuantityTransformer::transformedValue(const QVariant &value) const
{
    if (!value.isValid() || value.isNull())
        return {};
    switch (value.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Float:
    case QMetaType::Double:
    case QMetaType::QString: // a text reads as its leading number, or 0
        return formatByteQuantity(value.toDouble());
    default:
        throw std::logic_error(QStringLiteral("Value (%1) does not respond to -doubleValue.")
                                   .arg(QString::fromLatin1(value.typeName()))
                                   .toStdString());
    }
}

} // namespace plenar
