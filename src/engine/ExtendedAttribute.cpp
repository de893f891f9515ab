/*
 * Turns the errno results of the platform's attribute calls into a bool and an Error. The string
 * forms convert to or from UTF-8 and go through the byte forms, so both store the same bytes.
 */
#include "ExtendedAttribute.h"

#include "kit/Extensions.h"
#include "platform/files/ExtendedAttributes.h"

#include <QFile>
#include <cerrno>
#include <vector>

namespace plenar {

namespace {

// On success *error is left as it was, so a caller must go by the return value and not by an error
// it passed in earlier.
bool answer(int err, const std::string &path, Error *error)
{
    if (err != 0 && error)
        *error = Error::fromErrno(err, QFile::decodeName(QByteArray::fromStdString(path)));
    return err == 0;
}

} // namespace

bool ExtendedAttribute::set(const std::string &name, const QByteArray &data, const std::string &path, Error *error)
{
    return answer(files::setXattr(path, name, data.toStdString()), path, error);
}

bool ExtendedAttribute::set(const std::string &name, const QString &string, const std::string &path, Error *error)
{
    return set(name, string.toUtf8(), path, error);
}

bool ExtendedAttribute::get(const std::string &name, QByteArray *data, const std::string &path, Error *error)
{
    std::string value;
    const int err = files::getXattr(path, name, value);
    // data may be null, which makes the call a plain test that the attribute can be read.
    if (err == 0 && data)
        *data = QByteArray::fromStdString(value);
    return answer(err, path, error);
}

bool ExtendedAttribute::get(const std::string &name, QString *string, const std::string &path, Error *error)
{
    QByteArray data;
    if (!get(name, &data, path, error))
        return false;
    // The read has succeeded by now; text that does not decode still fails the call, and *string
    // stays untouched.
    const std::optional<QString> text = stringWithUTF8Data(data);
    if (!text)
        return answer(EILSEQ, path, error);
    if (string)
        *string = *text;
    return true;
}

bool ExtendedAttribute::remove(const std::string &name, const std::string &path, Error *error)
{
    return answer(files::removeXattr(path, name), path, error);
}

bool ExtendedAttribute::list(QStringList *names, const std::string &path, Error *error)
{
    std::vector<std::string> raw;
    const int err = files::listXattrs(path, raw);
    // The caller's list is cleared only after a successful read, so a failure leaves its old
    // content.
    if (err == 0 && names) {
        names->clear();
        for (const std::string &n : raw)
            names->append(QString::fromUtf8(n.data(), qsizetype(n.size())));
    }
    return answer(err, path, error);
}

} // namespace plenar
