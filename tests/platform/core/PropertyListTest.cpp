/*
 * Checks the property-list reader and writer from both sides: what they must accept, with the
 * exact value, and what they must refuse, with a reason. Input comes from shared hostile cases,
 * binary lists built object by object, hand-written XML and the writer's own output. Data is read
 * through propertyListFromData or, from a temporary folder, readPropertyListFile. A refusal shows
 * as an invalid QVariant, or as empty bytes from the writer.
 */
#include "platform/core/PropertyList.h"

#include "HostilePropertyLists.h"
#include "TestSupport.h"

#include <QDateTime>
#include <QPointF>

#include <cmath>
#include <cstring>
#include <limits>
#include <unistd.h>

using namespace plenar;

namespace {

QDateTime utc(int year, int month, int day, int h = 0, int m = 0, int s = 0)
{
    return QDateTime(QDate(year, month, day), QTime(h, m, s), Qt::UTC);
}

// A binary list holding one date, as seconds since 2001.
QByteArray binaryDate(double seconds)
{
    // The bits of the double are copied, not converted, then written most significant byte first
    // after the marker byte. For 1.0 the bits are 0x3FF0000000000000, so the loop appends 3F, F0
    // and six zero bytes. NaN and infinity go through unchanged.
    quint64 bits;
    std::memcpy(&bits, &seconds, sizeof bits);
    QByteArray object(1, char(0x33));
    for (int i = 7; i >= 0; --i)
        object.append(char((bits >> (8 * i)) & 0xff));
    return test::binaryPropertyList({object});
}

// The text goes in as it stands, so a test can give a date that the writer itself would refuse.
QByteArray xmlDate(const char *text)
{
    return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<date>") + text
           + "</date>\n</plist>\n";
}

} // namespace

