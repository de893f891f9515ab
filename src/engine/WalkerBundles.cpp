// The top level of a backup volume, and the sparse bundles: deletions first,
// then one bundle at a time under its token lock, waiting for busy ones.
// Bundles are named relative to the job's two roots, which it holds open, and
// opened below them without following a link.
#include "Walker.h"

#include "BundleAction.h"
#include "DirectoryEnumerator.h"
#include "PathUtil.h"
#include "WalkerError.h"
#include "kit/DebugLog.h"
#include "kit/InternalError.h"
#include "kit/Localized.h"
#include "platform/files/Beneath.h"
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
bool isUnfinishedBundle(int folder, const char *name)
{
    // The name is tested first, so that other folders are turned down without being opened.
    if (!hasExtension(name, "sparsebundle"))
        return false;
    // O_NOFOLLOW with O_DIRECTORY makes the open fail on a link, so a link to a bundle never
    // counts as one.
    files::Fd bundle(::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    StatRecord token, info;
    // Only ENOENT proves that the token is missing. Any other failure to look at it gives false,
    // as does an Info.plist that is absent or not a regular file.
    return bundle.valid() && files::statItemAt(bundle.get(), "token", token) == ENOENT &&
           files::statItemAt(bundle.get(), "Info.plist", info) == 0 && info.isRegular();
}

// Takes the descriptor out of fd, so that the shared Folder becomes its owner and fd no longer
// closes it.
Folder shared(files::Fd &&fd) { return std::make_shared<files::Fd>(fd.release()); }

} // namespace

// Lists one level below path, appending names relative to it; the lists are not emptied first.
// With a null generalItems, whatever is not a bundle is left out. A false return with error still
// empty means that the user cancelled.
bool Walker::findTopLevelItems(const Folder &root, std::string path, bool isSource, std::vector<std::string> &bundles,
                               std::vector<std::string> *generalItems, Error *error)
{
    if (error)
        *error = Error();
    setFeedbackPrimary(text("WalkerPrimaryBundleSearch"));
    setFeedbackSecondary(QString());
    setProgressIsIndeterminate(true);
    // Messages build an item's path as path + rel with no separator between them, so path must not
    // end in a slash.
    stripTrailingSlash(path);
    Error err;
    auto en = DirectoryEnumerator::newAt(root, path, &err);
    if (!en) {
        if (error)
            *error = WalkerError::errorFromNSError(err, path, isSource);
        return false;
    }
    StatRecord rootStat;
    // If the root cannot be examined, it is treated as an ordinary folder and not as the top of a
    // volume.
    const bool volumeTop = files::statItemFd(root->get(), rootStat) == 0 && rootStat.mountRoot;
    const char *rel = nullptr;
    while (!isCancelled()) {
        FTSENT *e = en->getNext(&rel, &err);
        if (!e)
            break;
        const bool isRoot = rel[0] == '\0';
        // The root itself is exempt from this test: its own name could match a system item, and
        // skipping it would leave the listing empty.
        if (!isRoot && isSystemItemIn(e->fts_name, volumeTop)) {
            if (e->fts_info == FTS_D)
                en->skipDescendents(e);
            continue;
        }
        switch (e->fts_info) {
        case FTS_D: {
            // Leaves the switch without skipping descendents; otherwise the children of the root
            // would never be seen.
            if (isRoot)
                break;
            bool bundle = false;
            if (isSource) {
                int why = 0;
                const SourceBundle kind = examineSourceBundle(en->holder()->get(), e->fts_name, why);
                if (kind == SourceBundle::CannotBeExamined) {
                    // Deletions are planned from this listing: it must be complete.
                    if (error)
                        *error = WalkerError::errorFromPosixError(why, path + rel, true);
                    return false;
                }
                bundle = kind == SourceBundle::Bundle;
            } else {
                // On the destination side an interrupted bundle is listed too, so that the plan
                // can pair it with its source.
                bundle = isSparseBundleAt(en->holder()->get(), e->fts_name) ||
                         isUnfinishedBundle(en->holder()->get(), e->fts_name);
            }
            // The dot name test applies to general items only; a bundle is listed whatever its
            // name begins with.
            if (bundle)
                bundles.push_back(rel);
            else if (generalItems && !isDotName(rel))
                generalItems->push_back(rel);
            // Keeps the scan at the top level: folders are listed but not entered.
            en->skipDescendents(e);
            break;
        }
        // Files and links are never taken for bundles, even with the sparsebundle extension.
        case FTS_F:
        case FTS_SL:
            if (generalItems && !isDotName(rel))
                generalItems->push_back(rel);
            break;
        case FTS_DNR:
            // Deletions are planned from this listing: it must be complete.
            if (isRoot || hasExtension(e->fts_name, "sparsebundle")) {
                if (error)
                    *error = WalkerError::errorFromPosixError(e->fts_errno ? e->fts_errno : EACCES, path + rel,
                                                              isSource);
                return false;
            }
            // Other unreadable folders add nothing to the lists and do not stop the scan.
            break;
        default:
            break;
        }
    }
    // The loop ends with a null entry both at the end of the listing and on a failure; only err
    // tells them apart.
    if (err) {
        if (error)
            *error = WalkerError::errorFromNSError(err, path, isSource);
        return false;
    }
    // A cancelled scan may have seen just some of the items, so its lists must not be used for
    // planning deletions.
    return !isCancelled();
}

