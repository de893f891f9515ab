/*
 * Turns XML property-list text into a QVariant tree in one forward pass. read() turns away NUL
 * bytes and hands the rest to a Reader, whose document() finds the root and whose value() picks a
 * conversion by element name, recursing through dictionary() and array() one level deeper each
 * time. A failure is recorded in why_ and raised on the stream, so that the loops end, the calls
 * unwind through their ok() checks and no partial tree comes out. Count and error are not reset,
 * so a Reader serves one document.
 */
#include "XmlPropertyList.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>
#include <QXmlStreamReader>

#include <limits>

namespace plenar::xmlplist {

namespace {

// Streams through the text once and builds each array and dictionary as it
// goes: no per-key lookup into a half-built dictionary, no nesting past the
// limit.
class Reader {
public:
    // Limits are held by reference and must outlive the Reader.
    Reader(const QByteArray &data, const PropertyListLimits &limits) : xml_(data), limits_(limits) {}

    QVariant document(QString *error)
    {
        QVariant root;
        if (xml_.readNextStartElement()) {
            // A root other than plist is taken as the value itself, so a bare dict reads too.
            if (xml_.name() != u"plist") {
                root = value(0);
            } else if (xml_.readNextStartElement()) {
                root = value(0);
                if (ok() && xml_.readNextStartElement())
                    fail(QStringLiteral("it holds more than one value"));
            } else if (ok()) {
                // ok() tells an empty plist from a broken stream, whose own error is reported
                // below.
                fail(QStringLiteral("it holds no value"));
            }
        }
        // On to the end, so that a cut or a second document shows.
        while (ok() && !xml_.atEnd())
            xml_.readNext();
        // A reason from fail() comes first, because fail() raises a stream error as well and would
        // otherwise be reported as an XML fault.
        if (why_.isEmpty() && xml_.hasError())
            why_ = QStringLiteral("it is not a property list: %1 (line %2)")
                       .arg(xml_.errorString())
                       .arg(xml_.lineNumber());
        if (why_.isEmpty() && !root.isValid())
            why_ = QStringLiteral("it is not a property list");
        if (!why_.isEmpty()) {
            if (error)
                *error = why_;
            return {};
        }
        return root;
    }

private:
    bool ok() const { return why_.isEmpty() && !xml_.hasError(); }

    // The first reason wins. After raiseError() the stream yields no more elements, which ends the
    // loops in document(), dictionary() and array().
    void fail(const QString &why)
    {
        if (why_.isEmpty())
            why_ = why;
        xml_.raiseError(why);
    }

    bool counted()
    {
        // The limit itself is allowed: with 3, the third value passes and the fourth fails. Keys
        // count too, so a dictionary with one string uses all three.
        if (++values_ <= limits_.maxValues)
            return true;
        fail(QStringLiteral("it holds more than %1 values").arg(limits_.maxValues));
        return false;
    }

    bool nestable(int depth)
    {
        // The root is at depth 0, so a limit of 1 allows an array but no array inside it. Only
        // dictionaries and arrays ask.
        if (depth < limits_.maxDepth)
            return true;
        fail(QStringLiteral("it is nested more than %1 deep").arg(limits_.maxDepth));
        return false;
    }

    // At the start of the value's element; leaves at its end.
    QVariant value(int depth)
    {
        if (!counted())
            return {};
        const QString name = xml_.name().toString();
        if (name == u"dict")
            return dictionary(depth);
        if (name == u"array")
            return array(depth);
        const bool known = name == u"string" || name == u"key" || name == u"true" || name == u"false"
                           || name == u"integer" || name == u"real" || name == u"date" || name == u"data";
        if (!known) {
            fail(QStringLiteral("it holds an element <%1>, which no property list holds").arg(name));
            return {};
        }
        // Raises a stream error if the element has a child element, and stops at the end tag,
        // where the callers' loops expect to be.
        const QString text = xml_.readElementText();
        // The text of a cut or broken element is no value: the stream's own error tells.
        if (!ok())
            return {};
        // A key outside a dictionary reads as a string, as libplist reads it.
        if (name == u"string" || name == u"key")
            return text;
        if (name == u"true" || name == u"false")
            return QVariant(name == u"true");
        // Numbers and dates lose the white space around them, while strings and keys keep theirs.
        if (name == u"integer")
            return integer(text.trimmed());
        if (name == u"real")
            return real(text.trimmed());
        if (name == u"date")
            return date(text.trimmed());
        // The check against known leaves only data here.
        return data(text);
    }

    QVariant dictionary(int depth)
    {
        if (!nestable(depth))
            return {};
        QVariantMap map;
        while (xml_.readNextStartElement()) {
            if (xml_.name() != u"key") {
                fail(QStringLiteral("a dictionary holds a value without a key"));
                return {};
            }
            if (!counted())
                return {};
            const QString key = xml_.readElementText();
            if (!ok())
                return {};
            // No start element means either that the dictionary ended after a key or that the
            // stream broke; only the first gets this message.
            if (!xml_.readNextStartElement()) {
                if (!ok())
                    return {};
                fail(QStringLiteral("the key \"%1\" has no value").arg(key));
                return {};
            }
            // A repeated key ends up with its last value. Keys out of order still land in their
            // place, as the position given to insert is only a hint.
            QVariant item = value(depth + 1);
            if (!ok())
                return {};
            // Keys come in order as the writer sorts them: each goes in at the end.
            map.insert(map.cend(), key, item);
        }
        return ok() ? QVariant(map) : QVariant();
    }

