/*
 * Turns property-list bytes and files into QVariants, and QVariants into XML property lists. The
 * file functions gather the bytes under a size cap and pass them to propertyListFromData(), which
 * gives anything without the binary magic to xmlplist::read() and lets libplist parse binary data
 * only once binaryplist::check() has accepted it. Reader then converts libplist's tree. On the way
 * out, normalizedPropertyListValue() must run first, since it reduces a value to the few types
 * that toPlist() knows. A value that cannot be read or normalized comes back as an invalid
 * QVariant.
 */
#include "PropertyList.h"

#include "BinaryPropertyList.h"
#include "XmlPropertyList.h"

#include <QDateTime>
#include <QFile>
#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

namespace {

// Property-list dates count from 2001-01-01 00:00:00 UTC.
constexpr qint64 ReferenceEpoch = 978307200;

// plist_t is a plain void pointer, hence the unique_ptr of void with its own deleter. Freeing a
// root frees the whole tree, so only roots go into a PlistPtr, never nodes inside a tree.
struct PlistDeleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Uses MiB only where it is exact: 2097152 gives "2 MiB", while 2097153 gives "2097153 bytes".
QString sizeText(qsizetype bytes)
{
    constexpr qsizetype MiB = 1024 * 1024;
    if (bytes >= MiB && bytes % MiB == 0)
        return QStringLiteral("%1 MiB").arg(bytes / MiB);
    return QStringLiteral("%1 bytes").arg(bytes);
}

// The tree libplist made of a binary list, as QVariants; the first fault
// ends the reading.
class Reader {
public:
    // The limits are kept by reference and must outlive the reader. A reader serves one tree,
    // since its error is never cleared.
    explicit Reader(const PropertyListLimits &limits) : limits_(limits) {}

    // After a fault the result may be invalid or a partly filled container, so it counts only
    // while error() is empty. depth is the number of arrays and dictionaries around the node.
    QVariant value(plist_t node, int depth)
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
            return QVariant(static_cast<qint64>(v));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return QVariant(d);
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            // The pointer leads into libplist's own tree, so the text is copied here, before the
            // tree is freed. The data case below does the same.
            const char *s = plist_get_string_ptr(node, &length);
            return QVariant(QString::fromUtf8(s, qsizetype(length)));
        }
        case PLIST_DATA: {
            uint64_t length = 0;
            const char *bytes = plist_get_data_ptr(node, &length);
            return QVariant(QByteArray(bytes, qsizetype(length)));
        }
        case PLIST_DATE:
            return date(node);
        case PLIST_UID: {
            // As the XML form spells it.
            uint64_t v = 0;
            plist_get_uid_val(node, &v);
            return QVariant(QVariantMap{{QStringLiteral("CF$UID"), QVariant(qint64(v))}});
        }
        case PLIST_ARRAY: {
            // The same count as in the binary check: with a limit of 1, a top array of numbers
            // passes, but an array inside it is refused.
            if (depth >= limits_.maxDepth)
                return tooDeep();
            QVariantList list;
            const uint32_t n = plist_array_get_size(node);
            list.reserve(n);
            // error_ doubles as the stop signal: a fault in an item, however deep, ends the loops
            // of all the containers around it.
            for (uint32_t i = 0; i < n && error_.isEmpty(); ++i)
                list.append(value(plist_array_get_item(node, i), depth + 1));
            return QVariant(list);
        }
        case PLIST_DICT: {
            if (depth >= limits_.maxDepth)
                return tooDeep();
            QVariantMap map;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            while (error_.isEmpty()) {
                // No key holds a NUL, which the key call asserts on: the
                // binary check refused any.
                char *key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                // A null item marks the end of the dictionary. The key is then normally null too,
                // which free() accepts.
                if (!item) {
                    free(key);
                    break;
                }
                // Keys come in order as the writer sorts them: each goes in at the end.
                map.insert(map.cend(), QString::fromUtf8(key), value(item, depth + 1));
                // The key was allocated for the caller, unlike the item, which stays part of the
                // tree. The iterator is also the caller's to free, after the loop.
                free(key);
            }
            free(it);
            return QVariant(map);
        }
        default:
            fail(QStringLiteral("it holds a value of a kind not read"));
            return {};
        }
    }

    const QString &error() const { return error_; }

