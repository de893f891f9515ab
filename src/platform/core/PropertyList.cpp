/*
 * Converts between libplist node trees and QVariant trees, by recursion in both directions.
 * Reading parses bytes into nodes, copies them into Qt values and frees the nodes. Writing first
 * normalizes the value, so that toPlist meets just the few types it handles, then builds nodes and
 * prints them as XML. One value without a property-list form, however deep, makes the whole write
 * come back empty instead of partial.
 */
#include "PropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <cmath>
#include <limits>
#include <memory>

namespace plenar {

namespace {

// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr qint64 ReferenceEpoch = 978307200;

// Frees a whole tree through its root. Nodes fetched from an array or dictionary are borrowed from
// that tree and must not be freed on their own.
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

QVariant fromPlist(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        // libplist keeps every integer as 64 bits; negative values come back
        // in two's complement.
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // The cast restores the sign: 0xFFFFFFFFFFFFFFFE becomes -2.
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char *s = nullptr;
        if (plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &s);
        else
            plist_get_key_val(node, &s);
        // fromUtf8 copies the text and turns a null pointer into an empty string, so the buffer,
        // which the caller owns, can be freed at once.
        QString text = QString::fromUtf8(s);
        free(s);
        return QVariant(text);
    }
    case PLIST_DATA: {
        char *bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        QByteArray data(bytes, static_cast<qsizetype>(length));
        free(bytes);
        return QVariant(data);
    }
    case PLIST_DATE: {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // The epoch constant is 64-bit, so the sum and the product cannot overflow. Seconds before
        // 2001 are negative: sec -1 with usec 500000 gives 978307199500 ms.
        const qint64 ms = (ReferenceEpoch + sec) * 1000 + usec / 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            list.append(fromPlist(plist_array_get_item(node, i)));
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char *key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(node, it, &key, &val);
            // A null value marks the end of the dictionary. The key is a copy owned by this loop,
            // so it is freed on both paths; freeing null does nothing.
            if (!val) {
                free(key);
                break;
            }
            map.insert(QString::fromUtf8(key), fromPlist(val));
            free(key);
        }
        free(it);
        return QVariant(map);
    }
    // Other node kinds, such as UIDs, become an invalid QVariant. Inside a container it stays as
    // an entry, and writing that tree back then fails.
    default:
        return {};
    }
}

// The value must be normalized (normalizedPropertyListValue) already.
plist_t toPlist(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::LongLong:
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::Double:
        return plist_new_real(value.toDouble());
    case QMetaType::QString:
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray data = value.toByteArray();
        return plist_new_data(data.constData(), static_cast<uint64_t>(data.size()));
    }
    case QMetaType::QDateTime: {
        // Normalized dates are whole seconds, so the division loses nothing. The node takes a
        // 32-bit offset from 2001, which covers December 1932 to January 2069; a date outside that
        // range fails the whole write.
        const qint64 sec = value.toDateTime().toMSecsSinceEpoch() / 1000 - ReferenceEpoch;
        if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max())
            return nullptr;
        return plist_new_date(static_cast<int32_t>(sec), 0);
    }
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant &v : value.toList()) {
            plist_t item = toPlist(v);
            // Items appended so far belong to the array, so freeing it releases them too.
            if (!item) {
                plist_free(array);
                return nullptr;
            }
            plist_array_append_item(array, item);
        }
        return array;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            plist_t item = toPlist(it.value());
            if (!item) {
                plist_free(dict);
                return nullptr;
            }
            // The dictionary takes over the item but copies the key, whose UTF-8 buffer lives only
            // until the end of this statement.
            plist_dict_set_item(dict, it.key().toUtf8().constData(), item);
        }
        return dict;
    }
    default:
        return nullptr;
    }
}

} // namespace

QVariant propertyListFromData(const QByteArray &data, QString *error)
{
    plist_t root = nullptr;
    if (!data.isEmpty())
        plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    // The root stays null both for empty input and for bytes that do not parse, so one test covers
    // the two cases.
    if (!root) {
        if (error)
            *error = QStringLiteral("not a property list");
        return {};
    }
    // Owns the nodes until return; fromPlist has copied everything out by then.
    PlistPtr guard(root);
    return fromPlist(root);
}

QVariant readPropertyListFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return {};
    }
    return propertyListFromData(file.readAll(), error);
}

QByteArray xmlPropertyListData(const QVariant &value)
{
    plist_t root = toPlist(normalizedPropertyListValue(value));
    // Null when normalization rejected the value, or when a date does not fit the 32-bit offset.
    if (!root)
        return {};
    PlistPtr guard(root);
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    QByteArray out(xml, static_cast<qsizetype>(length));
    // The text is libplist's allocation and goes back through its own function, after the
    // QByteArray has copied it.
    plist_to_xml_free(xml);
    return out;
}

// Normalizing twice gives the same result as once, so an already normalized value may be passed
// again.
QVariant normalizedPropertyListValue(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return QVariant(value.toBool());
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
    case QMetaType::Char:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::UShort:
    case QMetaType::UChar:
        return QVariant(value.toLongLong());
    case QMetaType::ULongLong: {
        const qulonglong u = value.toULongLong();
        // A signed 64-bit integer cannot hold more than 9223372036854775807. Larger values become
        // reals, which keep the magnitude but may lose low digits.
        if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return QVariant(static_cast<double>(u));
        return QVariant(static_cast<qint64>(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QVariant(value.toDouble());
    case QMetaType::QString:
    case QMetaType::QChar:
        return QVariant(value.toString());
    case QMetaType::QByteArray:
        return value;
    case QMetaType::QDateTime:
    case QMetaType::QDate: {
        // XML property lists keep dates to the second.
        const QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return {};
        qint64 ms = dt.toMSecsSinceEpoch();
        // Rounds down to the second, also before 1970, where % gives a negative remainder: -1500
        // has the adjusted remainder 500 and becomes -2000, just as 1500 becomes 1000.
        ms -= ((ms % 1000) + 1000) % 1000;
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QByteArrayList: {
        QVariantList out;
        const QVariantList list = value.toList();
        out.reserve(list.size());
        for (const QVariant &v : list) {
            QVariant n = normalizedPropertyListValue(v);
            // One unusable item rejects the whole list, since dropping it would shift the
            // positions of the others.
            if (!n.isValid())
                return {};
            out.append(n);
        }
        return QVariant(out);
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        QVariantMap out;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            QVariant n = normalizedPropertyListValue(it.value());
            if (!n.isValid())
                return {};
            out.insert(it.key(), n);
        }
        return QVariant(out);
    }
    default:
        return {};
    }
}

} // namespace plenar
