#pragma once
// Path arithmetic, volume capacity, access tests, and the recognition,
// naming and claiming of sparse bundles (a directory "*.sparsebundle" holding
// the regular files "token" and "Info.plist"; "token" is the bundle's lock and,
// with the permission bits 000, its mark of an incomplete copy).
#include "WalkerError.h"
#include "kit/PathAccess.h"
#include "platform/files/ItemAt.h"

#include <QString>
#include <string>

namespace plenar {

enum BundleLockResult : int {
    BundleLocked = 0,   // the token is open with an exclusive lock; closing the descriptor frees it
    BundleDisabled = 1, // the token's permission bits are 000 now (or were already)
    BundleBusy = 2,     // another open file holds the token's lock
    BundleError = 3,
    BundleNoToken = 4,
};

struct VolumeStats {
    quint64 totalBytes = 0;
    quint64 freeBytes = 0;
};

// The path that leads from the folder holding fromPath to target ("../c/file"
// for /a/c/file from /a/b/link). Nothing is resolved; standardize first.
std::string relativePathFromDirectory(const std::string &target, const std::string &fromPath);

// The code of an error in NSOSStatusErrorDomain, else the fallback.
OSStatus osStatusOfError(const Error &error, OSStatus fallback);

// fnfErr unless path is a directory; without stats only that test. Writes the
// capacities it read to the log.
OSStatus getVolumeCapacity(const std::string &path, VolumeStats *stats);

// The text after the name's last "." equals extension exactly.
bool hasExtension(const char *name, const char *extension);
// prefix + name (a relative path beginning with "/") is a directory with the
// extension "sparsebundle" holding the regular files "token" and "Info.plist".
bool isSparseBundle(const char *prefix, const char *name);
// The same for the item name in an open folder, nothing followed on the way.
bool isSparseBundleAt(int folder, const char *name);

// What a folder named "*.sparsebundle" on the source is. A bundle that cannot
// be examined (the folder unreadable, its token or Info.plist not to be
// looked at, or a link; Info.plist missing beside its bands) is neither a
// bundle nor a folder: the listing it is in is incomplete.
enum class SourceBundle { NotABundle, Bundle, CannotBeExamined };
// err receives the reason when the bundle cannot be examined.
SourceBundle examineSourceBundle(int folder, const char *name, int &err);

// The machine name of a bundle ("Mac" for "/Mac_0017f2c3a4b5.sparsebundle"),
// with the hexadecimal suffix Time Machine adds and whether the name lies in a
// folder other than "/". A null string when the path names no sparse bundle.
QString getBundleName(const QString &path, QString *suffix = nullptr, bool *hasFolder = nullptr);
QString getBundleName(const std::string &path, QString *suffix = nullptr, bool *hasFolder = nullptr);

// Claims a source bundle: opens its "token" (never through a symbolic link)
// with an exclusive lock. BundleLocked, BundleBusy or BundleError.
BundleLockResult tryLockBundle(const std::string &bundlePath, int &fd, Error *error = nullptr);
// The same for the bundle folder open at bundle (bundlePath names it in the error).
BundleLockResult tryLockBundle(int bundle, const std::string &bundlePath, int &fd, Error *error = nullptr);
// Marks a destination bundle incomplete: its "token" (never through a symbolic
// link) gets the permission bits 000. A token that is no regular file (a link,
// a folder) is removed: a bundle without one is incomplete too. BundleDisabled,
// BundleBusy, BundleError or BundleNoToken.
BundleLockResult tryDisableBundle(const std::string &bundlePath, Error *error = nullptr);
// The same for the bundle named in an open folder; a bundle that is a link is
// refused (BundleError), never followed.
BundleLockResult tryDisableBundle(const files::At &bundle, const std::string &bundlePath, Error *error = nullptr);

} // namespace plenar