private:
    void fail(const QString &why)
    {
        // Keeps the first fault, the one that ended the reading. The reason must not be empty, as
        // an empty error_ means success.
        if (error_.isEmpty())
            error_ = why;
    }
    QVariant tooDeep()
    {
        fail(QStringLiteral("it is nested more than %1 deep").arg(limits_.maxDepth));
        return {};
    }

    QVariant date(plist_t node)
    {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        double seconds = double(sec) + usec / 1e6;
        // Either end of the 32-bit range may stand for a date beyond it, so both are read again
        // from the binary form. A date that truly lies on the end, such as 2147483647 seconds in
        // January 2069, comes out the same.
        if (sec == std::numeric_limits<int32_t>::min() || sec == std::numeric_limits<int32_t>::max()) {
            // Past what the 32-bit call gives: the binary form holds the whole value.
            char *bin = nullptr;
            uint32_t length = 0;
            plist_to_bin(node, &bin, &length);
            const std::optional<double> exact = binaryplist::dateOfList(QByteArray(bin, qsizetype(length)));
            // The bytes were copied into the QByteArray above, so libplist's buffer can go before
            // the result is looked at.
            plist_to_bin_free(bin);
            if (!exact) {
                fail(QStringLiteral("a date cannot be read"));
                return {};
            }
            seconds = *exact;
        }
        // Moves from the 2001 to the 1970 epoch and rounds to the nearest millisecond: 0.25
        // seconds becomes 978307200250. Adding a half and taking the floor rounds dates before
        // 1970 the same way as later ones. The test below is written as a negation so that NaN,
        // for which both comparisons are false, is refused, and its bounds fit a qint64.
        const double ms = std::floor((seconds + double(ReferenceEpoch)) * 1000 + 0.5);
        // Checked as a double first: no integer holds infinity or NaN.
        if (!(ms > -1e18 && ms < 1e18) || !xmlplist::isKeptDate(qint64(ms))) {
            fail(QStringLiteral("it holds a date outside ") + xmlplist::keptYears());
            return {};
        }
        return QVariant(QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC));
    }

    const PropertyListLimits &limits_;
    QString error_;
};

// The value must be normalized (normalizedPropertyListValue) already.
plist_t toPlist(const QVariant &value)
{
    // The caller owns the returned node until a container takes it over. Null means that no node
    // could be made, which is also the answer to an invalid QVariant.
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::LongLong:
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::Double:
        return plist_new_real(value.toDouble());
    case QMetaType::QString:
        // Passed as a C string, which would end at the first NUL; normalizing has refused strings
        // that hold one.
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray data = value.toByteArray();
        return plist_new_data(data.constData(), static_cast<uint64_t>(data.size()));
    }
    case QMetaType::QDateTime: {
        // Normalizing left whole seconds, so the division is exact for dates before 1970 too,
        // where it would otherwise round towards zero.
        const qint64 sec = value.toDateTime().toMSecsSinceEpoch() / 1000 - ReferenceEpoch;
        if (sec >= std::numeric_limits<int32_t>::min() && sec <= std::numeric_limits<int32_t>::max())
            return plist_new_date(static_cast<int32_t>(sec), 0);
        // Past what the 32-bit call takes: made from the binary form.
        const QByteArray bin = binaryplist::listOfDate(double(sec));
        plist_t date = nullptr;
        // date stays null if libplist refuses the list, and the callers then treat it like any
        // other failed node.
        plist_from_bin(bin.constData(), uint32_t(bin.size()), &date);
        return date;
    }
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant &v : value.toList()) {
            plist_t item = toPlist(v);
            if (!item) {
                // The items appended so far belong to the array and are freed with it. The
                // dictionary below unwinds in the same way.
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
            plist_dict_set_item(dict, it.key().toUtf8().constData(), item);
        }
        return dict;
    }
    default:
        return nullptr;
    }
}

// Lets a caller store the reason and return the invalid QVariant in one statement. error may be
// null.
QVariant refused(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return {};
}

const QString NulInString = QStringLiteral("a string holds a NUL character, which an XML property list cannot keep");
const QString NulInKey = QStringLiteral("a key holds a NUL character, which an XML property list cannot keep");

} // namespace

