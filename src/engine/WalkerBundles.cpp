// The top level of a backup volume, and the sparse bundles: deletions first,
// then one bundle at a time under its token lock, waiting for busy ones.
#include "Walker.h"

#include "BundleAction.h"
#include "DirectoryEnumerator.h"
#include "PathUtil.h"
#include "WalkerError.h"
#include "kit/DebugLog.h"
#include "kit/InternalError.h"
#include "kit/Localized.h"
#include "platform/files/FileOps.h"

#include <QFile>

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace plenar {

namespace {

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }


// A destination bundle whose first copy was interrupted: everything but its
// token, which comes last. Counted as a bundle, it is completed, not deleted
// and copied afresh.
bool isUnfinishedBundle(const std::string &path)
{
    // The extension is tested first, so other directories cost no stat calls. The token must be
    // missing with exactly ENOENT: a token that can't be read for another reason, such as EACCES,
    // does not make the bundle count as unfinished.
    if (!hasExtension(path.c_str(), "sparsebundle"))
        return false;
    StatRecord token, info;
    return files::statItem(path + "/token", token) == ENOENT && files::statItem(path + "/Info.plist", info) == 0 &&
           info.isRegular();
}

} // namespace

// Lists one level below root, sorting names into bundles and, when the caller passes a list,
// general items. False with an empty error means the job was cancelled; false with an error set
// means the listing failed and the lists may be partial.
bool Walker::findTopLevelItems(std::string root, bool isSource, std::vector<std::string> &bundles,
                               std::vector<std::string> *generalItems, Error *error)
{
    if (error)
        *error = Error();
    setFeedbackPrimary(text("WalkerPrimaryBundleSearch"));
    setFeedbackSecondary(QString());
    setProgressIsIndeterminate(true);
    // Paths are built as root + rel with nothing between them, so rel brings its own slash and
    // root must not end in one.
    stripTrailingSlash(root);
    Error err;
    auto en = DirectoryEnumerator::newWith(root, &err);
    if (!en) {
        if (error)
            *error = WalkerError::errorFromNSError(err, root, isSource);
        return false;
    }
    const char *rel = nullptr;
    while (!isCancelled()) {
        // A null entry means either the end of the listing or a failure; err tells them apart
        // after the loop.
        FTSENT *e = en->getNext(&rel, &err);
        if (!e)
            break;
        const bool isRoot = rel[0] == '\0';
        switch (e->fts_info) {
        case FTS_D:
            // This leaves only the switch. The root must not reach skipDescendents below, or none
            // of its children would be listed.
            if (isRoot)
                break;
            // Unfinished bundles count on the destination side only. A source directory that fails
            // isSparseBundle goes to the general items, if these are wanted.
            if (isSparseBundle(root.c_str(), rel) || (!isSource && isUnfinishedBundle(root + rel)))
                bundles.push_back(rel);
            else if (generalItems && !isDotName(rel))
                generalItems->push_back(rel);
            // Bundles and plain folders alike are closed here, which keeps the walk at the top
            // level.
            en->skipDescendents(e);
            break;
        case FTS_F:
        case FTS_SL:
            if (generalItems && !isDotName(rel))
                generalItems->push_back(rel);
            break;
        case FTS_DNR:
            // Deletions are planned from this listing: it must be complete.
            if (isRoot || hasExtension(e->fts_name, "sparsebundle")) {
                // The fallback to EACCES keeps the error from carrying code 0, which would read as
                // success.
                if (error)
                    *error = WalkerError::errorFromPosixError(e->fts_errno ? e->fts_errno : EACCES, root + rel,
                                                              isSource);
                return false;
            }
            // Another unreadable directory is left out of both lists and does not stop the
            // listing.
            break;
        default:
            break;
        }
    }
    if (err) {
        if (error)
            *error = WalkerError::errorFromNSError(err, root, isSource);
        return false;
    }
    return !isCancelled();
}

bool Walker::findTMBundles(const std::string &root, bool isSource, std::vector<std::string> &bundles,
                           Error *error)
{
    return findTopLevelItems(root, isSource, bundles, nullptr, error);
}

// Turns the two listings into a plan and carries it out. doDeleteActions also strips the deletions
// from the plan, so doSyncActions sees only what is left; when a deletion fails, no bundle is
// synced.
bool Walker::processBundles(const std::vector<std::string> &toProcess, const std::vector<std::string> &srcBundles,
                            const std::string &srcRoot, const std::vector<std::string> &dstBundles,
                            const std::string &dstRoot, bool partial, Error *error)
{
    auto plan = BundleAction::computeActions(toProcess, partial, srcBundles, dstBundles);
    DebugLog::logWithFormat("Actions: %s", qPrintable(BundleAction::description(plan)));
    // Folders in which bundles appear, move or go: with the general files,
    // they keep the times of their source folders.
    std::set<std::string> folders;
    // The parent is everything before the last slash: "/a/b.sparsebundle" gives "/a", and
    // "/b.sparsebundle" gives an empty string, which stands for the two roots themselves. A rename
    // can add two folders; the set drops duplicates.
    if (generalFiles_)
        for (const auto &a : plan)
            if (!a.isSync())
                for (const std::string *name : {&a.srcName(), &a.dstName()})
                    if (!name->empty())
                        folders.insert(name->substr(0, name->rfind('/')));
    const bool ok = doDeleteActions(plan, dstRoot, error) && doSyncActions(plan, srcRoot, dstRoot, error);
    // This runs after a failure or cancel too, and only once all actions are through, since each
    // entry made, moved or removed changes its folder's time again.
    for (const auto &folder : folders)
        restoreFolderTimes(srcRoot + folder, dstRoot + folder);
    return ok;
}

