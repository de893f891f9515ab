/*
 * Makes the error for internal failures and turns errors into text. errorWithCode puts the code
 * into a localized text and logs it before returning the error. fullDescription follows the chain
 * of wrapped errors by calling itself, with errorDescription giving the text of each link.
 */
#include "InternalError.h"

#include "DebugLog.h"
#include "Localized.h"

#include <QRegularExpression>
#include <QStringList>

namespace plenar {

const QString InternalError::Domain = QStringLiteral("InternalErrorDomain");

Error InternalError::errorWithCode(qint32 code)
{
    // The table's text is a printf-style format with one integer.
    QString text = appLocalizedString(QStringLiteral("InternalError"));
    // Matches %d, %i, %ld, %lld and the like, or %@; the first match alone is replaced. A text
    // without one, such as the bare key when the table lacks it, is used unchanged.
    static const QRegularExpression conversion(QStringLiteral("%(l{0,2}[di]|@)"));
    const QRegularExpressionMatch m = conversion.match(text);
    if (m.hasMatch())
        text.replace(m.capturedStart(), m.capturedLength(), QString::number(code));
    DebugLog::log(text);
    return Error::make(Domain, code, text);
}

QString errorDescription(const Error &error)
{
    QStringList info;
    if (!error.description.isEmpty())
        info << QStringLiteral("NSLocalizedDescription=%1").arg(error.description);
    if (!error.failureReason.isEmpty())
        info << QStringLiteral("NSLocalizedFailureReason=%1").arg(error.failureReason);
    if (!error.path.isEmpty())
        info << QStringLiteral("NSFilePath=%1").arg(error.path);
    for (auto it = error.userInfo.cbegin(); it != error.userInfo.cend(); ++it)
        info << QStringLiteral("%1=%2").arg(it.key(), it.value().toString());
    // Domain D, code 1 and description x give: Error Domain=D Code=1 "x"
    // UserInfo={NSLocalizedDescription=x}.
    QString s = QStringLiteral("Error Domain=%1 Code=%2").arg(error.domain).arg(error.code);
    if (!error.description.isEmpty())
        s += QStringLiteral(" \"%1\"").arg(error.description);
    if (!info.isEmpty())
        s += QStringLiteral(" UserInfo={%1}").arg(info.join(QStringLiteral(", ")));
    return s;
}

const Error *underlyingError(const Error &error)
{
    // The error keeps ownership: do not delete the pointer or use it once the error is gone.
    return error.underlying.get();
}

QString fullDescription(const Error &error)
{
    const Error *inner = underlyingError(error);
    if (!inner)
        return errorDescription(error);
    // A wrapping B wrapping C gives A «B «C»».
    return QStringLiteral("%1 «%2»").arg(errorDescription(error), fullDescription(*inner));
}

} // namespace plenar