bool Walker::findTMBundles(const Folder &root, const std::string &path, bool isSource,
                           std::vector<std::string> &bundles, Error *error)
{
    return findTopLevelItems(root, path, isSource, bundles, nullptr, error);
}

bool Walker::processBundles(const std::vector<std::string> &toProcess, const std::vector<std::string> &srcBundles,
                            const std::string &srcRoot, const std::vector<std::string> &dstBundles,
                            const std::string &dstRoot, bool partial, Error *error)
{
    auto plan = BundleAction::computeActions(toProcess, partial, srcBundles, dstBundles);
    DebugLog::logWithFormat("Actions: %s", qPrintable(BundleAction::description(plan)));
    // Folders in which bundles appear, move or go: with the general files,
    // they keep the times of their source folders.
    std::set<std::string> folders;
    // A sync in place changes no entry in the parent folder and is left out. Moving
    // "/a/x.sparsebundle" to "/b/x.sparsebundle" notes "/a" and "/b"; a bundle at the top,
    // "/x.sparsebundle", notes "", the root itself.
    if (generalFiles_)
        for (const auto &a : plan)
            if (!a.isSync() || a.srcName() != a.dstName())
                for (const std::string *name : {&a.srcName(), &a.dstName()})
                    if (!name->empty())
                        folders.insert(name->substr(0, name->rfind('/')));
    // The sync starts only if every deletion succeeded. The folder times below are put back either
    // way, since some entries may have changed before a failure.
    const bool ok = doDeleteActions(plan, dstRoot, error) && doSyncActions(plan, srcRoot, dstRoot, error);
    for (const auto &folder : folders)
        restoreFolderTimes(folder, folder);
    return ok;
}

// Removes each delete action from the plan once it is carried out. doSyncActions relies on this,
// because it treats whatever is left as a bundle to copy. A failure stops at once and leaves the
// remaining actions in place.
bool Walker::doDeleteActions(std::vector<BundleAction> &plan, const std::string &dstRoot, Error *error)
{
    for (auto it = plan.begin(); it != plan.end();) {
        if (!it->isDelete()) {
            ++it;
            continue;
        }
        const std::string path = dstRoot + it->dstName();
        files::Fd folder;
        std::string name;
        // Without an open destination root there is nothing to delete below, which is reported as
        // ENOENT.
        const int r = dstRootFolder_ ? files::openParentBeneath(dstRootFolder_->get(), it->dstName(), folder, name)
                                     : ENOENT;
        if (r != 0) {
            if (error)
                *error = WalkerError::errorFromDeletion(WalkerError::errorFromPosixError(r, path, false), path);
            return false;
        }
        if (!doDeleteItem({{folder.get(), name}, path}, error))
            return false;
        // erase returns the next action, so the iterator is not advanced here.
        it = plan.erase(it);
    }
    return true;
}

