/*
 * Works out relative link paths, measures volumes, and recognizes, names and claims sparse
 * bundles. A bundle is judged by its extension first and then by the files inside it; the
 * descriptor-based tests open its folder without following a link. Claiming turns on the token:
 * tryLockBundle leaves it open and locked for the caller, while tryDisableBundle holds the lock
 * just long enough to clear the permission bits. The claiming functions that take a path open the
 * folder they need and hand over to those that take a descriptor.
 */
#include "PathUtil.h"

#include "kit/DebugLog.h"
#include "platform/files/FdUtil.h"
#include "platform/files/FileOps.h"
#include "platform/files/FileStat.h"
#include "platform/files/RemoveTree.h"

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
    // start moves only past a slash, so names that merely begin alike are not shared folders: for
    // target /a/bc/x and fromPath /a/bd/y the texts agree up to "/a/b", but start stays at 3. One
    // slash is left in "bd/y", which gives "../bc/x". Two items of one folder give the bare name.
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
    // stat follows links, so a link to a folder passes. Any failure to look at the path counts as
    // fnfErr, the code on which Walker tries to create a missing destination.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fnfErr;
    if (!stats)
        return noErr;
    files::VolumeCapacity capacity;
    const int err = files::volumeCapacity(path, capacity);
    const QString url = QStringLiteral("file://") + QFile::decodeName(QByteArray::fromStdString(path));
    // On failure stats keeps what it held, so the caller must look at the code before using the
    // numbers.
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
    // The last dot counts: "a.b.sparsebundle" has the extension "sparsebundle". A null name, a
    // null extension or a name without a dot gives false.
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

bool isSparseBundleAt(int folder, const char *name)
{
    if (!hasExtension(name, "sparsebundle"))
        return false;
    // O_PATH asks for no read permission on the bundle folder; with O_DIRECTORY and O_NOFOLLOW a
    // link in its place fails to open.
    files::Fd bundle(::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const char *file : {"token", "Info.plist"}) {
        files::StatRecord st;
        // After a failed open this takes the errno openat left; the loop then returns in its first
        // round, before another call could replace it.
        const int err = bundle.valid() ? files::statItemAt(bundle.get(), file, st) : errno;
        if (err) {
            DebugLog::logWithFormat("isSparseBundle: %s/%s stat failed: %d\n", name, file, err);
            return false;
        }
        if (!st.isRegular()) {
            DebugLog::logWithFormat("isSparseBundle: %s/%s st_mode = %4x\n", name, file, st.mode);
            return false;
        }
    }
    return true;
}

// err is nonzero exactly when the result is CannotBeExamined. A folder with the extension but no
// token is an ordinary folder, whereas a token that exists but cannot be looked at must not pass
// for a missing one.
SourceBundle examineSourceBundle(int folder, const char *name, int &err)
{
    err = 0;
    if (!hasExtension(name, "sparsebundle"))
        return SourceBundle::NotABundle;
    // A bundle is copied whole or not at all: its folder must be listable.
    files::Fd bundle(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!bundle.valid()) {
        err = errno;
        return SourceBundle::CannotBeExamined;
    }
    files::StatRecord token, info, bands;
    err = files::statItemAt(bundle.get(), "token", token);
    if (err == ENOENT) {
        err = 0;
        return SourceBundle::NotABundle;
    }
    // The lookup succeeds on a link and describes the link itself, so the refusal needs an errno
    // of its own: ELOOP, as an open with O_NOFOLLOW would give.
    if (err == 0 && token.isSymlink())
        err = ELOOP;
    if (err)
        return SourceBundle::CannotBeExamined;
    if (!token.isRegular())
        return SourceBundle::NotABundle;
    err = files::statItemAt(bundle.get(), "Info.plist", info);
    if (err == ENOENT) {
        // Without it the bands cannot be read as a disc, yet they are the backup.
        err = files::statItemAt(bundle.get(), "bands", bands) == 0 ? ENOENT : 0;
        return err ? SourceBundle::CannotBeExamined : SourceBundle::NotABundle;
    }
    if (err == 0 && info.isSymlink())
        err = ELOOP;
    if (err)
        return SourceBundle::CannotBeExamined;
    return info.isRegular() ? SourceBundle::Bundle : SourceBundle::NotABundle;
}

QString getBundleName(const QString &path, QString *suffix, bool *hasFolder)
{
    // Group 1 is the folder, 2 the whole name, 3 the machine and 4 the suffix. The split is at the
    // last underscore, and any run of hex digits after it will do: "a_b_12" gives "a_b" and "12".
    // "My_Mac" has no hexadecimal tail and stays whole through the second alternative.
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
    // A group that took no part has the start -1. The length test leaves out the bare "/":
    // "/Mac.sparsebundle" gives false, "/x/Mac.sparsebundle" true.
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

// O_NONBLOCK keeps the open from hanging when a FIFO stands under the token's name; O_NOFOLLOW
// turns a link there into ELOOP.
constexpr int tokenOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;

bool isBusy(int err) { return err == EWOULDBLOCK || err == EAGAIN || err == EBUSY; }

} // namespace

