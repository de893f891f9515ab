#pragma once
// Extended attributes of an item itself: a symbolic link is never followed.
// A failure's error carries the errno as its code.
#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <string>

namespace plenar {

class ExtendedAttribute {
public:
    static bool set(const std::string &name, const QByteArray &data, const std::string &path, Error *error = nullptr);
    // The string's UTF-8 bytes, without a terminating zero.
    static bool set(const std::string &name, const QString &string, const std::string &path, Error *error = nullptr);
    static bool get(const std::string &name, QByteArray *data, const std::string &path, Error *error = nullptr);
    // Fails with EILSEQ when the value is not UTF-8.
    static bool get(const std::string &name, QString *string, const std::string &path, Error *error = nullptr);
    static bool remove(const std::string &name, const std::string &path, Error *error = nullptr);
    // The names in the order listed, each decoded as UTF-8; none gives an empty list.
    static bool list(QStringList *names, const std::string &path, Error *error = nullptr);
};

} // namespace plenar