QVariant propertyListFromData(const QByteArray &data, QString *error, const PropertyListLimits &limits)
{
    QString why;
    plist_t root = nullptr;
    // The order matters: size is tested before any parser sees the data, and the structure check
    // runs before libplist. An XML list returns from here directly, as it needs no libplist tree.
    if (data.isEmpty()) {
        why = QStringLiteral("it is empty");
    } else if (data.size() > limits.maxBytes) {
        why = QStringLiteral("it is larger than %1").arg(sizeText(limits.maxBytes));
    } else if (!binaryplist::isBinary(data)) {
        return xmlplist::read(data, limits, error);
    } else if (binaryplist::check(data, limits, &why)) {
        plist_from_bin(data.constData(), uint32_t(data.size()), &root);
    }
    if (!root) {
        // why is empty here when the check passed but libplist still gave no tree, so the general
        // message is used.
        if (error)
            *error = why.isEmpty() ? QStringLiteral("it is not a property list") : why;
        return {};
    }
    PlistPtr guard(root);
    Reader reader(limits);
    QVariant value = reader.value(root, 0);
    // A partly read tree is dropped whole: the caller gets the complete value or none.
    if (!reader.error().isEmpty()) {
        if (error)
            *error = reader.error();
        return {};
    }
    return value;
}

PropertyListFile readPropertyListFile(const QString &path, const PropertyListLimits &limits, FollowLinks links)
{
    // From here on the native bytes name the file, and the other overload decodes them again only
    // for messages.
    return readPropertyListFile(QFile::encodeName(path).toStdString(), limits, links);
}

PropertyListFile readPropertyListFile(const std::string &nativePath, const PropertyListLimits &limits,
                                      FollowLinks links)
{
    const QString path = QFile::decodeName(QByteArray::fromStdString(nativePath));
    const char *native = nativePath.c_str();
    PropertyListFile result;
    // Fills in the shared result and returns a copy of it, with the path put before the reason.
    const auto ending = [&](PropertyListFile::State state, const QString &why) {
        result.state = state;
        result.error = QStringLiteral("%1: %2").arg(path, why);
        return result;
    };
    // A missing directory on the way counts as a missing file. ELOOP is what open() reports under
    // O_NOFOLLOW when the last part of the path is a symbolic link.
    const auto errnoEnding = [&](int err) {
        if (err == ENOENT || err == ENOTDIR)
            return ending(PropertyListFile::Missing, QString::fromLocal8Bit(std::strerror(err)));
        if (err == ELOOP && links == FollowLinks::No)
            return ending(PropertyListFile::NotAFile, QStringLiteral("it is a symbolic link"));
        return ending(PropertyListFile::Unreadable, QString::fromLocal8Bit(std::strerror(err)));
    };
    const QString notAFile = QStringLiteral("it is not a regular file");
    const QString tooLarge = QStringLiteral("it is larger than %1").arg(sizeText(limits.maxBytes));

    struct stat st;
    // Looked at first, so that a device is never opened.
    if ((links == FollowLinks::Yes ? ::stat(native, &st) : ::lstat(native, &st)) != 0)
        return errnoEnding(errno);
    // A link can show up here only through lstat(), that is, when links are not followed.
    if (!S_ISREG(st.st_mode))
        return ending(PropertyListFile::NotAFile, S_ISLNK(st.st_mode) ? QStringLiteral("it is a symbolic link")
                                                                      : notAFile);
    // Refuses a large file before it is opened. The size may still change, so the cap is applied
    // again to the bytes actually read.
    if (st.st_size > limits.maxBytes)
        return ending(PropertyListFile::Unreadable, tooLarge);
    // Without waiting, should a FIFO have taken the file's place since.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == FollowLinks::No ? O_NOFOLLOW : 0);
    const int fd = ::open(native, flags);
    if (fd < 0)
        return errnoEnding(errno);
    QByteArray data;
    int readError = 0;
    // Asks the open descriptor, since the path may have come to name something else after the
    // first look.
    if (::fstat(fd, &st) != 0) {
        // Saved at once, because close() may change errno before the error is reported.
        readError = errno;
    } else if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return ending(PropertyListFile::NotAFile, notAFile);
    } else {
        // One byte past the cap tells a file that grew since.
        data.resize(qMin<qsizetype>(qsizetype(st.st_size), limits.maxBytes) + 1);
        // A 100-byte file gets a buffer of 101: one read normally brings 100 bytes and the next
        // returns 0, which confirms the end without enlarging the buffer.
        qsizetype got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                readError = errno;
            if (n <= 0)
                break;
            got += n;
            // A full buffer means that the file is longer than fstat() said, so it doubles, to at
            // most one byte over the cap. Once that extra byte is filled the loop ends, and the
            // size test below refuses the file.
            if (got == data.size() && got <= limits.maxBytes)
                data.resize(qMin(data.size() * 2, limits.maxBytes + 1));
        }
        // Cuts off the unread rest of the buffer, which would otherwise reach the parser as
        // content.
        data.truncate(got);
    }
    ::close(fd);
    if (readError)
        return ending(PropertyListFile::Unreadable, QString::fromLocal8Bit(std::strerror(readError)));
    if (data.size() > limits.maxBytes)
        return ending(PropertyListFile::Unreadable, tooLarge);
    QString why;
    result.value = propertyListFromData(data, &why, limits);
    if (!result.value.isValid())
        return ending(PropertyListFile::Unreadable, why);
    result.state = PropertyListFile::Read;
    return result;
}