TEST(PropertyList, HostileDataIsRefusedWithAReason)
{
    for (const test::HostilePropertyList &c : test::hostilePropertyLists()) {
        if (c.kind != test::HostilePropertyList::Bytes)
            continue;
        QString error;
        EXPECT_FALSE(propertyListFromData(c.bytes, &error).isValid()) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

TEST(PropertyList, HostileFilesAreUnreadOrUnreadableAndNamed)
{
    for (const test::HostilePropertyList &c : test::hostilePropertyLists()) {
        for (FollowLinks links : {FollowLinks::Yes, FollowLinks::No}) {
            test::TempDir dir;
            const std::string path = dir / "list.plist";
            test::placeHostilePropertyList(c, path);
            const PropertyListFile file = readPropertyListFile(QString::fromStdString(path), {}, links);
            // These three must be recognised by their kind, not by their content: reading a FIFO
            // that has no writer could block for good. Whatever is of another kind has to come
            // back as Unreadable, in both link modes.
            const bool special = c.kind == test::HostilePropertyList::Fifo
                                 || c.kind == test::HostilePropertyList::Directory
                                 || c.kind == test::HostilePropertyList::Device;
            EXPECT_EQ(file.state, special ? PropertyListFile::NotAFile : PropertyListFile::Unreadable) << c.name;
            EXPECT_FALSE(file.value.isValid()) << c.name;
            EXPECT_TRUE(file.error.contains(QString::fromStdString(path))) << c.name << ": " << file.error.toStdString();
        }
    }
    test::TempDir dir;
    const PropertyListFile missing = readPropertyListFile(dir.qpath() + "/none.plist");
    EXPECT_EQ(missing.state, PropertyListFile::Missing);
}

TEST(PropertyList, LinksAreFollowedOnlyWhenAsked)
{
    test::TempDir dir;
    test::writeFile(dir / "real.plist", xmlPropertyListData(QVariantMap{{"k", true}}).toStdString());
    ASSERT_EQ(symlink("real.plist", (dir / "link.plist").c_str()), 0);
    const QString link = dir.qpath() + "/link.plist";
    EXPECT_EQ(readPropertyListFile(link).value.toMap().value("k"), QVariant(true));
    // The target is a good list, as the call before showed, so this refusal comes from the link
    // alone.
    EXPECT_EQ(readPropertyListFile(link, {}, FollowLinks::No).state, PropertyListFile::NotAFile);
}

TEST(PropertyList, LimitsAreTheCallersOwn)
{
    PropertyListLimits two;
    // The depth limit is inclusive: with 2, two nested levels are read and three are refused, and
    // the message names the caller's number.
    two.maxDepth = 2;
    QString error;
    EXPECT_TRUE(propertyListFromData(test::nestedXmlPropertyList(2), &error, two).isValid()) << error.toStdString();
    EXPECT_FALSE(propertyListFromData(test::nestedXmlPropertyList(3), &error, two).isValid());
    EXPECT_TRUE(error.contains("nested more than 2 deep")) << error.toStdString();
    EXPECT_FALSE(propertyListFromData(test::nestedXmlPropertyList(3, true), nullptr, two).isValid());
    // Each array refers to the next object by index: object 0 holds 1, 1 holds 2, 2 holds 3, and 3
    // is a plain value. That is three arrays deep, one over the limit, while the default limits
    // accept the same bytes.
    const QByteArray chain = test::binaryPropertyList(
        {test::bplistArray({1}), test::bplistArray({2}), test::bplistArray({3}), QByteArray(1, char(0x09))});
    EXPECT_FALSE(propertyListFromData(chain, &error, two).isValid());
    EXPECT_TRUE(error.contains("nested more than 2 deep")) << error.toStdString();
    EXPECT_TRUE(propertyListFromData(chain).isValid());

    const QByteArray list = xmlPropertyListData(QVariantList{1, 2, 3, 4, 5});
    PropertyListLimits small;
    // The size limit is inclusive as well: one byte under the list's length refuses it, the exact
    // length accepts it.
    small.maxBytes = list.size() - 1;
    EXPECT_FALSE(propertyListFromData(list, &error, small).isValid());
    EXPECT_TRUE(error.contains("larger than")) << error.toStdString();
    small.maxBytes = list.size();
    EXPECT_TRUE(propertyListFromData(list, &error, small).isValid());
    small.maxValues = 4;
    EXPECT_FALSE(propertyListFromData(list, &error, small).isValid());
    // Only two objects are stored, but the array refers to object 1 five times. Counting stored
    // objects would give 2 and let it through, so a shared object has to count at each reference;
    // otherwise a few bytes could unfold into a huge tree.
    EXPECT_FALSE(propertyListFromData(test::binaryPropertyList({test::bplistArray({1, 1, 1, 1, 1}),
                                                                QByteArray(1, char(0x09))}),
                                      &error, small)
                     .isValid());
}

TEST(PropertyList, BinaryStringsKeepANulCharacter)
{
    // Object 0 is the dictionary, its key is object 1 and its value object 2. The string's length
    // of 4 is given because a constructor taking only the pointer would stop at the NUL, after one
    // character.
    const QByteArray list = test::binaryPropertyList(
        {test::bplistDictionary({1}, {2}), test::bplistAsciiString("k"), test::bplistUtf16String(std::u16string(u"a\u0000b\u00e9", 4))});
    QString error;
    const QVariant v = propertyListFromData(list, &error);
    ASSERT_TRUE(v.isValid()) << error.toStdString();
    EXPECT_EQ(v.toMap().value("k").toString(), QString::fromUtf16(u"a\u0000b\u00e9", 4));
}

TEST(PropertyList, DatesKeepTheirValueOverTheWholeRange)
{
    const QDateTime dates[] = {
        utc(1000, 1, 1),
        utc(1900, 1, 1),
        utc(1932, 12, 13, 20, 45, 52), // the earliest second a 32-bit count from 2001 reaches
        utc(1970, 1, 1),
        utc(2001, 1, 1),
        utc(2069, 1, 1),
        utc(2069, 1, 19, 3, 14, 8), // the first second past it
        utc(2069, 12, 31, 23, 59, 59),
        utc(4001, 1, 1),
        utc(9999, 12, 31, 23, 59, 59),
    };
    for (const QDateTime &date : dates) {
        const QByteArray xml = xmlPropertyListData(QVariantList{date});
        ASSERT_FALSE(xml.isEmpty()) << date.toString(Qt::ISODate).toStdString();
        QString error;
        const QVariant back = propertyListFromData(xml, &error);
        EXPECT_EQ(back.toList().value(0), QVariant(date)) << date.toString(Qt::ISODate).toStdString() << error.toStdString();
        // 978307200 is the Unix time of 2001-01-01 UTC, where the binary count starts. That date
        // gives 0, and 1970-01-01 gives -978307200.
        const double seconds = double(date.toSecsSinceEpoch() - 978307200);
        EXPECT_EQ(propertyListFromData(binaryDate(seconds)), QVariant(date)) << date.toString(Qt::ISODate).toStdString();
    }
    // Fixed text is read too, because a mistake shared by writer and reader would cancel out in
    // the XML round trip above.
    EXPECT_EQ(propertyListFromData(xmlDate("4001-01-01T00:00:00Z")), QVariant(utc(4001, 1, 1)));
}

TEST(PropertyList, DatesOutsideTheRangeAreRefused)
{
    // The last second before the range, the first one after it, and an invalid date. Each sits
    // inside a container, so the check has to reach nested values.
    for (const QDateTime &date : {utc(999, 12, 31, 23, 59, 59), utc(10000, 1, 1), QDateTime()}) {
        QString error;
        EXPECT_FALSE(normalizedPropertyListValue(QVariantMap{{"d", date}}, &error).isValid());
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(xmlPropertyListData(QVariantList{date}).isEmpty());
    }
    // Every ordered comparison with NaN is false, so a check that only asks whether a value is too
    // small or too large would let it pass. The other extremes do not fit a 64-bit count and must
    // be refused before any conversion to one.
    const QByteArray far[] = {xmlDate("0999-12-31T23:59:59Z"), binaryDate(1e300), binaryDate(-1e300),
                              binaryDate(std::numeric_limits<double>::quiet_NaN()),
                              binaryDate(std::numeric_limits<double>::infinity())};
    for (const QByteArray &list : far) {
        QString error;
        EXPECT_FALSE(propertyListFromData(list, &error).isValid());
        EXPECT_TRUE(error.contains("a date outside the years 1000 to 9999")) << error.toStdString();
    }
}

TEST(PropertyList, WhatXmlCannotHoldIsRefusedWithAReason)
{
    // The reason is a fragment that has to occur in the error; for the point it is the type's
    // name. Explicit lengths keep the NUL inside the strings.
    const struct {
        const char *what;
        QVariant value;
        const char *reason;
    } cases[] = {
        {"a NUL in a string", QString::fromUtf16(u"a\u0000b", 3), "NUL character"},
        {"a NUL in a key", QVariantMap{{QString::fromUtf16(u"a\u0000b", 3), true}}, "NUL character"},
        {"a NUL deep inside", QVariantList{QVariantMap{{"k", QVariantList{QString::fromUtf16(u"\u0000", 1)}}}}, "NUL character"},
        {"no property-list type", QVariant::fromValue(QPointF(1, 2)), "QPointF"},
    };
    for (const auto &c : cases) {
        QString error;
        EXPECT_FALSE(normalizedPropertyListValue(c.value, &error).isValid()) << c.what;
        EXPECT_TRUE(error.contains(c.reason)) << c.what << ": " << error.toStdString();
        EXPECT_TRUE(xmlPropertyListData(c.value).isEmpty()) << c.what;
    }
}

TEST(PropertyList, TheXmlFormReadsAsLibplistWritesIt)
{
    const auto list = [](const QByteArray &body) {
        return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n")
               + body + "\n</plist>\n";
    };
    // Blanks are ignored around integers and inside data but kept in strings. So " 0x1F " is 1 *
    // 16 + 15 = 31, and an empty integer element is 0. When a key occurs twice the later value
    // wins, and the plist element itself may be absent.
    const struct {
        const char *what;
        QByteArray xml;
        QVariant value;
    } readable[] = {
        {"entities and a comment", list("<!-- a note --><string>&lt;a&gt; &amp; &#x41;&#233;</string>"),
         QString::fromUtf8("<a> & A\xc3\xa9")},
        {"CDATA", list("<string><![CDATA[<not a tag>]]></string>"), QStringLiteral("<not a tag>")},
        {"whitespace kept in a string", list("<string>  two  spaces </string>"), QStringLiteral("  two  spaces ")},
        {"integers", list("<array><integer>-5</integer><integer> 0x1F </integer><integer/>"
                          "<integer>-9223372036854775799</integer></array>"),
         QVariantList{qint64(-5), qint64(31), qint64(0), qint64(-9223372036854775799)}},
        {"reals", list("<array><real>0.10000000000000001</real><real>3</real><real>-infinity</real></array>"),
         QVariantList{0.1, 3.0, -std::numeric_limits<double>::infinity()}},
        {"data over lines", list("<data>\n\tAAH/\n\t</data>"), QByteArray("\x00\x01\xff", 3)},
        {"booleans and empty containers", list("<array><true/><false/><array/><dict/></array>"),
         QVariantList{true, false, QVariantList{}, QVariantMap{}}},
        {"a key alone reads as a string", list("<key>k</key>"), QStringLiteral("k")},
        {"the later of two equal keys", list("<dict><key>k</key><true/><key>k</key><false/></dict>"),
         QVariantMap{{"k", false}}},
        {"no plist element", "<?xml version=\"1.0\"?><dict><key>k</key><integer>1</integer></dict>",
         QVariantMap{{"k", qint64(1)}}},
    };
    for (const auto &c : readable) {
        QString error;
        EXPECT_EQ(propertyListFromData(c.xml, &error), c.value) << c.what << ": " << error.toStdString();
    }
    // A list has exactly one root value, so both an empty plist element and one with two values
    // are errors. A NUL is refused as a character reference, although the binary form may carry
    // one.
    const struct {
        const char *what;
        QByteArray xml;
    } unreadable[] = {
        {"a value without a key", list("<dict><string>v</string></dict>")},
        {"a key without a value", list("<dict><key>k</key></dict>")},
        {"an element of no property list", list("<set><true/></set>")},
        {"a malformed integer", list("<integer>12abc</integer>")},
        {"two signs", list("<integer>--1</integer>")},
        {"a malformed real", list("<real>one</real>")},
        {"a malformed date", list("<date>yesterday</date>")},
        {"malformed data", list("<data>**</data>")},
        {"two values", list("<true/><false/>")},
        {"a plist element without a value", list("")},
        {"an element inside a string", list("<string>a<b/></string>")},
        {"a NUL character reference", list("<string>&#0;</string>")},
    };
    for (const auto &c : unreadable) {
        QString error;
        EXPECT_FALSE(propertyListFromData(c.xml, &error).isValid()) << c.what;
        EXPECT_FALSE(error.isEmpty()) << c.what;
    }
}