bool Walker::doDeleteActions(std::vector<BundleAction> &plan, const std::string &dstRoot, Error *error)
{
    for (auto it = plan.begin(); it != plan.end();) {
        if (!it->isDelete()) {
            ++it;
            continue;
        }
        if (!doDeleteItem(dstRoot + it->dstName(), error))
            return false;
        // erase returns the next action, so the iterator must not be advanced as well. After a
        // true return the plan holds no deletions, which doSyncActions relies on because it
        // doesn't test for them.
        it = plan.erase(it);
    }
    return true;
}

// Sweeps over the plan until it is empty. Finished bundles leave it, busy ones stay for the next
// sweep, and any other failure ends the job's bundle work. A cancel returns false.
bool Walker::doSyncActions(std::vector<BundleAction> &plan, const std::string &srcRoot,
                           const std::string &dstRoot, Error *error)
{
    int waits = 0;
    for (;;) {
        if (plan.empty())
            return true;
        bool progress = false;
        size_t i = 0;
        while (i < plan.size()) {
            if (isCancelled())
                return false;
            // A copy, not a reference: the element is erased from the plan further down, while
            // srcName refers into this object.
            const BundleAction action = plan[i];
            const std::string &srcName = action.srcName();
            const std::string srcBundle = srcRoot + srcName;
            int lock = -1;
            Error err;
            // From a successful lock on, each way out of this pass must close the descriptor or
            // hand it to copyToken.
            BundleLockResult r = tryLockBundle(srcBundle, lock, &err);
            if (r == BundleBusy) {
                ++i;
                continue;
            }
            if (r != BundleLocked) {
                DebugLog::logWithFormat(r == BundleError ? "BundleError return from tryLockBundle (%s)"
                                                         : "Invalid return from tryLockBundle (%s)",
                                        qPrintable(fullDescription(err)));
                if (error)
                    *error = err;
                return false;
            }
            std::string dstBundle = dstRoot + action.dstName();
            if (doDryRun_) {
                // A dry run leaves the destination's mark alone.
                r = BundleDisabled;
            } else {
                r = tryDisableBundle(dstBundle, &err);
            }
            // The source lock is given back before moving on, so it isn't held while other bundles
            // are copied or during the wait.
            if (r == BundleBusy) {
                ::close(lock);
                DebugLog::msgWithFormat("%s: dest busy\n", srcName.c_str());
                ++i;
                continue;
            }
            // A destination without a token is acceptable: it may be new, or left over from an
            // interrupted first copy.
            if (r != BundleDisabled && r != BundleNoToken) {
                DebugLog::logWithFormat(r == BundleError ? "BundleError return from tryDisableBundle (%s)"
                                                         : "Invalid return from tryDisableBundle (%s)",
                                        qPrintable(fullDescription(err)));
                ::close(lock);
                if (error)
                    *error = err;
                return false;
            }
            // Moving the old bundle to the source's name lets syncTree compare against its
            // contents. If the move fails, the old bundle is deleted and the copy starts from
            // nothing at the new path.
            if (action.isRename()) {
                const std::string newPath = dstRoot + srcName;
                if (!doRenameItem(dstBundle, newPath, &err)) {
                    DebugLog::logWithFormat("rename %s -> %s failed, will try for delete | %s", dstBundle.c_str(),
                                            newPath.c_str(), qPrintable(fullDescription(err)));
                    if (!doDeleteItem(dstBundle, error)) {
                        ::close(lock);
                        return false;
                    }
                }
                dstBundle = newPath;
            }

            bool hasFolder = false;
            const QString name = getBundleName(action.srcName(), nullptr, &hasFolder);
            setCurrentBundle(name);
            setWalkingBundle(true);
            setFeedbackPrimary(
                formatWithObject(text(hasFolder ? "WalkerPrimaryProcessBundle" : "WalkerPrimaryProcessTMBundle"),
                                 name));
            DebugLog::logWithFormat("bundle: %s", qPrintable(name));
            // The token is copied only after the whole tree has succeeded, so an interrupted first
            // copy stays recognizable by its missing token. copyToken closes the lock itself,
            // hence the close in the other branch only.
            bool ok = syncTree(srcBundle, dstBundle, false, nullptr, nullptr, error);
            if (ok)
                ok = copyToken(srcBundle, dstBundle, lock, error);
            else
                ::close(lock);
            setWalkingBundle(false);
            if (!ok)
                return false;
            progress = true;
            // The index stays as it is, because the next action has just moved into this place.
            plan.erase(plan.begin() + static_cast<std::ptrdiff_t>(i));
            setFeedbackSecondary(text("WalkerSecondaryEndBundle"));
            setCurrentBundle(QString());
        }
        // Only sweeps in a row that finish nothing count towards the limit. After any finished
        // bundle the count restarts and the next sweep follows without a pause.
        if (progress) {
            waits = 0;
            continue;
        }
        // With the default interval of 5 s and a limit of 180, the job gives up after 180 waits,
        // 900 s or 15 minutes, plus the time of the sweeps: the 181st fruitless sweep in a row
        // ends it.
        if (waits == kBundleWaitLimit) {
            setFeedbackPrimary(text("WalkerPrimaryBundleTimeOut"));
            setFeedbackSecondary(text("WalkerSecondaryBundleTimeOut"));
            QStringList names;
            for (const auto &a : plan)
                names << getBundleName(a.srcName(), nullptr, nullptr);
            if (error)
                *error = WalkerError::errorFromTimeoutList(names);
            return false;
        }
        ++waits;
        if (isCancelled())
            return false;
        setFeedbackSecondary(QString());
        setFeedbackPrimary(text("WalkerPrimaryBundleWaiting"));
        setProgressIsIndeterminate(true);
        waitForBusyBundles();
    }
}

