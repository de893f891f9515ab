#pragma once
// The project's one error type: what every layer hands back when it fails.
#include <QMetaType>
#include <QString>
#include <QVariantMap>
#include <memory>

namespace plenar {

struct Error {
    QString domain;          // "NSPOSIXErrorDomain" for errno values, or a subsystem's own domain
    long code = 0;           // errno values keep their numbers
    QString description;     // localized description shown to people
    QString failureReason;   // localized failure reason, may be empty
    QString path;            // the file the failure concerns, for display (decoded at the edge)
    std::shared_ptr<const Error> underlying;
    QVariantMap userInfo;    // further keys of the failing operation

    bool isNull() const { return domain.isEmpty() && code == 0; }
    explicit operator bool() const { return !isNull(); }

    static const QString PosixDomain;

    // An errno value as an error of the POSIX domain, with strerror's text.
    static Error fromErrno(int err, const QString &path = {});
    static Error make(const QString &domain, long code, const QString &description,
                      const QString &failureReason = {});
    Error withUnderlying(const Error &e) const;

    // The description, then the failure reason and the underlying errors, for logs.
    QString fullDescription() const;
};

} // namespace plenar

Q_DECLARE_METATYPE(plenar::Error)