QByteArray xmlPropertyListData(const QVariant &value)
{
    // A value that cannot be normalized arrives as an invalid QVariant, for which toPlist() gives
    // null, so the result is empty data without a reason. Callers who need the reason can
    // normalize first with an error string.
    plist_t root = toPlist(normalizedPropertyListValue(value));
    if (!root)
        return {};
    PlistPtr guard(root);
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    QByteArray out(xml, static_cast<qsizetype>(length));
    plist_to_xml_free(xml);
    return out;
}

// Reduces a value, at every level, to bool, qint64, double, QString, QByteArray, UTC QDateTime,
// QVariantList or QVariantMap. One refused item refuses the whole value.
QVariant normalizedPropertyListValue(const QVariant &value, QString *error)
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
        // Above the signed 64-bit maximum the number becomes a double, which keeps its size but
        // may lose its last digits; a plain cast would turn it negative.
        if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return QVariant(static_cast<double>(u));
        return QVariant(static_cast<qint64>(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QVariant(value.toDouble());
    case QMetaType::QString:
    case QMetaType::QChar: {
        QString s = value.toString();
        if (s.contains(QChar(0)))
            return refused(error, NulInString);
        return QVariant(s);
    }
    case QMetaType::QByteArray:
        return value;
    case QMetaType::QDateTime:
    case QMetaType::QDate: {
        // XML property lists keep dates to the second.
        const QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return refused(error, QStringLiteral("the date is invalid"));
        qint64 ms = dt.toMSecsSinceEpoch();
        // Rounds down to the second on both sides of 1970. For -1500 the remainder is -500, the
        // adjusted one 500, and the result -2000; subtracting the plain remainder would give
        // -1000, a later second.
        ms -= ((ms % 1000) + 1000) % 1000;
        if (!xmlplist::isKeptDate(ms)) {
            const QDate day = dt.toUTC().date();
            return refused(error, QStringLiteral("the date %1 lies outside %2, the dates a property list keeps")
                                      .arg(QString::asprintf("%d-%02d-%02d", day.year(), day.month(), day.day()),
                                           xmlplist::keptYears()));
        }
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }
    case QMetaType::QStringList:
    case QMetaType::QVariantList:
    case QMetaType::QByteArrayList: {
        QVariantList out;
        const QVariantList list = value.toList();
        out.reserve(list.size());
        for (const QVariant &v : list) {
            // A successful call always gives a valid QVariant, so an invalid one means refusal,
            // and the inner call has already stored the reason.
            QVariant n = normalizedPropertyListValue(v, error);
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
            if (it.key().contains(QChar(0)))
                return refused(error, NulInKey);
            QVariant n = normalizedPropertyListValue(it.value(), error);
            if (!n.isValid())
                return {};
            // The source map is iterated in key order, so the end is always the right place to
            // insert. A hash was sorted by its conversion to a map.
            out.insert(out.cend(), it.key(), n);
        }
        return QVariant(out);
    }
    default:
        return refused(error, QStringLiteral("a value of type %1 has no property-list form")
                                  .arg(QString::fromLatin1(value.typeName() ? value.typeName() : "none")));
    }
}

} // namespace plenar
