/*
 * Turns failures from different sources into errors of one domain, with a localized text for the
 * user and the technical cause kept underneath. The factories choose a message by error code and
 * name the source or destination side in it; most of them build on sided, which fills in domain,
 * code and text. errorFromNSError sends an error to the factory for its domain, and errors that
 * are already in the Walker domain pass through it unchanged.
 */
#include "WalkerError.h"

#include "kit/Localized.h"

#include <QFile>
#include <cerrno>
#include <sys/stat.h>

namespace plenar {

namespace {

const QString NSLocalizedDescriptionKey = QStringLiteral("NSLocalizedDescription");

// The description lives in the description field and, as the user info
// always carries it, there too.
void setDescription(Error &e, const QString &text)
{
    e.description = text;
    e.userInfo.insert(NSLocalizedDescriptionKey, text);
}

QString sideWord(bool isSource)
{
    return appLocalizedString(isSource ? WalkerErrorSourceDesc : WalkerErrorDestDesc);
}

WalkerError sided(const QString &key, bool isSource, long code)
{
    WalkerError e;
    e.domain = WalkerErrorDomain;
    e.code = code;
    setDescription(e, formatWithObject(appLocalizedString(key), sideWord(isSource)));
    return e;
}

// Works on its own copy and records the path both as a field and in the user info.
Error withPath(Error e, const std::string &path)
{
    e.path = QFile::decodeName(QByteArray::fromStdString(path));
    e.userInfo.insert(NSFilePathErrorKey, e.path);
    return e;
}

} // namespace

// Puts argument in place of the first "%@", or of "%1" when there is no "%@". "Cannot read %@"
// with "disk" gives "Cannot read disk". A format with neither comes back unchanged, without the
// argument.
QString formatWithObject(const QString &format, const QString &argument)
{
    QString out = format;
    const qsizetype at = out.indexOf(QLatin1String("%@"));
    if (at >= 0)
        out.replace(at, 2, argument);
    else if (out.contains(QLatin1String("%1")))
        out = out.arg(argument);
    return out;
}

// The description is taken from info and is empty if info has none. The underlying error is
// copied, so the caller's may go away.
WalkerError::WalkerError(const QVariantMap &info, const Error *underlyingError)
{
    domain = WalkerErrorDomain;
    code = WalkerErrorCodeKnown;
    userInfo = info;
    description = info.value(NSLocalizedDescriptionKey).toString();
    if (underlyingError)
        underlying = std::make_shared<const Error>(*underlyingError);
}

WalkerError WalkerError::errorFromMacError(qint64 status, const std::string &path, bool isSource)
{
    WalkerError e;
    if (status == permErr)
        e = sided(WalkerErrorPermissionError, isSource, WalkerErrorCodeKnown);
    else if (status == fnfErr)
        e = sided(WalkerErrorFileNotFound, isSource, WalkerErrorCodeKnown);
    else
        e = sided(WalkerErrorOtherError, isSource, WalkerErrorCodeOther);
    Error u = Error::make(NSOSStatusErrorDomain, long(status), QStringLiteral("OSStatus error %1").arg(status));
    e.underlying = std::make_shared<const Error>(withPath(u, path));
    return e;
}

WalkerError WalkerError::errorFromPosixError(int err, const std::string &path, bool isSource)
{
    WalkerError e;
    // Codes with a message of their own count as known; the rest share a general text and the code
    // for other errors. ERANGE is reported like a full disc.
    switch (err) {
    case EPERM:
    case EACCES:
        e = sided(WalkerErrorPermissionError, isSource, WalkerErrorCodeKnown);
        break;
    case ENOENT:
        e = sided(WalkerErrorFileNotFound, isSource, WalkerErrorCodeKnown);
        break;
    case ENOSPC:
    case ERANGE:
        e = sided(WalkerErrorNoSpaceLeft, isSource, WalkerErrorCodeKnown);
        break;
    case ECANCELED:
        e = sided(WalkerErrorOperationCancelled, isSource, WalkerErrorCodeKnown);
        break;
    default:
        e = sided(WalkerErrorOtherError, isSource, WalkerErrorCodeOther);
        break;
    }
    // The exact errno and the path stay available here, since several codes share one message.
    e.underlying = std::make_shared<const Error>(withPath(Error::fromErrno(err), path));
    return e;
}

Error WalkerError::errorFromNSError(const Error &error, const std::string &path, bool isSource)
{
    // A null error still gives a general message, with nothing underneath.
    if (error.isNull())
        return sided(WalkerErrorOtherError, isSource, WalkerErrorCodeOther);
    // Already worded for the user. Wrapping it again would hide its more precise message behind a
    // general one.
    if (error.domain == WalkerErrorDomain)
        return error;
    WalkerError e;
    if (error.domain == NSOSStatusErrorDomain)
        e = errorFromMacError(error.code, path, isSource);
    else if (error.domain == Error::PosixDomain)
        e = errorFromPosixError(int(error.code), path, isSource);
    else
        e = sided(WalkerErrorOtherError, isSource, WalkerErrorCodeOther);
    // The given error already names its item.
    e.underlying = std::make_shared<const Error>(error);
    return e;
}

WalkerError WalkerError::errorFromDeletion(const Error &error, const std::string &path)
{
    QVariantMap info;
    info.insert(NSLocalizedDescriptionKey,
                formatWithObject(appLocalizedString(WalkerErrorDeleteError), hfsStylePath(path)));
    return WalkerError(info, error.isNull() ? nullptr : &error);
}

WalkerError WalkerError::errorFromException(const std::exception &exception)
{
    return errorFromException(QString::fromLocal8Bit(exception.what()));
}

// The user sees a general text; what the exception said is kept only in the underlying error.
WalkerError WalkerError::errorFromException(const QString &exceptionDescription)
{
    WalkerError e;
    e.domain = WalkerErrorDomain;
    e.code = WalkerErrorCodeException;
    setDescription(e, appLocalizedString(WalkerErrorExceptionError));
    e.underlying = std::make_shared<const Error>(
        Error::make(WalkerExceptionDomain, WalkerErrorCodeException, exceptionDescription));
    return e;
}

WalkerError WalkerError::errorFromTimeoutList(const QStringList &names)
{
    WalkerError e;
    e.domain = WalkerErrorDomain;
    e.code = WalkerErrorCodeKnown;
    // value(0) gives an empty string for an empty list, so no names at all is handled here too.
    if (names.size() <= 1) {
        setDescription(e, formatWithObject(appLocalizedString(WalkerErrorBundleTimeOut), names.value(0)));
        e.userInfo.insert(NSLocalizedRecoverySuggestionErrorKey, appLocalizedString(WalkerRecoveryBundleTimeOut));
        return e;
    }
    setDescription(e, formatWithObject(appLocalizedString(WalkerErrorBundlesTimeOut), joinedNames(names)));
    e.userInfo.insert(NSLocalizedRecoverySuggestionErrorKey, appLocalizedString(WalkerRecoveryBundlesTimeOut));
    return e;
}

WalkerError WalkerError::errorFromUnreadableFolders(const std::vector<std::string> &paths, const std::string &root)
{
    // The underlying error can name one item only, so it takes the first folder, or the root if
    // the list is empty. The suggestion below names them all.
    WalkerError e = errorFromPosixError(EACCES, paths.empty() ? root : paths.front(), true);
    QStringList names;
    for (const std::string &path : paths) {
        // Folders below the root are shown without it: with root "/src", "/src/a/b" becomes
        // "/a/b". The root itself is shown in full, as nothing would be left of it.
        const bool below = path.size() > root.size() && path.compare(0, root.size(), root) == 0;
        names << QFile::decodeName(QByteArray::fromStdString(below ? path.substr(root.size()) : path));
    }
    e.userInfo.insert(NSLocalizedRecoverySuggestionErrorKey,
                      formatWithObject(appLocalizedString(WalkerRecoveryUnreadableFolders), joinedNames(names)));
    return e;
}

// Three names give "a, b & c", two give "a & b". The loop stops before the last name, which gets
// the ampersand.
QString WalkerError::joinedNames(const QStringList &names)
{
    if (names.size() < 2)
        return names.value(0);
    QString list = names.first();
    for (qsizetype i = 1; i + 1 < names.size(); ++i)
        list += QStringLiteral(", ") + names[i];
    return list + QStringLiteral(" & ") + names.last();
}

// Writes a path with colons, starting at the volume's name. If a volume is mounted at "/mnt/disk",
// "/mnt/disk/a/b" becomes "disk:a:b"; on the root volume "/home/x" becomes "File System:home:x".
QString WalkerError::hfsStylePath(const std::string &path)
{
    // Split into components, then find the mount point: the deepest existing
    // prefix whose device differs from its parent's (or the root).
    std::vector<std::string> parts;
    for (size_t at = 0; at < path.size();) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        // Empty components are dropped, so doubled and trailing slashes make no difference.
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    auto prefix = [&](size_t n) {
        std::string p;
        for (size_t i = 0; i < n; ++i)
            p += "/" + parts[i];
        // No components at all stand for the root, which the comparison with a parent needs at n =
        // 1.
        return p.empty() ? std::string("/") : p;
    };
    // The item may be gone already, so the search climbs to the deepest part that still exists.
    size_t existing = parts.size();
    struct stat st;
    while (existing > 0 && lstat(prefix(existing).c_str(), &st) != 0)
        --existing;
    size_t mountDepth = 0;
    // Going from the deepest part upwards finds the innermost volume when one is mounted inside
    // another.
    for (size_t n = existing; n > 0; --n) {
        struct stat here, parent;
        if (lstat(prefix(n).c_str(), &here) == 0 && lstat(prefix(n - 1).c_str(), &parent) == 0
            && here.st_dev != parent.st_dev) {
            mountDepth = n;
            break;
        }
    }
    auto component = [](const std::string &bytes) {
        // A colon cannot stand in a colon-separated path; such paths show it as "/".
        return QFile::decodeName(QByteArray::fromStdString(bytes)).replace(QLatin1Char(':'), QLatin1Char('/'));
    };
    QString out = mountDepth > 0 ? component(parts[mountDepth - 1]) : QStringLiteral("File System");
    // Components that no longer exist are written out as well, so the full path is shown.
    for (size_t i = mountDepth; i < parts.size(); ++i)
        out += QLatin1Char(':') + component(parts[i]);
    return out;
}

} // namespace plenar
