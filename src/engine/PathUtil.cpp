#include "PathUtil.h"

#include "kit/DebugLog.h"
#include "platform/files/FileOps.h"

#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

std::string relativePathFromDirectory(const std::string &target, const std::string &fromPath)
{
    const size_t common = std::min(target.size(), fromPath.size());
    size_t start = 0;
    for (size_t i = 0; i < common && target[i] == fromPath[i]; ++i)
        if (target[i] == '/')
            start = i + 1;
    std::string out;
    for (size_t i = start; i < fromPath.size(); ++i)
        if (fromPath[i] == '/')
            out += "../";
    return out + target.substr(start);
}

OSStatus osStatusOfError(const Error &error, OSStatus fallback)
{
    if (!error.isNull() && error.domain == NSOSStatusErrorDomain)
        return OSStatus(error.code);
    return fallback;
}

OSStatus getVolumeCapacity(const std::string &path, VolumeStats *stats)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fnfErr;
    if (!stats)
        return noErr;
    files::VolumeCapacity capacity;
    const int err = files::volumeCapacity(path, capacity);
    const QString url = QStringLiteral("file://") + QFile::decodeName(QByteArray::fromStdString(path));
    if (err != 0) {
        DebugLog::log(QStringLiteral("%1: (null)").arg(url));
        return osStatusOfError(Error::fromErrno(err), permErr);
    }
    DebugLog::log(QStringLiteral("%1: {total %2, available %3}")
                      .arg(url)
                      .arg(capacity.totalBytes)
                      .arg(capacity.availableBytes));
    stats->totalBytes = capacity.totalBytes;
    stats->freeBytes = capacity.availableBytes;
    return noErr;
}

bool hasExtension(const char *name, const char *extension)
{
    const char *dot = name ? std::strrchr(name, '.') : nullptr;
    return dot && extension && std::strcmp(dot + 1, extension) == 0;
}

namespace {

bool isRegularFileIn(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        DebugLog::logWithFormat("isSparseBundle: %s stat failed: %d\n", path.c_str(), errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        DebugLog::logWithFormat("isSparseBundle: %s st_mode = %4x\n", path.c_str(), unsigned(st.st_mode));
        return false;
    }
    return true;
}

} // namespace

bool isSparseBundle(const char *prefix, const char *name)
{
    if (!hasExtension(name, "sparsebundle"))
        return false;
    const std::string bundle = std::string(prefix ? prefix : "") + name;
    return isRegularFileIn(bundle + "/token") && isRegularFileIn(bundle + "/Info.plist");
}

QString getBundleName(const QString &path, QString *suffix, bool *hasFolder)
{
    static const QRegularExpression expression(
        QStringLiteral("^(.*/)?(([^/]+)_([[:xdigit:]]+)|.+)\\.sparsebundle$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = expression.match(path);
    if (!match.hasMatch()) {
        if (suffix)
            *suffix = QString();
        if (hasFolder)
            *hasFolder = false;
        return QString();
    }
    if (hasFolder)
        *hasFolder = match.capturedStart(1) >= 0 && match.capturedLength(1) > 1;
    if (match.capturedStart(3) >= 0) {
        if (suffix)
            *suffix = match.captured(4);
        return match.captured(3);
    }
    if (suffix)
        *suffix = QString();
    return match.captured(2);
}

QString getBundleName(const std::string &path, QString *suffix, bool *hasFolder)
{
    return getBundleName(QFile::decodeName(QByteArray::fromStdString(path)), suffix, hasFolder);
}

namespace {

constexpr int tokenOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;

bool isBusy(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EBUSY; }

} // namespace

BundleLockResult tryLockBundle(const std::string &bundlePath, int &fd, Error *error)
{
    const std::string token = bundlePath + "/token";
    fd = -1;
    const int err = files::openExclusiveLocked(token, tokenOpenFlags, fd);
    if (err == 0)
        return BundleLocked;
    if (isBusy(err))
        return BundleBusy;
    if (error)
        *error = WalkerError::errorFromPosixError(err, token, true);
    return BundleError;
}

BundleLockResult tryDisableBundle(const std::string &bundlePath, Error *error)
{
    const std::string token = bundlePath + "/token";
    int fd = -1;
    int err = files::openExclusiveLocked(token, tokenOpenFlags, fd);
    if (err == 0) {
        err = fchmod(fd, 0) == 0 ? 0 : errno;
        if (close(fd) != 0 && err == 0)
            err = errno;
        if (err == 0)
            return BundleDisabled;
    } else if (err == EACCES) {
        // An interrupted run leaves the token at 000, which cannot be opened.
        struct stat st;
        if (lstat(token.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0)
            return BundleDisabled;
    } else if (err == ENOENT) {
        return BundleNoToken;
    } else if (isBusy(err)) {
        return BundleBusy;
    }
    if (error)
        *error = WalkerError::errorFromPosixError(err, token, false);
    return BundleError;
}

} // namespace plenar