// Goes over the plan in passes until it is empty. Busy bundles stay in the plan for the next pass,
// while finished ones are removed. With A busy and B and C free, the first pass finishes B and C,
// and the second tries A again without waiting.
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
            // A cancel returns false and sets no error, as it does in the listing.
            if (isCancelled())
                return false;
            switch (doSyncAction(plan[i], srcRoot, dstRoot, error)) {
            case BundleStep::Busy:
                ++i;
                continue;
            case BundleStep::Failed:
                return false;
            case BundleStep::Done:
                break;
            }
            progress = true;
            // The next action moves into position i, so i stays as it is; advancing it would pass
            // over that action.
            plan.erase(plan.begin() + static_cast<std::ptrdiff_t>(i));
            setFeedbackSecondary(text("WalkerSecondaryEndBundle"));
            setCurrentBundle(QString());
        }
        // One finished bundle resets the count, so the limit applies to waits in a row without
        // progress, not to the whole job.
        if (progress) {
            waits = 0;
            continue;
        }
        // The check comes after a pass and before the next wait. With a limit of 3, the job gives
        // up after three waits, each followed by another fruitless pass.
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

// Brings one bundle up to date: locks the source, marks the destination as disabled, renames it if
// needed, copies the tree and finally the token. The lock is a bare descriptor, so every return
// after tryLockBundle succeeds must close it, unless copyToken has taken it over.
Walker::BundleStep Walker::doSyncAction(const BundleAction &action, const std::string &srcRoot,
                                        const std::string &dstRoot, Error *error)
{
    const std::string &srcName = action.srcName();
    const std::string srcBundle = srcRoot + srcName;
    auto failed = [&](const char *what, const Error &err) {
        DebugLog::logWithFormat(what, qPrintable(fullDescription(err)));
        if (error)
            *error = err;
        return BundleStep::Failed;
    };
    files::Fd srcFolder;
    int r = files::openBeneath(srcRootFolder_->get(), srcName, O_PATH | O_DIRECTORY, srcFolder);
    if (r != 0)
        return failed("BundleError return from tryLockBundle (%s)",
                      WalkerError::errorFromPosixError(r, srcBundle, true));
    int lock = -1;
    Error err;
    BundleLockResult result = tryLockBundle(srcFolder.get(), srcBundle, lock, &err);
    // Nothing at the destination has been touched yet, so the action can simply be tried again
    // later.
    if (result == BundleBusy)
        return BundleStep::Busy;
    if (result != BundleLocked)
        return failed(result == BundleError ? "BundleError return from tryLockBundle (%s)"
                                            : "Invalid return from tryLockBundle (%s)",
                      err);
    const Folder source = shared(std::move(srcFolder));

    // The destination bundle, named in the folder holding it.
    TreeDestination dst{nullptr, {}, dstRoot + action.dstName()};
    files::Fd dstFolder;
    r = dstRootFolder_ ? files::openParentBeneath(dstRootFolder_->get(), action.dstName(), dstFolder, dst.name)
                       : ENOENT;
    if (r == 0)
        dst.parent = shared(std::move(dstFolder));
    // Only a dry run goes on without the destination's parent folder. From here on dst.parent may
    // be null in that case, which is why the renaming below tests it.
    if (r != 0 && !doDryRun_) {
        ::close(lock);
        return failed("BundleError return from tryDisableBundle (%s)",
                      WalkerError::errorFromPosixError(r, dst.path, false));
    }
    // A dry run leaves the destination's mark alone.
    result = doDryRun_ ? BundleDisabled : tryDisableBundle({dst.parent->get(), dst.name}, dst.path, &err);
    // The source lock is given up as well, so that it is not held during the wait for the
    // destination.
    if (result == BundleBusy) {
        ::close(lock);
        DebugLog::msgWithFormat("%s: dest busy\n", srcName.c_str());
        return BundleStep::Busy;
    }
    // A result of BundleNoToken does not stop the copy: a destination whose first copy was
    // interrupted has no token yet.
    if (result != BundleDisabled && result != BundleNoToken) {
        ::close(lock);
        return failed(result == BundleError ? "BundleError return from tryDisableBundle (%s)"
                                            : "Invalid return from tryDisableBundle (%s)",
                      err);
    }
    // A bundle renamed, or named in another case on a disc that tells cases
    // apart, is reused under the source's name.
    bool rename = action.isRename();
    // Rename only if the old bundle exists and the source's name does not already lead to the same
    // item. Where "A.sparsebundle" and "a.sparsebundle" are one item, inode and device match and
    // no rename is made; where cases differ, the second name is missing or another item, and it
    // is.
    if (action.isSync() && action.dstName() != srcName && dst.parent) {
        StatRecord present, wanted;
        files::Fd srcNameFolder;
        std::string srcBase;
        rename = files::statItemAt(dst.parent->get(), dst.name.c_str(), present) == 0 &&
                 (files::openParentBeneath(dstRootFolder_->get(), srcName, srcNameFolder, srcBase) != 0 ||
                  files::statItemAt(srcNameFolder.get(), srcBase.c_str(), wanted) != 0 ||
                  wanted.inode != present.inode || wanted.device != present.device);
    }
    if (rename && dst.parent) {
        TreeDestination renamed{nullptr, {}, dstRoot + srcName};
        files::Fd folder;
        r = files::openParentBeneath(dstRootFolder_->get(), srcName, folder, renamed.name);
        if (r == 0)
            renamed.parent = shared(std::move(folder));
        // The test of r comes first, because renamed.parent is null when its folder could not be
        // opened.
        if (r != 0 || !doRenameItem({{dst.parent->get(), dst.name}, dst.path},
                                    {{renamed.parent->get(), renamed.name}, renamed.path}, &err)) {
            if (r != 0)
                err = WalkerError::errorFromPosixError(r, renamed.path, false);
            DebugLog::logWithFormat("rename %s -> %s failed, will try for delete | %s", dst.path.c_str(),
                                    renamed.path.c_str(), qPrintable(fullDescription(err)));
            // Reusing the old bundle only saves copying. If it cannot be renamed it is deleted,
            // and the sync below copies the bundle in full.
            if (!doDeleteItem({{dst.parent->get(), dst.name}, dst.path}, error)) {
                ::close(lock);
                return BundleStep::Failed;
            }
        }
        // From here dst carries the source's name, after a rename as well as after the deletion
        // that replaces it.
        if (renamed.parent)
            dst = renamed;
    }

    bool hasFolder = false;
    const QString name = getBundleName(srcName, nullptr, &hasFolder);
    setCurrentBundle(name);
    setWalkingBundle(true);
    setFeedbackPrimary(
        formatWithObject(text(hasFolder ? "WalkerPrimaryProcessBundle" : "WalkerPrimaryProcessTMBundle"), name));
    DebugLog::logWithFormat("bundle: %s", qPrintable(name));
    // The token is copied only after the whole tree has succeeded, since a bundle without one is
    // recognised as unfinished by the next run.
    bool ok = syncTree(TreeSource{source, srcBundle}, dst, false, nullptr, nullptr, error);
    // copyToken closes the lock whatever its result, so only the other branch closes it here.
    if (ok)
        ok = copyToken(source, srcBundle, dst, lock, error);
    else
        ::close(lock);
    setWalkingBundle(false);
    return ok ? BundleStep::Done : BundleStep::Failed;
}

