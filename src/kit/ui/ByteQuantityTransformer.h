#pragma once
// Byte counts as short texts: "999 KB", "1.00 MB", "8999.99 GB", "9.00 TB".
#include <QMetaType>
#include <QString>
#include <QVariant>

namespace plenar {

class ByteQuantityTransformer {
public:
    static QMetaType transformedValueClass() { return QMetaType::fromType<QString>(); }
    static bool allowsReverseTransformation() { return false; }

    // No value for no value; the text for a value with a number reading (a
    // number or a string); throws std::logic_error for any other value.
    QVariant transformedValue(const QVariant &value) const;

    // Decimal units (1000): kilobytes as a whole number, megabytes and
    // gigabytes with two decimals, terabytes only from 9000 GB on.
    static QString formatByteQuantity(double bytes);
};

} // namespace plenar