void Walker::restoreFolderTimes(const std::string &srcDir, const std::string &dstDir)
{
    if (doDryRun_)
        return;
    StatRecord s, d;
    // Equal modification times end it here, so a differing access time alone is not corrected. A
    // path missing on either side, or not a directory, is passed over.
    if (files::statItem(srcDir, s) != 0 || files::statItem(dstDir, d) != 0 || !s.isDirectory() ||
        !d.isDirectory() || timespecEqual(s.mtime, d.mtime))
        return;
    // utimensat expects the access time first, then the modification time.
    const timespec times[2] = {s.atime, s.mtime};
    ::utimensat(AT_FDCWD, dstDir.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Takes over the caller's descriptor, which the caller must not close again. The callee may swap
// lock for another one through its reference, so what is closed here is whichever lock is held at
// the end.
bool Walker::copyToken(const std::string &src, const std::string &dst, int lock, Error *error)
{
    const bool ok = copyTokenKeepBundleLocked(src, dst, lock, error);
    if (lock >= 0)
        ::close(lock);
    return ok;
}

// Moves the lock from the one passed in to the source's Info.plist, then copies the token under
// it. On return lock holds the descriptor still open, after a failure too.
bool Walker::copyTokenKeepBundleLocked(const std::string &src, const std::string &dst, int &lock, Error *error)
{
    const std::string infoPath = src + "/Info.plist";
    int infoLock = -1;
    // Waits while another holds the lock; a cancel ends the wait.
    const int r = files::openExclusiveLockedWaiting(infoPath, O_RDONLY, infoLock, [this] { return isCancelled(); });
    if (r != 0) {
        if (error)
            *error = WalkerError::errorFromPosixError(r, infoPath, true);
        return false;
    }
    ::close(lock);
    // The old lock was closed only once the new one was held, so there is no moment without a
    // lock. If the wait fails, lock still names the old descriptor.
    lock = infoLock;
    if (doDryRun_)
        return true;

    uint32_t flags = 0;
    if (!getItemFlags(dst, flags, error))
        return false;
    const bool cleared = (flags & files::UF_LOCKED_MASK) != 0;
    if (cleared)
        files::setItemFlags(dst, flags & ~files::UF_LOCKED_MASK);

    StatRecord dt, st;
    const bool hasDt = files::statItem(dst + "/token", dt) == 0;
    if (!lstatItem(src + "/token", st, error))
        return false;
    // A null destination record says that there is no token yet, so nothing is compared with a
    // stat that failed.
    const int copyFlags = copyFlagsNeeded(st, hasDt ? &dt : nullptr, creationDateIsMetaDataOnly_);
    bool ok = doCopyFile(src + "/token", dst + "/token", uint32_t(copyFlags), FTS_F, &st, hasDt ? &dt : nullptr,
                         error);
    if (ok && !hasDt)
        restoreFolderTimes(src, dst); // a new token changed the bundle folder's time
    // The flags go back on last, after the token and folder times are written, and also when
    // doCopyFile failed. If they can't be set, the bundle counts as failed even though its token
    // was copied.
    if (cleared) {
        const int fr = files::setItemFlags(dst, flags);
        if (fr != 0) {
            if (error)
                *error = WalkerError::errorFromPosixError(fr, dst, false);
            ok = false;
        }
    }
    return ok;
}

} // namespace plenar