// Gives a destination folder the times of its source folder, both named relative to the roots. A
// folder missing on either side is passed over, and so is one whose modification time already
// matches.
void Walker::restoreFolderTimes(const std::string &srcDir, const std::string &dstDir)
{
    if (doDryRun_ || !dstRootFolder_)
        return;
    files::Fd s, d;
    StatRecord ss, ds;
    if (files::openBeneath(srcRootFolder_->get(), srcDir, O_PATH | O_DIRECTORY, s) != 0 ||
        files::openBeneath(dstRootFolder_->get(), dstDir, O_PATH | O_DIRECTORY, d) != 0 ||
        files::statItemFd(s.get(), ss) != 0 || files::statItemFd(d.get(), ds) != 0 || timespecEqual(ss.mtime, ds.mtime))
        return;
    // utimensat expects the access time first. The folder is opened with O_PATH, which futimens
    // does not accept, so the times are set through the path of its descriptor.
    const timespec times[2] = {ss.atime, ss.mtime};
    ::utimensat(AT_FDCWD, files::procFdPath(d.get()).c_str(), times, 0);
}

// Owns lock from the call on. The inner method may exchange it for the lock on Info.plist through
// its reference, so what is closed here is whichever descriptor is held at the end. The caller's
// own copy of the number must not be used again.
bool Walker::copyToken(const Folder &src, const std::string &srcPath, const TreeDestination &dst, int lock,
                       Error *error)
{
    const bool ok = copyTokenKeepBundleLocked(src, srcPath, dst, lock, error);
    if (lock >= 0)
        ::close(lock);
    return ok;
}