namespace {

// The bundle folder at path, opened without following its last name.
int openBundle(const std::string &bundlePath, files::Fd &out)
{
    std::string folder, name;
    files::splitPath(bundlePath, folder, name);
    // Links on the way to the parent are followed; the bundle's own name, opened next, is the one
    // that must not be a link.
    files::Fd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return errno;
    out.reset(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return out.valid() ? 0 : errno;
}

} // namespace

BundleLockResult tryLockBundle(int bundle, const std::string &bundlePath, int &fd, Error *error)
{
    fd = -1;
    const int err = files::openExclusiveLocked(files::At{bundle, "token"}, tokenOpenFlags, fd);
    if (err == 0)
        return BundleLocked;
    if (isBusy(err))
        return BundleBusy;
    // The last argument tells the source (true) from the destination: tryDisableBundle passes
    // false.
    if (error)
        *error = WalkerError::errorFromPosixError(err, bundlePath + "/token", true);
    return BundleError;
}

BundleLockResult tryLockBundle(const std::string &bundlePath, int &fd, Error *error)
{
    fd = -1;
    files::Fd bundle;
    if (const int err = openBundle(bundlePath, bundle)) {
        if (error)
            *error = WalkerError::errorFromPosixError(err, bundlePath + "/token", true);
        return BundleError;
    }
    // The folder handle only serves to find the token; the lock lives on in fd after the handle is
    // gone.
    return tryLockBundle(bundle.get(), bundlePath, fd, error);
}

// The token is opened with an exclusive lock before it is changed, so a bundle in use comes back
// as BundleBusy with its bits untouched. When the open fails, the errno decides whether the token
// is already marked, missing, held by another, or something to remove.
BundleLockResult tryDisableBundle(const files::At &at, const std::string &bundlePath, Error *error)
{
    const std::string token = bundlePath + "/token";
    auto failed = [&](int err) {
        // ELOOP and ENOTDIR mean that the bundle's name is a link or no folder, so the error names
        // the bundle; other codes name the token.
        if (error)
            *error = WalkerError::errorFromPosixError(err, err == ELOOP || err == ENOTDIR ? bundlePath : token, false);
        return BundleError;
    };
    files::Fd bundle(::openat(at.dir, at.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!bundle.valid())
        return errno == ENOENT ? BundleNoToken : failed(errno);
    int fd = -1;
    int err = files::openExclusiveLocked(files::At{bundle.get(), "token"}, tokenOpenFlags, fd);
    if (err == 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
            close(fd);
            err = ELOOP; // no file to mark: removed below, like a link
        } else {
            // The bits are changed through the locked descriptor, not by name, so the file marked
            // is the file locked. A failing close counts too, but does not replace an earlier
            // error.
            err = fchmod(fd, 0) == 0 ? 0 : errno;
            if (close(fd) != 0 && err == 0)
                err = errno;
            if (err == 0)
                return BundleDisabled;
            return failed(err);
        }
    }
    files::StatRecord st;
    if (err == EACCES) {
        // An interrupted run leaves the token at 000, which cannot be opened.
        if (files::statItemAt(bundle.get(), "token", st) == 0 && st.isRegular() && (st.mode & 0777) == 0)
            return BundleDisabled;
    } else if (err == ENOENT) {
        return BundleNoToken;
    } else if (isBusy(err)) {
        return BundleBusy;
    } else if (err == ELOOP || err == ENXIO || err == EISDIR) {
        // Something else than a file stands where the token belongs: it goes,
        // and the source's token takes its place at the end.
        if (files::statItemAt(bundle.get(), "token", st) == 0 && !st.isRegular()) {
            Error removeErr;
            if (files::removeTree(files::At{bundle.get(), "token"}, token, {}, &removeErr))
                return BundleNoToken;
            if (error)
                *error = WalkerError::errorFromNSError(removeErr, token, false);
            return BundleError;
        }
    }
    return failed(err);
}

BundleLockResult tryDisableBundle(const std::string &bundlePath, Error *error)
{
    std::string folder, name;
    files::splitPath(bundlePath, folder, name);
    files::Fd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) {
        const int err = errno;
        // Without the parent folder there is no bundle to mark, the same answer as for a missing
        // bundle.
        if (err == ENOENT)
            return BundleNoToken;
        if (error)
            *error = WalkerError::errorFromPosixError(err, bundlePath + "/token", false);
        return BundleError;
    }
    return tryDisableBundle(files::At{parent.get(), name}, bundlePath, error);
}

} // namespace plenar
