#pragma once
// Property lists as QVariant trees. Booleans, signed 64-bit integers, reals,
// strings, dates, data, arrays and dictionaries map to bool, qint64, double,
// QString, QDateTime (UTC, whole seconds, as XML keeps them), QByteArray,
// QVariantList and QVariantMap. The XML form is read with Qt's stream reader
// and written by libplist; the binary form is read by libplist once its
// structure has been checked.
//
// Reading is meant for data from outside: it never blocks on a FIFO or a
// device, never reads past a size cap, never nests deeper than a cap, and
// never lets a binary list's shared objects expand past a count of values.
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <string>

namespace plenar {

struct PropertyListLimits {
    qsizetype maxBytes = 4 * 1024 * 1024;
    // Arrays and dictionaries inside one another.
    int maxDepth = 64;
    // Values of every kind, keys, arrays and dictionaries included.
    qsizetype maxValues = 1000000;
};

// XML or binary; an invalid value (and *error set) when the data is no
// property list, or one past a limit.
QVariant propertyListFromData(const QByteArray &data, QString *error = nullptr,
                              const PropertyListLimits &limits = {});

struct PropertyListFile {
    enum State {
        Read,
        Missing,
        // Something other than a regular file is there (a FIFO, a device, a
        // directory; a symbolic link when links are not followed). Never read.
        NotAFile,
        // A regular file that cannot be read, is past a limit or is no property list.
        Unreadable,
    };
    State state = Missing;
    QVariant value;
    // Names the file; empty when read.
    QString error;
};
enum class FollowLinks { Yes, No };
PropertyListFile readPropertyListFile(const QString &path, const PropertyListLimits &limits = {},
                                      FollowLinks links = FollowLinks::Yes);
// The same for a path in the file system's own bytes.
PropertyListFile readPropertyListFile(const std::string &nativePath, const PropertyListLimits &limits = {},
                                      FollowLinks links = FollowLinks::Yes);

// XML text of the value; empty when the value has no property-list form.
QByteArray xmlPropertyListData(const QVariant &value);

// The value in the types a property list gives back when read (int becomes
// qint64, a string list a list of strings, a hash a map...). Invalid, with
// *error, when the value or something inside it has no form that reads back
// as itself: a type a property list does not hold, a NUL character in a
// string or a key (XML holds none), a date outside the years 1000 to 9999
// (the dates the XML form writes and reads exactly).
QVariant normalizedPropertyListValue(const QVariant &value, QString *error = nullptr);

} // namespace plenar
