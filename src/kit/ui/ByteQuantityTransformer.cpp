/*
 * Turns a byte count into a short decimal text, choosing the unit by size. transformedValue checks
 * the type of the variant and hands its number to formatByteQuantity.
 */
#include "kit/ui/ByteQuantityTransformer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace plenar {

QString ByteQuantityTransformer::formatByteQuantity(double bytes)
{
    const double b = 1000.0;
    // Rounded to whole kilobytes before the unit is chosen, so the larger units build on the
    // rounded count: 999499 bytes give 999 KB, while 999500 round to 1000 and become 1.00 MB.
    const double k = std::round(bytes / b);
    if (k < b)
        return QString::asprintf("%d KB", int(k));
    const double m = k / b;
    if (m < b)
        return QString::asprintf("%1.2f MB", m);
    const double g = m / b;
    // Gigabytes run on to 9000: 8.5e12 bytes read 8500.00 GB, and 9e12 read 9.00 TB.
    if (g < 9 * b)
        return QString::asprintf("%1.2f GB", g);
    return QString::asprintf("%1.2f TB", g / b);
}

QVariant ByteQuantityTransformer::transformedValue(const QVariant &value) const
{
    if (!value.isValid() || value.isNull())
        return {};
    // Numbers, and texts, which read as their leading number or 0.
    static constexpr int withNumberReading[] = {
        QMetaType::Bool,   QMetaType::Int,      QMetaType::UInt,    QMetaType::Long,   QMetaType::ULong,
        QMetaType::LongLong, QMetaType::ULongLong, QMetaType::Short, QMetaType::UShort, QMetaType::Char,
        QMetaType::SChar,  QMetaType::UChar,    QMetaType::Float,   QMetaType::Double, QMetaType::QString,
    };
    if (std::find(std::begin(withNumberReading), std::end(withNumberReading), value.typeId())
        == std::end(withNumberReading))
        throw std::logic_error(QStringLiteral("Value (%1) does not respond to -doubleValue.")
                                   .arg(QString::fromLatin1(value.typeName()))
                                   .toStdString());
    return formatByteQuantity(value.toDouble());
}

} // namespace plenar
