/*
 * Builds error values from errno codes or a caller's own domain, chains them, and renders a chain
 * as one line for logs.
 */
#include "Error.h"

#include <cstring>

namespace plenar {

const QString Error::PosixDomain = QStringLiteral("NSPOSIXErrorDomain");

Error Error::fromErrno(int err, const QString &path)
{
    Error e;
    e.domain = PosixDomain;
    e.code = err;
    e.description = QString::fromLocal8Bit(std::strerror(err));
    e.path = path;
    return e;
}

Error Error::make(const QString &domain, long code, const QString &description, const QString &failureReason)
{
    Error e;
    e.domain = domain;
    e.code = code;
    e.description = description;
    e.failureReason = failureReason;
    return e;
}

Error Error::withUnderlying(const Error &u) const
{
    // Works on a copy, so the receiver keeps the cause it had.
    Error e = *this;
    e.underlying = std::make_shared<const Error>(u);
    return e;
}

QString Error::fullDescription() const
{
    // fromErrno(2, "/a") renders as "No such file or directory (NSPOSIXErrorDomain 2) [/a]" in an
    // English locale.
    QString s = QStringLiteral("%1 (%2 %3)").arg(description, domain).arg(code);
    if (!failureReason.isEmpty())
        s += QStringLiteral(": ") + failureReason;
    if (!path.isEmpty())
        s += QStringLiteral(" [") + path + QLatin1Char(']');
    // The recursion ends at the first error without a cause.
    if (underlying)
        s += QStringLiteral("; ") + underlying->fullDescription();
    return s;
}

} // namespace plenar
