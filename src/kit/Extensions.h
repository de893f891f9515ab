#pragma once
// Small additions to collections and values: searches in arrays, strings from
// UTF-8 bytes, a FIFO of unsigned integers, fixed-width numbers and defaults,
// and cutting a suffix off a string. A miss answers a fixed value.
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>

#include "MainThread.h"

namespace plenar {

class UserDefaults;

// Binary search in an array sorted ascending by the comparison, which is
// performed on the searched value with the element as its argument. Found: the
// element's position goes to *index. Not found: the position at which the
// value would have to be inserted.
template <typename Array, typename Value, typename Selector>
bool searchFor(const Array &array, const Value &value, Selector selector, quint64 *index = nullptr)
{
    qint64 low = 0;
    qint64 high = qint64(std::size(array)) - 1;
    while (high >= low) {
        const qint64 middle = (low + high) / 2;
        switch (performComparisonSelector(value, selector, array[std::size_t(middle)])) {
        case OrderedAscending:
            high = middle - 1;
            break;
        case OrderedSame:
            if (index)
                *index = quint64(middle);
            return true;
        case OrderedDescending:
            low = middle + 1;
            break;
        }
    }
    if (index)
        *index = quint64(low);
    return false;
}

// Linear search: the first element for which predicate(element, value) holds.
// No match: *index receives the element count.
template <typename Array, typename Value, typename Predicate>
bool findMatchOf(const Array &array, const Value &value, Predicate predicate, quint64 *index = nullptr)
{
    quint64 i = 0;
    for (const auto &element : array) {
        if (predicate(element, value)) {
            if (index)
                *index = i;
            return true;
        }
        ++i;
    }
    if (index)
        *index = i;
    return false;
}

// None when the bytes are not valid UTF-8; no terminator is looked for.
std::optional<QString> stringWithUTF8Bytes(const void *bytes, qsizetype length);
std::optional<QString> stringWithUTF8Data(const QByteArray &data);

// The receiver less the suffix when it ends with it (case-sensitive, literal).
QString stringByDeletingSuffix(const QString &string, const QString &suffix);

// First in, first out; not synchronized.
class Queue {
public:
    void addValue(quint64 value);
    // False, and *value untouched, when the queue is empty.
    bool removeValue(quint64 *value);
    void empty();

private:
    std::deque<quint64> storage_;
};

// Numbers of fixed integer widths.
QVariant numberWithInt32(qint32 value);
QVariant numberWithUnsignedInt32(quint32 value);
QVariant numberWithInt64(qint64 value);
QVariant numberWithUnsignedInt64(quint64 value);
qint32 int32Value(const QVariant &number);
quint32 unsignedInt32Value(const QVariant &number);
qint64 int64Value(const QVariant &number);
quint64 unsignedInt64Value(const QVariant &number);

// A property-list number: any integer, real or boolean.
bool isPropertyListNumber(const QVariant &value);

// A stored value read as a boolean, as every setting is: a number is on when
// it is not zero; a string when it says "yes" or "true" (in any case) or holds
// a whole number other than zero ("NO" is off); anything else is off.
bool boolValue(const QVariant &value);

// Typed user defaults: a missing key, or one holding anything but a number, reads 0.
quint64 unsignedIntegerForKey(const UserDefaults &defaults, const QString &key);
quint32 unsignedInt32ForKey(const UserDefaults &defaults, const QString &key);
qint32 int32ForKey(const UserDefaults &defaults, const QString &key);
quint64 unsignedInt64ForKey(const UserDefaults &defaults, const QString &key);
qint64 int64ForKey(const UserDefaults &defaults, const QString &key);
void setUnsignedInteger(UserDefaults &defaults, quint64 value, const QString &key);
void setUnsignedInt32(UserDefaults &defaults, quint32 value, const QString &key);
void setInt32(UserDefaults &defaults, qint32 value, const QString &key);
void setUnsignedInt64(UserDefaults &defaults, quint64 value, const QString &key);
void setInt64(UserDefaults &defaults, qint64 value, const QString &key);

} // namespace plenar
