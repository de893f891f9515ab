#pragma once
// The copy engine's own errors: a plain-words description naming the side
// (source or destination), with the failing item kept in the underlying error.
#include "platform/core/Error.h"

#include <QStringList>
#include <exception>
#include <string>
#include <vector>

namespace plenar {

inline const QString WalkerErrorDomain = QStringLiteral("WalkerErrorDomain");
inline const QString WalkerExceptionDomain = QStringLiteral("WalkerExceptionDomain");
inline const QString NSOSStatusErrorDomain = QStringLiteral("NSOSStatusErrorDomain");
inline const QString NSFilePathErrorKey = QStringLiteral("NSFilePathErrorKey");
inline const QString NSLocalizedRecoverySuggestionErrorKey = QStringLiteral("NSLocalizedRecoverySuggestionErrorKey");

enum WalkerErrorCode : long {
    WalkerErrorCodeKnown = 0,
    WalkerErrorCodeOther = 1,
    WalkerErrorCodeException = 2,
};

// Localization keys; each value equals its name.
inline const QString WalkerErrorSourceDesc = QStringLiteral("WalkerErrorSourceDesc");
inline const QString WalkerErrorDestDesc = QStringLiteral("WalkerErrorDestDesc");
inline const QString WalkerErrorPermissionError = QStringLiteral("WalkerErrorPermissionError");
inline const QString WalkerErrorFileNotFound = QStringLiteral("WalkerErrorFileNotFound");
inline const QString WalkerErrorNoSpaceLeft = QStringLiteral("WalkerErrorNoSpaceLeft");
inline const QString WalkerErrorOperationCancelled = QStringLiteral("WalkerErrorOperationCancelled");
inline const QString WalkerErrorOtherError = QStringLiteral("WalkerErrorOtherError");
inline const QString WalkerErrorDeleteError = QStringLiteral("WalkerErrorDeleteError");
inline const QString WalkerErrorExceptionError = QStringLiteral("WalkerErrorExceptionError");
inline const QString WalkerErrorBundleTimeOut = QStringLiteral("WalkerErrorBundleTimeOut");
inline const QString WalkerRecoveryBundleTimeOut = QStringLiteral("WalkerRecoveryBundleTimeOut");
inline const QString WalkerErrorBundlesTimeOut = QStringLiteral("WalkerErrorBundlesTimeOut");
inline const QString WalkerRecoveryBundlesTimeOut = QStringLiteral("WalkerRecoveryBundlesTimeOut");
inline const QString WalkerRecoveryUnreadableFolders = QStringLiteral("WalkerRecoveryUnreadableFolders");

// OSStatus values the engine deals in (the capacity query and its callers).
using OSStatus = qint32;
inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus fnfErr = -43;
inline constexpr OSStatus permErr = -54;

// A WalkerError is an Error in WalkerErrorDomain; it adds no fields, so it
// may be passed on as a plain Error without losing anything.
class WalkerError : public Error {
public:
    WalkerError() = default;
    // Domain "WalkerErrorDomain", code 0, the given user info and underlying error.
    WalkerError(const QVariantMap &userInfo, const Error *underlyingError);

    static WalkerError errorFromMacError(qint64 status, const std::string &path, bool isSource);
    static WalkerError errorFromPosixError(int err, const std::string &path, bool isSource);
    // An error of WalkerErrorDomain comes back unchanged; a null error counts
    // as one of another domain.
    static Error errorFromNSError(const Error &error, const std::string &path, bool isSource);
    static WalkerError errorFromDeletion(const Error &error, const std::string &path);
    static WalkerError errorFromException(const std::exception &exception);
    static WalkerError errorFromException(const QString &exceptionDescription);
    // Bundle display names, never empty.
    static WalkerError errorFromTimeoutList(const QStringList &names);
    // Folders of the source (paths below root, never empty) that could not be
    // read while everything else was copied: a permission error on the source
    // naming the first, with all of them in the recovery suggestion.
    static WalkerError errorFromUnreadableFolders(const std::vector<std::string> &paths, const std::string &root);

    // Shows any error in a critical alert sheet on the main window, waits for
    // it to be dismissed, then writes the error and its underlying error to
    // the log. Main thread only; it lives in the engine's interface library.
    static void alertAndLog(const Error &error);

    static bool isWalkerError(const Error &error) { return error.domain == WalkerErrorDomain; }

    const Error *underlyingError() const { return underlying.get(); }
    QString recoverySuggestion() const { return userInfo.value(NSLocalizedRecoverySuggestionErrorKey).toString(); }

    // "a", "a & b", "a, b & c", ...
    static QString joinedNames(const QStringList &names);
    // The colon-separated form of a path that begins with its volume's name.
    static QString hfsStylePath(const std::string &path);
};

// A localized text used as a format with one object placeholder.
QString formatWithObject(const QString &format, const QString &argument);

} // namespace plenar