    QVariant array(int depth)
    {
        if (!nestable(depth))
            return {};
        QVariantList list;
        while (xml_.readNextStartElement()) {
            // A failed value goes in as invalid, but the list is then dropped by the check that
            // follows.
            list.append(value(depth + 1));
            if (!ok())
                return {};
        }
        // The loop ends at the array's end and on a stream error alike, so ok() decides whether
        // the list is complete.
        return ok() ? QVariant(list) : QVariant();
    }

    // Decimal or "0x" hexadecimal; libplist writes a value past the signed
    // range in two's complement, and reads an empty element as 0.
    QVariant integer(const QString &text)
    {
        if (text.isEmpty())
            return QVariant(qint64(0));
        QStringView digits(text);
        // The sign comes off before the prefix, so "-0x10" reads as -16.
        const bool negative = digits.startsWith(u'-');
        if (negative || digits.startsWith(u'+'))
            digits = digits.mid(1);
        int base = 10;
        if (digits.startsWith(u"0x", Qt::CaseInsensitive)) {
            base = 16;
            digits = digits.mid(2);
        }
        bool parsed = false;
        // A second sign is no integer.
        const qulonglong magnitude =
            !digits.isEmpty() && digits.front().isLetterOrNumber() ? digits.toULongLong(&parsed, base) : 0;
        if (!parsed) {
            fail(QStringLiteral("the integer \"%1\" is malformed").arg(text));
            return {};
        }
        // Unsigned arithmetic wraps, so "-9223372036854775808" needs no special case, and
        // 18446744073709551615 becomes -1. Anything larger has already failed to parse.
        return QVariant(static_cast<qint64>(negative ? 0 - magnitude : magnitude));
    }

    QVariant real(const QString &text)
    {
        // Lower case only for comparing the special words; the number is parsed from the text
        // itself, with a dot as decimal point in every locale.
        const QString word = text.toLower();
        if (text.isEmpty())
            return QVariant(0.0);
        if (word == u"nan")
            return QVariant(std::numeric_limits<double>::quiet_NaN());
        if (word == u"+infinity" || word == u"infinity" || word == u"+inf" || word == u"inf")
            return QVariant(std::numeric_limits<double>::infinity());
        if (word == u"-infinity" || word == u"-inf")
            return QVariant(-std::numeric_limits<double>::infinity());
        bool parsed = false;
        const double d = text.toDouble(&parsed);
        if (!parsed) {
            fail(QStringLiteral("the real number \"%1\" is malformed").arg(text));
            return {};
        }
        return QVariant(d);
    }

    QVariant date(const QString &text)
    {
        const QDateTime dt = QDateTime::fromString(text, Qt::ISODate);
        if (!dt.isValid()) {
            fail(QStringLiteral("the date \"%1\" is malformed").arg(text));
            return {};
        }
        const qint64 ms = dt.toMSecsSinceEpoch();
        // Checked on the UTC instant, not the year as written: 1000-01-01T00:30:00+01:00 falls in
        // the year 999 and is refused.
        if (!isKeptDate(ms)) {
            fail(QStringLiteral("it holds a date outside ") + keptYears());
            return {};
        }
        return QVariant(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    }

    QVariant data(const QString &text)
    {
        QByteArray base64 = text.toLatin1();
        // Encoded data is often wrapped and indented, and the strict decoding below would refuse
        // the white space. A character outside Latin-1 has become '?', which it refuses too.
        base64.removeIf([](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
        auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            fail(QStringLiteral("its data is malformed"));
            return {};
        }
        return QVariant(*decoded);
    }

    QXmlStreamReader xml_;
    const PropertyListLimits &limits_;
    // Runs over the whole document and never goes down, so many small arrays count like one large
    // one.
    qsizetype values_ = 0;
    QString why_;
};

// Milliseconds since the epoch, with end excluded: it is the first instant of the year 10000, so
// the last millisecond of 9999 is still inside.
struct DateRange {
    qint64 first;
    qint64 end;
};

const DateRange &dateRange()
{
    static const DateRange range{QDateTime(QDate(1000, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch(),
                                 QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch()};
    return range;
}

} // namespace

bool isKeptDate(qint64 msSinceEpoch)
{
    return msSinceEpoch >= dateRange().first && msSinceEpoch < dateRange().end;
}

QString keptYears()
{
    return QStringLiteral("the years 1000 to 9999");
}

QVariant read(const QByteArray &data, const PropertyListLimits &limits, QString *error)
{
    // The stream refuses it too, less plainly.
    if (data.contains('\0')) {
        if (error)
            *error = QStringLiteral("it holds a NUL byte, which no XML text holds");
        return {};
    }
    return Reader(data, limits).document(error);
}

} // namespace plenar::xmlplist