bool Walker::copyTokenKeepBundleLocked(const Folder &src, const std::string &srcPath, const TreeDestination &dst,
                                       int &lock, Error *error)
{
    const std::string infoPath = srcPath + "/Info.plist";
    int infoLock = -1;
    // Waits while another holds the lock; a cancel ends the wait. The lock is
    // never taken through a link.
    const int r = files::openExclusiveLockedWaiting(files::At{src->get(), "Info.plist"}, O_RDONLY | O_NOFOLLOW,
                                                    infoLock, [this] { return isCancelled(); });
    if (r != 0) {
        if (error)
            *error = WalkerError::errorFromPosixError(r, infoPath, true);
        return false;
    }
    ::close(lock);
    // The old lock was closed only after the new one was obtained, so there is no moment at which
    // the bundle is held by neither.
    lock = infoLock;
    // A dry run still waits for the lock but leaves the destination as it is.
    if (doDryRun_)
        return true;

    const int fd = ::openat(dst.parent->get(), dst.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = WalkerError::errorFromPosixError(errno, dst.path, false);
        return false;
    }
    const Folder bundle = std::make_shared<files::Fd>(fd);
    StatRecord folder;
    uint32_t flags = 0;
    int fr = files::statItemFd(bundle->get(), folder);
    if (fr == 0) {
        flags = folder.flags;
        // The first look may not have learned the flags; they are then asked for separately, and a
        // failure to read them ends the copy.
        if (!folder.flagsKnown)
            fr = files::itemFlags(files::At{bundle->get(), "."}, flags);
    }
    if (fr != 0) {
        if (error)
            *error = WalkerError::errorFromPosixError(fr, dst.path, false);
        return false;
    }
    // A locked folder would refuse a new token, so the mark is taken off here and the full flags
    // are put back after the copy.
    const bool cleared = (flags & files::UF_LOCKED_MASK) != 0;
    if (cleared)
        files::setItemFlags(files::At{bundle->get(), "."}, flags & ~files::UF_LOCKED_MASK);

    StatRecord dt, st;
    const bool hasDt = files::statItemAt(bundle->get(), "token", dt) == 0;
    if (const int sr = files::statItemAt(src->get(), "token", st)) {
        if (error)
            *error = WalkerError::errorFromPosixError(sr, srcPath + "/token", true);
        return false;
    }
    const int copyFlags = copyFlagsNeeded(st, hasDt ? &dt : nullptr, creationDateIsMetaDataOnly_);
    bool ok = doCopyFile(mainChannel_, {{src->get(), "token"}, srcPath + "/token"},
                         {{bundle->get(), "token"}, dst.path + "/token"}, uint32_t(copyFlags), FTS_F, &st,
                         hasDt ? &dt : nullptr, error);
    if (ok && !hasDt && folder.isDirectory()) {
        // A new token changed the bundle folder's time.
        StatRecord s;
        if (files::statItemFd(src->get(), s) == 0) {
            const timespec times[2] = {s.atime, s.mtime};
            ::utimensat(AT_FDCWD, files::procFdPath(bundle->get()).c_str(), times, 0);
        }
    }
    // This comes last because both the copy and the change of times need the folder unlocked. If
    // the flags cannot be put back, the step fails even though the token was copied.
    if (cleared) {
        const int sr = files::setItemFlags(files::At{bundle->get(), "."}, flags);
        if (sr != 0) {
            if (error)
                *error = WalkerError::errorFromPosixError(sr, dst.path, false);
            ok = false;
        }
    }
    return ok;
}

} // namespace plenar
