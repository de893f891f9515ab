#pragma once
// The error a misused copy job hands back, and the one-line form of an error
// with the chain of errors it wraps.
#include "platform/core/Error.h"

namespace plenar {

class InternalError {
public:
    static const QString Domain; // "InternalErrorDomain"
    enum Code : qint32 {
        CodeNotReady = 0,      // started while executing, finished or not ready
        CodeBadSource = 1,     // the source is not a server backup volume
        CodeBadDestination = 2 // the destination is not a disc volume
    };

    // Logs the text at once, so every internal error is in the log.
    static Error errorWithCode(qint32 code);
};

// The platform-style description of one error: domain, code and user info.
QString errorDescription(const Error &error);
// None for an error that wraps nothing.
const Error *underlyingError(const Error &error);
// The description, then each wrapped error's, each after " «"; closing "»" at the end.
QString fullDescription(const Error &error);

} // namespace plenar
