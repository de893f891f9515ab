// Bringing one destination tree into line with one source tree, in two
// passes: deletions over the destination, then copies over the source.
#include "Walker.h"

#include "ArchiveMetadata.h"
#include "DirectoryEnumerator.h"
#include "MultiLinkedItems.h"
#include "PathUtil.h"
#include "WalkerError.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "platform/files/Beneath.h"
#include "platform/files/FdUtil.h"
#include "platform/files/RemoveTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

namespace plenar {

namespace {

constexpr timespec kNoTime{0, 0};

int readLink(const files::At &at, std::string &target)
{
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(at.dir, at.name.c_str(), buf.data(), buf.size());
        if (n < 0)
            return errno;
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            target = std::move(buf);
            return 0;
        }
        buf.resize(buf.size() * 2);
    }
}

QString decoded(const std::string &path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

bool sameFolder(const StatRecord &a, const StatRecord &b)
{
    return a.inode == b.inode && a.device == b.device && (!a.mountId || !b.mountId || a.mountId == b.mountId);
}

bool cannotRead(int err) { return err == EACCES || err == EPERM; }

// The folders of one tree on the way down to where the walk of the other tree
// stands, each opened by its name in the one above without following a link.
// Only so many stay open; the others are found again through ".." on the way
// back up, and must still be the folders they were. A level whose folder is
// missing (or could not be opened) leaves every level below it missing too.
class FolderTrail {
public:
    // root: the tree's root folder, or null when it is missing. openFlags: how
    // folders are opened (O_PATH, or O_RDONLY to prove they can be listed).
    // sameMount: a folder on another mount is refused (EXDEV).
    FolderTrail(Folder root, int openFlags, bool sameMount, bool freshRoot = false)
        : flags_(openFlags), sameMount_(sameMount)
    {
        Level level;
        level.fd = std::move(root);
        level.fresh = freshRoot;
        level.present = level.fd != nullptr;
        if (level.present && files::statItemFd(level.fd->get(), level.st) != 0)
            level.present = false;
        levels_.push_back(std::move(level));
    }

    // The stat record of name in the folder at level - 1 (the root itself at
    // level 0); 0 or an errno.
    int stat(int level, const char *name, StatRecord &st)
    {
        truncate(size_t(level));
        if (level == 0)
            return levels_[0].present ? files::statItemFd(levels_[0].fd->get(), st) : ENOENT;
        const Level &in = levels_.back();
        if (!in.present || in.fresh)
            return ENOENT; // missing, or made by this walk: nothing there yet
        return files::statItemAt(in.fd->get(), name, st);
    }

    // The walk goes into the folder name at level (just looked at as expected);
    // made: the folder as the walk has just opened it; fresh: the walk made it.
    int enter(int level, const char *name, const StatRecord *expected, Folder made = {}, bool fresh = false)
    {
        truncate(size_t(level));
        if (level == 0)
            return levels_[0].present ? 0 : ENOENT;
        Level next;
        next.name = name;
        next.fresh = fresh;
        const Level &in = levels_.back();
        int err = 0;
        if (!in.present) {
            err = ENOENT;
        } else {
            next.fd = made ? std::move(made) : open(in, name, err);
            if (next.fd && !err)
                err = files::statItemFd(next.fd->get(), next.st);
            if (!err && expected && !sameFolder(next.st, *expected))
                err = ESTALE; // replaced since it was looked at
            if (!err && sameMount_ && (next.st.device != levels_[0].st.device ||
                                       (next.st.mountId && levels_[0].st.mountId &&
                                        next.st.mountId != levels_[0].st.mountId)))
                err = EXDEV;
        }
        next.present = err == 0;
        if (!next.present)
            next.fd.reset();
        levels_.push_back(std::move(next));
        if (levels_.back().present && ++open_ > kOpenFolders) {
            for (size_t i = 1; i + 1 < levels_.size(); ++i) {
                if (levels_[i].fd) {
                    levels_[i].fd.reset();
                    --open_;
                    break;
                }
            }
        }
        return err;
    }

    // The open folder at level, or null when it is missing.
    const Folder &folder(int level) const
    {
        static const Folder none;
        return level >= 0 && size_t(level) < levels_.size() ? levels_[size_t(level)].fd : none;
    }
    // The folder holding the items at level (the walk is at one of them).
    const Folder &holderFor(int level)
    {
        truncate(size_t(level));
        return levels_.back().fd;
    }
    bool isFresh(int level) const { return level >= 0 && size_t(level) < levels_.size() && levels_[size_t(level)].fresh; }
    // 0, or why the folders could not be followed back up.
    int error() const { return error_; }

    // Keeps the levels above size.
    void truncate(size_t size)
    {
        while (levels_.size() > size && levels_.size() > 1) {
            Level child = std::move(levels_.back());
            levels_.pop_back();
            if (child.fd)
                --open_;
            Level &parent = levels_.back();
            if (!parent.present || parent.fd)
                continue;
            int err = 0;
            Folder reopened;
            if (child.fd)
                reopened = open(child, "..", err);
            else
                err = EBADF; // the deepest folder that is there is always open
            StatRecord st;
            if (!err)
                err = files::statItemFd(reopened->get(), st);
            if (!err && !sameFolder(st, parent.st))
                err = ESTALE;
            if (err) {
                // Gone from under the walk: nothing more is found below it.
                parent.present = false;
                error_ = error_ ? error_ : err;
                continue;
            }
            parent.fd = std::move(reopened);
            if (levels_.size() > 1)
                ++open_;
        }
    }

private:
    struct Level {
        Folder fd;
        StatRecord st;
        std::string name;
        bool present = false;
        bool fresh = false;
    };
    static constexpr size_t kOpenFolders = 64;

    Folder open(const Level &in, const char *name, int &err) const
    {
        const int fd = ::openat(in.fd->get(), name, flags_ | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            err = errno;
            return nullptr;
        }
        err = 0;
        return std::make_shared<files::Fd>(fd);
    }

    std::vector<Level> levels_;
    size_t open_ = 0;
    int flags_;
    bool sameMount_;
    int error_ = 0;
};

} // namespace

bool timespecEqual(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool timesDiffer(const timespec &sm, const timespec &dm, const timespec &sb, const timespec &db, bool metadataOnly)
{
    auto differ = [] {
        ++TimeComparisonCounters::diffCount;
        return true;
    };
    if (sm.tv_nsec != dm.tv_nsec)
        return differ();
    if (!metadataOnly && sb.tv_nsec != db.tv_nsec)
        return differ();
    if (sm.tv_sec == dm.tv_sec && (metadataOnly || sb.tv_sec == db.tv_sec)) {
        ++TimeComparisonCounters::exactCount;
        return false;
    }
    const qint64 a = qint64(sm.tv_sec) - qint64(dm.tv_sec);
    const qint64 b = qint64(sb.tv_sec) - qint64(db.tv_sec);
    if (a == b && (a == 3600 || a == -3600)) {
        ++TimeComparisonCounters::oneHourCount;
        return false;
    }
    return differ();
}

int copyFlagsNeeded(const StatRecord &s, const StatRecord *d, bool metadataOnly)
{
    using namespace files;
    if (!d || s.fileType() != d->fileType())
        return COPYFILE_ALL;
    // No creation times here: both sides count as equal (zero).
    if (timesDiffer(s.mtime, d->mtime, kNoTime, kNoTime, metadataOnly))
        return COPYFILE_ALL;
    int v = 0;
    if (!timespecEqual(s.mtime, d->mtime))
        v = COPYFILE_STAT;
    if (v == 0 && (s.uid != d->uid || s.gid != d->gid || (s.mode & 0xFFFF) != (d->mode & 0xFFFF) ||
                   (s.flags & UF_LOCKED_MASK) != (d->flags & UF_LOCKED_MASK)))
        v = COPYFILE_STAT;
    return v | COPYFILE_XATTR | COPYFILE_ACL;
}

void clampPrehistoricTime(timespec &t, const char *path)
{
    if (t.tv_nsec == 0 && t.tv_sec < 0) {
        t.tv_sec = 0;
        DebugLog::msgWithFormat("prehistoric object: %s", path);
    }
}

void clampPrehistoricTimes(StatRecord &st, const char *path)
{
    clampPrehistoricTime(st.mtime, path);
    clampPrehistoricTime(st.ctime, path);
    clampPrehistoricTime(st.atime, path);
}

bool lstatRelative(const std::string &root, const char *relative, StatRecord &st, Error *error)
{
    return lstatItem(root + relative, st, error);
}

bool isDotName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return start < path.size() && path[start] == '.';
}

// Linux has no hidden flag: a name beginning with "." is what hides an item.
bool isHiddenItem(const std::string &path, const StatRecord *) { return isDotName(path); }

bool isHiddenSrcOrDst(const std::string &path, const StatRecord *, const StatRecord *)
{
    return !path.empty() && isDotName(path);
}

std::string standardizePath(const std::string &path)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

bool pathIsUnderRoot(const std::string &target, const std::string &root)
{
    if (root == "/")
        return true;
    return target.size() >= root.size() && target.compare(0, root.size(), root) == 0 &&
           (target.size() == root.size() || target[root.size()] == '/');
}

QString describeDirectory(const std::string &path)
{
    QDir dir(QFile::decodeName(QByteArray::fromStdString(path)));
    if (!dir.exists())
        return {};
    QString out;
    const auto entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &fi : entries) {
        const QChar type = fi.isSymLink() ? QLatin1Char('L') : fi.isDir() ? QLatin1Char('D')
                                                         : fi.isFile() ? QLatin1Char('F')
                                                                       : QLatin1Char('?');
        StatRecord st;
        files::statItem(QFile::encodeName(fi.filePath()).toStdString(), st);
        out += QStringLiteral("\n%1%2%3%4 | %5 | %6 | %7 | %8 | %9")
                   .arg(type)
                   .arg(st.flags & files::UF_IMMUTABLE ? QLatin1Char('U') : QLatin1Char('-'))
                   .arg(st.flags & files::UF_APPEND ? QLatin1Char('u') : QLatin1Char('-'))
                   .arg(fi.fileName().startsWith(QLatin1Char('.')) ? QLatin1Char('H') : QLatin1Char('-'))
                   .arg(QStringLiteral("-"))
                   .arg(fi.lastModified().toString(Qt::ISODate))
                   .arg(fi.metadataChangeTime().toString(Qt::ISODate))
                   .arg(st.nlink, 3)
                   .arg(fi.fileName());
    }
    return out;
}

// One destination tree brought into line with one source tree: pass 1 walks
// the destination and deletes what is gone from the source or changed, pass 2
// walks the source and makes folders, copies files, makes links again and
// keeps hard links together. Files are checked and copied by a few threads
// beside the walk; a folder's own metadata is set by whichever of them ends
// last in it, and the walk waits for them all at the end of each pass.
class TreeSync {
public:
    TreeSync(Walker &walker, const TreeSource &src, const TreeDestination &dst, bool skipSparseBundles,
             std::vector<std::string> *skippedSrc, std::vector<std::string> *skippedDst)
        : w_(walker), src_(src), dst_(dst), skipBundles_(skipSparseBundles), skippedSrc_(skippedSrc),
          skippedDst_(skippedDst)
    {
        stripTrailingSlash(src_.path);
        stripTrailingSlash(dst_.path);
    }

    // The copies beside the walk still running finish the file they are at;
    // the rest of their work is dropped with the walk.
    ~TreeSync()
    {
        abandoned_ = true;
        probe("stop");
    }

    bool run(Error *error)
    {
        scannedAtStart_ = w_.itemsScanned_;
        bytesAtStart_ = w_.bytesCopied_;
        if (w_.doExtraTracking_)
            DebugLog::logWithFormat("\nsrcRoot %s:%s\n\ndestRoot %s:%s\n", src_.path.c_str(),
                                    qPrintable(describeDirectory(src_.path)), dst_.path.c_str(),
                                    qPrintable(describeDirectory(dst_.path)));
        if (error)
            *error = Error();
        const bool ok = begin() && scavenge() && copyAll();
        return finish(ok, error);
    }

private:
    // A destination folder whose own metadata waits for what is still to be
    // written inside it: the walk's hold until it has passed the folder, one
    // for each file handed over, one for each folder made in it. Whoever
    // lets go of the last hold sets the folder's metadata, so that its times
    // come after its contents, and then lets go of its hold on the parent.
    struct FolderDue {
        std::atomic<int> holds{1};
        std::shared_ptr<FolderDue> parent;
        // Filled by the walk at the folder's post-order entry; unset when the
        // walk gave the folder up, which then gets nothing.
        bool ready = false;
        // Its items could not be looked at: like a folder that cannot be read,
        // it gets nothing.
        std::atomic<bool> unreadable{false};
        Folder srcDir, dstDir;
        std::string srcName, srcPath, dstPath;
        StatRecord s;
    };
    using Due = std::shared_ptr<FolderDue>;

    // One file for the copy threads, which look at its destination and
    // decide what to copy: the walk only lists the source.
    struct FileJob {
        Folder srcDir, dstDir;
        std::string name, srcPath, dstPath;
        StatRecord s;
        bool sKnown;    // otherwise the copy thread looks at the source first
        bool fresh;     // its folder was made by this walk: nothing is there yet
        bool tolerated;
        Due folder;
    };
    // A destination file or link whose source is looked at beside the walk,
    // and which goes when the source's is gone or changed.
    struct GoneCheck {
        Folder srcDir, dstDir;
        std::string name, srcPath, dstPath;
        StatRecord d;
        bool dKnown; // otherwise the check looks at the destination item first
        int info;
        bool tolerated;
    };

    // Files are handed over a few dozen at a time: one hand-over (and the
    // wake of a thread) per file costs more than an unchanged file's check.
    // A file the walk knows to be large (a bundle's band) goes alone, so that
    // large copies still run side by side.
    static constexpr size_t kJobsPerBatch = 64;
    // Checks hold their folders while queued, and nothing bounds how many
    // folders they come from: fewer to a batch.
    static constexpr size_t kChecksPerBatch = 32;
    static constexpr uint64_t kBatchBytes = uint64_t(1) << 20;

    // --- the start ----------------------------------------------------------

    bool begin()
    {
        hiddenOK_ = AppPreferences::boolForKey(QStringLiteral("InaccessibleHiddenOK"));
        m_ = w_.creationDateIsMetaDataOnly_;
        // The identity record's hidden file sits at the top of the job's
        // destination; no source item stands for it, yet it must stay.
        std::string jobRoot = w_.destRoot_;
        stripTrailingSlash(jobRoot);
        recordFile_ = dst_.path == jobRoot ? ArchiveMetadata::hiddenFileName() : std::string();
        besideTheWalk_ = w_.copyThreads_ > 0 && !w_.doDryRun_;
        StatRecord st;
        if (!src_.root || files::statItemFd(src_.root->get(), st) != 0)
            return fail(WalkerError::errorFromPosixError(ENOENT, src_.path, true));
        srcIsVolumeTop_ = st.mountRoot;
        // The destination's root: missing (pass 1 is left out, pass 2 makes
        // it), a folder, or something else, which goes.
        if (dst_.name == ".") {
            dstRoot_ = dst_.parent;
        } else if (dst_.parent) {
            const int fd = ::openat(dst_.parent->get(), dst_.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                dstRoot_ = std::make_shared<files::Fd>(fd);
            } else if (errno == ENOTDIR || errno == ELOOP) {
                Error err;
                if (!w_.doDeleteItem(dstItem(dst_.parent, dst_.name, dst_.path), &err))
                    return fail(err);
            } else if (errno != ENOENT) {
                return fail(WalkerError::errorFromPosixError(errno, dst_.path, false));
            }
        }
        if (dstRoot_ && files::statItemFd(dstRoot_->get(), st) == 0)
            dstIsVolumeTop_ = st.mountRoot;
        w_.setFeedbackSecondary(appLocalizedString(QStringLiteral("WalkerSecondaryScavenging")));
        w_.setProgressIsIndeterminate(true);
        return true;
    }

    // --- pass 1 -------------------------------------------------------------

    bool scavenge()
    {
        if (!dstRoot_)
            return true; // nothing there yet
        Error err;
        auto en = DirectoryEnumerator::newAt(dstRoot_, dst_.path, &err);
        if (!en)
            return fail(WalkerError::errorFromNSError(err, dst_.path, false));
        // Files are looked at by the checks beside the walk.
        en->setExamineFiles(!besideTheWalk_);
        FolderTrail source(src_.root, O_RDONLY, false);
        const char *rel = nullptr;
        while (!w_.isCancelled()) {
            FTSENT *e = en->getNext(&rel, &err);
            if (!e)
                break;
            if (!scavengeEntry(*en, e, rel, source) || stopping())
                break;
        }
        if (!settle() || failed_)
            return false;
        if (err)
            return fail(WalkerError::errorFromNSError(err, dst_.path, false));
        return !w_.isCancelled();
    }

    bool scavengeEntry(DirectoryEnumerator &en, FTSENT *e, const char *rel, FolderTrail &source)
    {
        StatRecord d = en.record();
        clampPrehistoricTimes(d, e->fts_path);
        ++pass1_;
        w_.addItemsScanned();
        const int level = e->fts_level;
        if (e->fts_info == FTS_DNR || e->fts_info == FTS_DP)
            return true;
        if (level == 0) {
            w_.pausePoint(); // the two roots are folders: kept, and walked into
            return true;
        }
        if (isSystemItemIn(e->fts_name, level == 1 && dstIsVolumeTop_)) {
            if (e->fts_info == FTS_D)
                en.skipDescendents(e);
            return true;
        }
        if (skipBundles_ && e->fts_info == FTS_D && isSparseBundleAt(en.holder()->get(), e->fts_name)) {
            if (skippedDst_)
                skippedDst_->push_back(rel);
            en.skipDescendents(e);
            return true;
        }
        if (!recordFile_.empty() && level == 1 && recordFile_ == e->fts_name)
            return true;
        const std::string srcPath = src_.path + rel;
        if (e->fts_info != FTS_D && besideTheWalk_) {
            const Folder &srcDir = source.holderFor(level);
            if (!srcDir) // its folder is there, but could not be found again
                return fail(sourceOr(WalkerError::errorFromPosixError(source.error() ? source.error() : ESTALE,
                                                                      parentOf(srcPath), true)));
            std::string dstPath = dst_.path + rel;
            const bool tolerated = hiddenOK_ && isHiddenItem(dstPath, &d);
            checks_.push_back({srcDir, en.holder(), e->fts_name, srcPath, std::move(dstPath), d, en.recordKnown(),
                               e->fts_info, tolerated});
            if (checks_.size() >= kChecksPerBatch)
                flushChecks();
            w_.pausePoint();
            return true;
        }
        bool remove = false;
        StatRecord s;
        const int r = source.stat(level, e->fts_name, s);
        if (source.error())
            return fail(sourceOr(WalkerError::errorFromPosixError(source.error(), parentOf(srcPath), true)));
        if (r == ENOENT || r == ENOTDIR) {
            remove = true; // gone from the source
        } else if (cannotRead(r) && !inBundle()) {
            // Its folder on the source cannot be read: what it holds is unknown.
            unreadable(parentOf(srcPath));
            if (e->fts_info == FTS_D)
                en.skipDescendents(e);
            return true;
        } else if (r != 0) {
            // The source could not be examined (no rights, I/O, a vanished
            // mount): nothing may be deleted on a guess.
            return fail(sourceOr(WalkerError::errorFromPosixError(r, srcPath, true)));
        } else {
            clampPrehistoricTimes(s, srcPath.c_str());
            if (s.fileType() != d.fileType())
                remove = true;
            else if (s.isRegular() && timesDiffer(s.mtime, d.mtime, kNoTime, kNoTime, m_))
                remove = true;
            // A link on both sides is compared by its target in pass 2.
            else if (s.isDirectory() && e->fts_info == FTS_D && !enterSource(source, e, s, srcPath, en))
                return false;
        }
        if (remove) {
            if (e->fts_info == FTS_D)
                en.skipDescendents(e);
            const WalkItem item = dstItem(en.holder(), e->fts_name, dst_.path + rel);
            Error delErr;
            if (w_.doDeleteItem(item, e->fts_info, d, &delErr)) {
                ++deleted_;
            } else if (!w_.sourceLost() && hiddenOK_ && isHiddenItem(item.path, &d)) {
                // tolerated
            } else {
                return fail(delErr ? delErr : WalkerError::errorFromMacError(permErr, dst_.path, false));
            }
        }
        w_.pausePoint();
        return true;
    }

    // Follows the walk into a folder of the source, which must be readable
    // for anything below it to be judged gone.
    bool enterSource(FolderTrail &source, FTSENT *e, const StatRecord &s, const std::string &srcPath,
                     DirectoryEnumerator &en)
    {
        const int r = source.enter(e->fts_level, e->fts_name, &s);
        if (r == 0)
            return true;
        if (cannotRead(r) && !inBundle()) {
            unreadable(srcPath);
            en.skipDescendents(e);
            return true;
        }
        return fail(sourceOr(WalkerError::errorFromPosixError(r, srcPath, true)));
    }

    void flushChecks()
    {
        if (checks_.empty())
            return;
        // Each check lets go of its folders as it ends.
        pool().submit([this, jobs = std::move(checks_)](CopyChannel &) mutable {
            for (GoneCheck &check : jobs) {
                const GoneCheck c = std::move(check);
                w_.pausePoint();
                if (stopping())
                    return;
                runCheck(c);
            }
        });
        checks_.clear();
    }

    void runCheck(const GoneCheck &c)
    {
        StatRecord d = c.d;
        if (!c.dKnown) {
            const int r = files::statItemAt(c.dstDir->get(), c.name.c_str(), d);
            if (r == ENOENT || cannotRead(r))
                return; // gone, or in a folder whose items cannot be looked at: nothing to judge
            if (r != 0) {
                failHard(WalkerError::errorFromPosixError(r, c.dstPath, false));
                return;
            }
            clampPrehistoricTimes(d, c.dstPath.c_str());
        }
        StatRecord s;
        const int r = files::statItemAt(c.srcDir->get(), c.name.c_str(), s);
        if (r == 0) {
            clampPrehistoricTimes(s, c.srcPath.c_str());
            if (s.fileType() == d.fileType() && !(s.isRegular() && timesDiffer(s.mtime, d.mtime, kNoTime, kNoTime, m_)))
                return; // a link on both sides is compared by its target in pass 2
        } else if (cannotRead(r) && !inBundle()) {
            unreadable(parentOf(c.srcPath));
            return;
        } else if (r != ENOENT && r != ENOTDIR) {
            // The source could not be examined: nothing may be deleted on a guess.
            failHard(sourceOr(WalkerError::errorFromPosixError(r, c.srcPath, true)));
            return;
        }
        Error delErr;
        if (w_.doDeleteItem(dstItem(c.dstDir, c.name, c.dstPath), c.info, d, &delErr)) {
            ++pooledDeleted_;
            return;
        }
        if (c.tolerated && !w_.sourceLost())
            return;
        failHard(delErr ? delErr : WalkerError::errorFromMacError(permErr, dst_.path, false));
    }

    // --- pass 2 -------------------------------------------------------------

    bool copyAll()
    {
        w_.setFeedbackSecondary(appLocalizedString(QStringLiteral("WalkerSecondaryCopying")));
        w_.setProgressRange(0, double(pass1_), 0);
        w_.setProgressIsIndeterminate(false);
        // What pass 1 kept was judged against this source: it must still be the one.
        if (!w_.sourceIsIntact())
            return fail(w_.lostSourceError());
        Error err;
        auto en = DirectoryEnumerator::newAt(src_.root, src_.path, &err);
        if (!en)
            return fail(WalkerError::errorFromNSError(err, src_.path, true));
        // Files are looked at by the copies beside the walk; a bundle's bands
        // are looked at here, so that the large ones go to a thread alone.
        en->setExamineFiles(!besideTheWalk_ || inBundle());
        FolderTrail target(dstRoot_, O_PATH, true);
        const char *rel = nullptr;
        while (!w_.isCancelled()) {
            FTSENT *e = en->getNext(&rel, &err);
            if (!e)
                break;
            if (!copyEntry(*en, e, rel, target) || stopping())
                break;
            if (anyHandedBack_.load(std::memory_order_relaxed) && !copyHandedBack())
                break;
        }
        dues_.clear();
        // What comes back once the copies have ended goes last.
        bool settled = settle();
        while (settled && !failed_ && !w_.isCancelled() && anyHandedBack_.load()) {
            if (!copyHandedBack())
                break;
            settled = settle();
        }
        if (!settled || failed_)
            return false;
        if (err)
            return fail(sourceOr(WalkerError::errorFromNSError(err, src_.path, true)));
        if (w_.isCancelled())
            return false;
        // Every folder the walk passed has its metadata by now.
        if (foldersDue_.load() != 0)
            return fail(WalkerError::errorFromPosixError(EINPROGRESS, dst_.path, false));
        // Copied from folders held open: the source must still be where it was.
        if (!w_.sourceIsIntact())
            return fail(w_.lostSourceError());
        return true;
    }

    bool copyEntry(DirectoryEnumerator &en, FTSENT *e, const char *rel, FolderTrail &target)
    {
        w_.addItemsScanned();
        probe("walk");
        ++pass2_;
        if (pass2_ > pass1_)
            w_.setProgressIsIndeterminate(true);
        else
            w_.setProgressVal(double(pass2_));
        const int level = e->fts_level;
        if (isSystemItemIn(e->fts_name, level == 1 && srcIsVolumeTop_)) {
            if (e->fts_info == FTS_D)
                en.skipDescendents(e);
            return true;
        }
        StatRecord s = en.record();
        StatRecord d;
        bool hasD = false;
        if (e->fts_info == FTS_DP || e->fts_info == FTS_DNR) {
            // The folder itself, which the walk went into at its pre-order entry;
            // it is looked at once all inside it is done.
            target.truncate(size_t(level) + 1);
        } else if (handedOver(e, s, en.recordKnown())) {
            target.truncate(size_t(level)); // its destination is looked at beside the walk
        } else {
            hasD = target.stat(level, e->fts_name, d) == 0;
        }
        if (target.error())
            return fail(WalkerError::errorFromPosixError(target.error(), dst_.path + rel, false));
        if (hasD)
            clampPrehistoricTimes(d, e->fts_path);
        switch (e->fts_info) {
        case FTS_D:
            return enterFolder(en, e, rel, target, hasD ? &d : nullptr);
        case FTS_DP:
            clampPrehistoricTimes(s, e->fts_path);
            return finishFolder(en, e, rel, target, s);
        case FTS_F:
            clampPrehistoricTimes(s, e->fts_path);
            return copyFile(en, e, rel, target, s, hasD ? &d : nullptr);
        case FTS_SL:
            clampPrehistoricTimes(s, e->fts_path);
            return copySymlink(en, e, rel, target, s, hasD ? &d : nullptr);
        case FTS_DNR:
            return unreadableFolder(e, rel, target);
        default:
            return true;
        }
    }

    bool enterFolder(DirectoryEnumerator &en, FTSENT *e, const char *rel, FolderTrail &target, const StatRecord *d)
    {
        const std::string srcPath = src_.path + rel;
        if (skipBundles_ && e->fts_level > 0) {
            int why = 0;
            switch (examineSourceBundle(en.holder()->get(), e->fts_name, why)) {
            case SourceBundle::Bundle:
                en.skipDescendents(e);
                if (skippedSrc_)
                    skippedSrc_->push_back(rel);
                return true;
            case SourceBundle::CannotBeExamined:
                // The job's list of bundles would be incomplete, and a
                // bundle's copy is no folder to be filled bit by bit.
                return fail(sourceOr(WalkerError::errorFromPosixError(why, srcPath, true)));
            case SourceBundle::NotABundle:
                break;
            }
        }
        const std::string dstPath = dst_.path + rel;
        Folder made;
        if (w_.doDryRun_) {
            DebugLog::logWithFormat("MWD: %s\n", dstPath.c_str());
        } else {
            const Folder &in = e->fts_level == 0 ? dst_.parent : target.folder(e->fts_level - 1);
            const std::string name = e->fts_level == 0 ? dst_.name : e->fts_name;
            Error err;
            if (!in || !w_.makeWritableDirectory(dstItem(in, name, dstPath), d, &made, &err))
                return fail(err ? err : WalkerError::errorFromPosixError(ENOENT, dstPath, false));
            if (e->fts_level == 0)
                dstRoot_ = made;
        }
        if (e->fts_level == 0) {
            target = FolderTrail(dstRoot_, O_PATH, true, !d && !w_.doDryRun_);
        } else {
            const int r = target.enter(e->fts_level, e->fts_name, made ? nullptr : d, made, !d);
            if (r && !w_.doDryRun_) // a dry run makes nothing, so there may be nothing to go into
                return fail(WalkerError::errorFromPosixError(r, dstPath, false));
        }
        openDue(e->fts_level);
        w_.pausePoint();
        return true;
    }

    void openDue(int level)
    {
        dues_.resize(size_t(level));
        auto due = std::make_shared<FolderDue>();
        if (level > 0 && dues_.back()) {
            due->parent = dues_.back();
            due->parent->holds.fetch_add(1, std::memory_order_relaxed);
        }
        foldersDue_.fetch_add(1, std::memory_order_relaxed);
        dues_.push_back(std::move(due));
    }

    // The walk's own hold on the folder at level, dropped; null when it holds none.
    Due takeDue(int level)
    {
        if (size_t(level) >= dues_.size())
            return nullptr;
        Due due = std::move(dues_[size_t(level)]);
        dues_.resize(size_t(level));
        return due;
    }

    // Lets go of one hold on due; the last one sets the folder's metadata and
    // goes on to its parent.
    void release(Due due, CopyChannel &channel)
    {
        while (due && due->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (due->ready && !due->unreadable.load(std::memory_order_relaxed) && !stopping())
                applyFolder(*due, channel);
            if (due->ready && waitingFolders_.fetch_sub(1) == kWaitingFolders) {
                std::lock_guard<std::mutex> l(waitingLock_);
                folderDone_.notify_all();
            }
            foldersDue_.fetch_sub(1, std::memory_order_relaxed);
            due = std::move(due->parent);
        }
    }

    // A folder's own metadata, once all inside it is there; on whichever thread
    // ends last, so its failures count like a copy thread's.
    void applyFolder(const FolderDue &f, CopyChannel &channel)
    {
        w_.pausePoint();
        if (stopping())
            return;
        StatRecord d;
        const bool hasD = files::statItemFd(f.dstDir->get(), d) == 0;
        if (hasD)
            clampPrehistoricTimes(d, f.dstPath.c_str());
        const uint32_t flags = copyFlagsNeeded(f.s, hasD ? &d : nullptr, m_) & ~files::COPYFILE_DATA;
        const WalkItem src{{f.srcDir->get(), f.srcName}, f.srcPath};
        Error copyErr;
        const bool done = flags == 0 || w_.doCopyFile(channel, src, dstItem(f.dstDir, ".", f.dstPath), flags, FTS_DP,
                                                      &f.s, hasD ? &d : nullptr, &copyErr);
        if (done) {
            if (flags != 0)
                ++pooledSynced_;
            return;
        }
        ++pooledFailed_;
        if (w_.sourceLost() || !(hiddenOK_ && isHiddenSrcOrDst(relOf(f.srcPath), hasD ? &d : nullptr, &f.s)))
            failHard(copyErr);
    }

    bool finishFolder(DirectoryEnumerator &en, FTSENT *e, const char *rel, FolderTrail &target, const StatRecord &s)
    {
        Due due = takeDue(e->fts_level);
        if (!target.folder(e->fts_level)) {
            release(std::move(due), w_.mainChannel_);
            if (!w_.doDryRun_)
                return fail(WalkerError::errorFromPosixError(ENOENT, dst_.path + rel, false));
            return true;
        }
        if (!due)
            return fail(WalkerError::errorFromPosixError(EINVAL, dst_.path + rel, false));
        // A folder the walk did not go into (another volume's) is named in its parent.
        due->srcDir = en.self() ? en.self() : en.holder();
        due->srcName = en.self() ? "." : e->fts_name;
        due->srcPath = src_.path + rel;
        due->dstDir = target.folder(e->fts_level);
        due->dstPath = dst_.path + rel;
        due->s = s;
        due->ready = true;
        waitingFolders_.fetch_add(1, std::memory_order_relaxed);
        release(std::move(due), w_.mainChannel_);
        return limitWaitingFolders() && !failedHard_;
    }

    // Folders the walk has passed hold their descriptors until their metadata
    // is set: with many small folders and a slow destination, only so many
    // wait at a time, or the job would run out of descriptors.
    bool limitWaitingFolders()
    {
        if (waitingFolders_.load(std::memory_order_relaxed) < kWaitingFolders)
            return true;
        flushBatch(); // what they wait for
        for (;;) {
            // Some may wait for files handed back to the walk.
            if (anyHandedBack_.load() && !copyHandedBack())
                return false;
            std::unique_lock<std::mutex> l(waitingLock_);
            if (waitingFolders_.load() < kWaitingFolders || stopping())
                return true;
            folderDone_.wait_for(l, std::chrono::milliseconds(5));
        }
    }

    bool isBundleToken(FTSENT *e) const
    {
        return !skipBundles_ && e->fts_level == 1 && std::strcmp(e->fts_name, "token") == 0;
    }

    // A file goes to the copy threads as it is listed, unless it is known to
    // have more names: those of a hard-link group are copied on the walk,
    // which keeps them together (a copy thread hands back one it finds so).
    bool handedOver(FTSENT *e, const StatRecord &s, bool known) const
    {
        return besideTheWalk_ && e->fts_info == FTS_F && (!known || s.nlink == 1) && !isBundleToken(e);
    }

    bool copyFile(DirectoryEnumerator &en, FTSENT *e, const char *rel, FolderTrail &target, StatRecord &s,
                  StatRecord *d)
    {
        if (isBundleToken(e))
            return true; // copied last, under the bundle's lock
        const Folder &dstDir = target.folder(e->fts_level - 1);
        if (!dstDir && !w_.doDryRun_)
            return fail(WalkerError::errorFromPosixError(ENOENT, dst_.path + rel, false));
        if (handedOver(e, s, en.recordKnown())) {
            if (failedHard_)
                return false;
            Due folder = dues_.empty() ? nullptr : dues_.back();
            if (folder)
                folder->holds.fetch_add(1, std::memory_order_relaxed);
            const bool tolerated = hiddenOK_ && isHiddenSrcOrDst(rel, nullptr, &s);
            handOver({en.holder(), dstDir, e->fts_name, src_.path + rel, dst_.path + rel, s, en.recordKnown(),
                      target.isFresh(e->fts_level - 1), tolerated, std::move(folder)});
            w_.pausePoint();
            return true;
        }
        const WalkItem src{{en.holder()->get(), e->fts_name}, src_.path + rel};
        const WalkItem dst = dstItem(dstDir, e->fts_name, dst_.path + rel);
        if (!copyOnWalk(src, dst, rel, s, d, target.isFresh(e->fts_level - 1)))
            return false;
        w_.pausePoint();
        return true;
    }

    // A file copied on the walk's thread: one of a hard-link group, or any
    // when nothing copies beside the walk.
    bool copyOnWalk(const WalkItem &src, const WalkItem &dst, const std::string &rel, const StatRecord &s,
                    const StatRecord *d, bool fresh)
    {
        bool firstOfGroup = false;
        Error err;
        if (!keepApart(s, d, dst, err))
            return fail(err);
        if (s.nlink != 1) {
            if (const ItemNodePair *known = links_.getNode(s.device, s.inode))
                return linkToGroup(*known, dst, d);
            firstOfGroup = true;
        }
        const uint32_t flags = fileFlags(src, s, d, fresh);
        if (flags != 0 && !copyItem(src, dst, FTS_F, s, d, flags))
            return false;
        if (firstOfGroup && !w_.doDryRun_) {
            StatRecord nd;
            if (flags != 0 && !copyFailed_) {
                if (files::statItemAt(dst.at.dir, dst.at.name.c_str(), nd) != 0)
                    return fail(WalkerError::errorFromPosixError(ENOENT, dst.path, false));
                links_.addNode(s.device, s.inode, rel, qint64(nd.inode));
            } else if (d) {
                links_.addNode(s.device, s.inode, rel, qint64(d->inode));
            }
        }
        return true;
    }

    // A destination name linked with a file the source keeps apart becomes a
    // file of its own (d then null); false with err when it cannot be taken out.
    bool keepApart(const StatRecord &s, const StatRecord *&d, const WalkItem &dst, Error &err)
    {
        if (!d || d->nlink <= 1 || w_.doDryRun_ || claim(s, *d))
            return true;
        if (!files::removeTree(dst.at, dst.path, {}, &err))
            return false;
        d = nullptr;
        return true;
    }

    // What a file's copy needs. A new file in a folder made by this walk
    // inherits nothing: when the source has no attributes or lists either,
    // there are none to carry.
    uint32_t fileFlags(const WalkItem &src, const StatRecord &s, const StatRecord *d, bool fresh) const
    {
        uint32_t flags = copyFlagsNeeded(s, d, m_);
        if (!d && fresh && noExtras(src.at))
            flags &= ~(files::COPYFILE_ACL | files::COPYFILE_XATTR);
        return flags;
    }

    // A handed-over file's destination as it is now, in record; null when there
    // is none (nothing is there yet in a folder this walk made).
    static const StatRecord *destinationOf(const FileJob &job, StatRecord &record)
    {
        if (job.fresh || files::statItemAt(job.dstDir->get(), job.name.c_str(), record) != 0)
            return nullptr;
        clampPrehistoricTimes(record, job.dstPath.c_str());
        return &record;
    }

    // Files a copy thread found to have more names, copied here in turn.
    bool copyHandedBack()
    {
        std::vector<std::pair<FileJob, StatRecord>> back;
        {
            std::lock_guard<std::mutex> l(pooledLock_);
            back.swap(handedBack_);
            anyHandedBack_ = false;
        }
        for (auto &[job, s] : back) {
            w_.pausePoint();
            if (stopping() || failed_)
                return false;
            StatRecord d;
            if (!copyOnWalk({{job.srcDir->get(), job.name}, job.srcPath}, dstItem(job.dstDir, job.name, job.dstPath),
                            relOf(job.srcPath), s, destinationOf(job, d), job.fresh))
                return false;
            release(std::move(job.folder), w_.mainChannel_);
        }
        return true;
    }

    // Whether the destination file d may stay linked as it is: its inode must
    // stand for this source file alone.
    bool claim(const StatRecord &s, const StatRecord &d)
    {
        std::lock_guard<std::mutex> l(claimsLock_);
        const auto [it, added] = claims_.emplace(d.inode, std::make_pair(s.device, s.inode));
        return added || it->second == std::make_pair(s.device, s.inode);
    }

    // A later name of a hard-link group: a link to the group's first copy.
    bool linkToGroup(const ItemNodePair &known, const WalkItem &dst, const StatRecord *d)
    {
        if (d && qint64(d->inode) == known.destINode())
            return true; // the destination already has this link
        if (w_.doDryRun_)
            return true;
        Error err;
        if (d && !files::removeTree(dst.at, dst.path, {}, &err))
            return fail(err);
        // The first copy, found below the tree's root without following a
        // link, and only while it is the file it was.
        files::Fd parent;
        std::string name;
        int r = files::openParentBeneath(dstRoot_->get(), known.item(), parent, name);
        StatRecord st;
        if (r == 0)
            r = files::statItemAt(parent.get(), name.c_str(), st);
        if (r == 0 && (qint64(st.inode) != known.destINode() || !st.isRegular()))
            r = ESTALE;
        if (r == 0 && ::linkat(parent.get(), name.c_str(), dst.at.dir, dst.at.name.c_str(), 0) != 0)
            r = errno;
        if (r != 0)
            return fail(Error::fromErrno(r, decoded(dst.path)));
        return true;
    }

    bool copySymlink(DirectoryEnumerator &en, FTSENT *e, const char *rel, FolderTrail &target, const StatRecord &s,
                     StatRecord *d)
    {
        const Folder &dstDir = target.folder(e->fts_level - 1);
        const WalkItem src{{en.holder()->get(), e->fts_name}, src_.path + rel};
        if (w_.doDryRun_) {
            DebugLog::logWithFormat("SL: %s\n", rel);
            return copyItem(src, dstItem(dstDir, e->fts_name, dst_.path + rel), FTS_SL, s, d,
                            files::COPYFILE_STAT | files::COPYFILE_XATTR);
        }
        if (!dstDir)
            return fail(WalkerError::errorFromPosixError(ENOENT, dst_.path + rel, false));
        const WalkItem dst = dstItem(dstDir, e->fts_name, dst_.path + rel);
        bool kept = false;
        if (!recreateSymlink(src, dst, rel, d, kept))
            return false;
        const uint32_t flags = kept ? copyFlagsNeeded(s, d, m_) & (files::COPYFILE_STAT | files::COPYFILE_XATTR)
                                    : files::COPYFILE_STAT | files::COPYFILE_XATTR;
        if (!copyItem(src, dst, FTS_SL, s, kept ? d : nullptr, flags))
            return false;
        w_.pausePoint();
        return true;
    }

    bool recreateSymlink(const WalkItem &src, const WalkItem &dst, const std::string &relPath, const StatRecord *d,
                         bool &kept)
    {
        kept = false;
        std::string target;
        if (const int err = readLink(src.at, target))
            return fail(Error::fromErrno(err, decoded(src.path)));
        std::string absolute = target;
        if (target.empty() || target[0] != '/') {
            const size_t slash = relPath.rfind('/');
            absolute = slash == std::string::npos ? src_.path + target
                                                  : src_.path + relPath.substr(0, slash) + "/" + target;
        }
        const std::string standard = standardizePath(absolute);
        std::string newTarget = standard;
        if (pathIsUnderRoot(standard, src_.path)) {
            std::string inside = src_.path == "/" ? standard : standard.substr(src_.path.size());
            if (inside.empty())
                inside = "/";
            newTarget = relativePathFromDirectory(inside, relPath);
            if (newTarget.empty())
                newTarget = "."; // the link's own folder: the root itself
        }
        if (d) {
            if (d->isSymlink()) {
                std::string present;
                if (readLink(dst.at, present) == 0 && present == newTarget) {
                    kept = true; // already the link it should be
                    return true;
                }
            }
            Error removeErr;
            if (!files::removeTree(dst.at, dst.path, {}, &removeErr))
                return fail(removeErr);
        }
        if (::symlinkat(newTarget.c_str(), dst.at.dir, dst.at.name.c_str()) != 0)
            return fail(Error::fromErrno(errno, decoded(dst.path)));
        return true;
    }

    // A source folder that cannot be read: nothing is made for it, nothing
    // below it was deleted, and the job says so at its end. Inside a bundle it
    // is a failure: a bundle is copied whole.
    bool unreadableFolder(FTSENT *e, const char *rel, FolderTrail &target)
    {
        release(takeDue(e->fts_level), w_.mainChannel_); // it gets nothing
        const std::string srcPath = src_.path + rel;
        if (inBundle() || e->fts_level == 0)
            return fail(WalkerError::errorFromPosixError(e->fts_errno ? e->fts_errno : EACCES, srcPath, true));
        if (target.isFresh(e->fts_level) && target.folder(e->fts_level - 1))
            ::unlinkat(target.folder(e->fts_level - 1)->get(), e->fts_name, AT_REMOVEDIR);
        target.truncate(size_t(e->fts_level));
        unreadable(srcPath);
        return true;
    }

    // Reports a source folder that could not be read, unless it is hidden and
    // the setting lets such items pass.
    void unreadable(const std::string &srcPath)
    {
        if (!(hiddenOK_ && isHiddenSrcOrDst(relOf(srcPath), nullptr, nullptr)))
            w_.noteUnreadable(srcPath);
    }

    // --- copies -------------------------------------------------------------

    // One item copied on the walk's thread.
    bool copyItem(const WalkItem &src, const WalkItem &dst, int info, const StatRecord &s, const StatRecord *d,
                  uint32_t flags)
    {
        copyFailed_ = false;
        if (flags == 0)
            return true;
        Error copyErr;
        if (w_.doCopyFile(w_.mainChannel_, src, dst, flags, info, &s, d, &copyErr)) {
            (flags & files::COPYFILE_DATA) ? ++copied_ : ++synced_;
            return true;
        }
        ++failed_count_;
        copyFailed_ = true;
        if (!w_.sourceLost() && hiddenOK_ && isHiddenSrcOrDst(relOf(src.path), d, &s))
            return true;
        return fail(copyErr);
    }

    void handOver(FileJob job)
    {
        if (job.s.size >= kBatchBytes) {
            std::vector<FileJob> alone;
            alone.push_back(std::move(job));
            submitJobs(std::move(alone));
            return;
        }
        batchBytes_ += job.s.size;
        batch_.push_back(std::move(job));
        if (batch_.size() >= kJobsPerBatch || batchBytes_ >= kBatchBytes)
            flushBatch();
    }

    void flushBatch()
    {
        if (batch_.empty())
            return;
        submitJobs(std::move(batch_));
        batch_.clear();
        batchBytes_ = 0;
    }

    void submitJobs(std::vector<FileJob> jobs)
    {
        // Each job lets go of its folders as it ends.
        pool().submit([this, jobs = std::move(jobs)](CopyChannel &channel) mutable {
            for (FileJob &next : jobs) {
                FileJob job = std::move(next);
                w_.pausePoint();
                if (stopping())
                    return;
                if (runJob(channel, job))
                    release(std::move(job.folder), channel);
            }
        });
    }

    // false when the file went back to the walk, which then lets go of its folder.
    bool runJob(CopyChannel &channel, const FileJob &job)
    {
        probe("copy");
        const WalkItem src{{job.srcDir->get(), job.name}, job.srcPath};
        const WalkItem dst = dstItem(job.dstDir, job.name, job.dstPath);
        StatRecord s = job.s;
        if (!job.sKnown) {
            int r = files::statItemAt(job.srcDir->get(), job.name.c_str(), s);
            if (r == 0 && !s.isRegular())
                r = ESTALE; // no longer the file the folder listed
            if (cannotRead(r) && !inBundle()) {
                // Listed, but its items cannot be looked at: a folder that
                // cannot be read, as when the walk meets one itself.
                unreadable(parentOf(job.srcPath));
                if (job.folder)
                    job.folder->unreadable.store(true, std::memory_order_relaxed);
                return true;
            }
            if (r != 0) {
                failHard(sourceOr(WalkerError::errorFromPosixError(r, job.srcPath, true)));
                return true;
            }
            clampPrehistoricTimes(s, job.srcPath.c_str());
            if (s.nlink != 1) {
                // Its folder stays held until the walk has copied it.
                {
                    std::lock_guard<std::mutex> l(pooledLock_);
                    handedBack_.emplace_back(job, s);
                    anyHandedBack_ = true;
                }
                std::lock_guard<std::mutex> l(waitingLock_);
                folderDone_.notify_all(); // a walk waiting for folders may wait for this
                return false;
            }
        }
        StatRecord dRecord;
        const StatRecord *d = destinationOf(job, dRecord);
        Error copyErr;
        if (!keepApart(s, d, dst, copyErr)) {
            failHard(copyErr);
            return true;
        }
        const uint32_t flags = fileFlags(src, s, d, job.fresh);
        if (flags == 0)
            return true;
        const bool done = w_.doCopyFile(channel, src, dst, flags, FTS_F, &s, d, &copyErr);
        if (done) {
            (flags & files::COPYFILE_DATA) ? ++pooledCopied_ : ++pooledSynced_;
            return true;
        }
        ++pooledFailed_;
        if (!job.tolerated || w_.sourceLost())
            failHard(copyErr);
        return true;
    }

    WalkerCopyPool &pool()
    {
        if (!pool_)
            pool_ = std::make_unique<WalkerCopyPool>(
                w_.copyThreads_, [this](CopyChannel &c) { w_.attachChannel(c); }, [this] { probe("stop"); });
        return *pool_;
    }

    // Waits for the copies and checks handed out; false when one failed for good.
    bool settle()
    {
        // The last few are done here rather than handed over and waited for.
        for (const GoneCheck &c : checks_) {
            w_.pausePoint();
            if (!stopping())
                runCheck(c);
        }
        checks_.clear();
        for (const FileJob &job : batch_) {
            w_.pausePoint();
            if (stopping())
                break;
            if (runJob(w_.mainChannel_, job))
                release(job.folder, w_.mainChannel_);
        }
        batch_.clear();
        batchBytes_ = 0;
        if (pool_)
            pool_->drain(&w_.mainChannel_);
        copied_ += pooledCopied_.exchange(0);
        synced_ += pooledSynced_.exchange(0);
        deleted_ += pooledDeleted_.exchange(0);
        failed_count_ += pooledFailed_.exchange(0);
        std::lock_guard<std::mutex> l(pooledLock_);
        if (failedHard_ && !error_)
            error_ = pooledError_;
        return !failedHard_;
    }

    // --- the end ------------------------------------------------------------

    bool finish(bool ok, Error *error)
    {
        if (!settle())
            ok = false;
        if (w_.doExtraTracking_)
            DebugLog::logWithFormat(
                "\npost walk, destRoot %s, scanned %llu, deleted %llu, copied %llu, synced %llu, failed %llu, "
                "bytes %llu:%s\n",
                dst_.path.c_str(), static_cast<unsigned long long>(w_.itemsScanned_ - scannedAtStart_),
                static_cast<unsigned long long>(deleted_), static_cast<unsigned long long>(copied_),
                static_cast<unsigned long long>(synced_), static_cast<unsigned long long>(failed_count_),
                static_cast<unsigned long long>(w_.bytesCopied_ - bytesAtStart_),
                qPrintable(describeDirectory(dst_.path)));
        if (!ok && error && error_)
            *error = error_;
        return ok && !failed_ && !w_.isCancelled();
    }

    // Ends the walk with e (the first error stands).
    bool fail(const Error &e)
    {
        if (!error_)
            error_ = e;
        failed_ = true;
        return false;
    }

    void failHard(const Error &e)
    {
        std::lock_guard<std::mutex> l(pooledLock_);
        failHardLocked(e);
    }

    void failHardLocked(const Error &e)
    {
        if (!failedHard_) {
            pooledError_ = e;
            failedHard_ = true;
        }
    }

    void probe(const char *step) const
    {
        if (w_.probe_)
            w_.probe_(step);
    }

    // The copies beside the walk stop taking work.
    bool stopping() const { return failedHard_ || abandoned_ || w_.isCancelled() || (pool_ && pool_->failed()); }

    // An error of the source side, unless the source is no longer what it was.
    Error sourceOr(const Error &e) const { return w_.sourceIsIntact() ? e : w_.lostSourceError(); }

    bool inBundle() const { return !skipBundles_; }

    static WalkItem dstItem(const Folder &in, const std::string &name, const std::string &path)
    {
        return {{in ? in->get() : AT_FDCWD, in ? name : path}, path};
    }

    static std::string parentOf(const std::string &path) { return path.substr(0, path.rfind('/')); }

    std::string relOf(const std::string &srcPath) const { return srcPath.substr(src_.path.size()); }

    Walker &w_;
    TreeSource src_;
    TreeDestination dst_;
    const bool skipBundles_;
    std::vector<std::string> *const skippedSrc_;
    std::vector<std::string> *const skippedDst_;
    Folder dstRoot_; // null while the destination's root is missing
    bool srcIsVolumeTop_ = false, dstIsVolumeTop_ = false;
    bool hiddenOK_ = false;
    bool m_ = true; // creation dates decide no data copy
    bool besideTheWalk_ = false;
    std::string recordFile_;
    quint64 scannedAtStart_ = 0, bytesAtStart_ = 0;
    quint64 pass1_ = 0, pass2_ = 0, deleted_ = 0, copied_ = 0, synced_ = 0, failed_count_ = 0;
    bool failed_ = false, copyFailed_ = false;
    Error error_;
    MultiLinkedItems links_;
    // Destination inodes with more than one name, and the source file each stands for.
    std::unordered_map<uint64_t, std::pair<uint64_t, uint64_t>> claims_;
    std::mutex claimsLock_;
    std::vector<GoneCheck> checks_;
    std::vector<FileJob> batch_;
    uint64_t batchBytes_ = 0;
    // The walk's holds on the folders it is in, by level.
    std::vector<Due> dues_;
    // Folders made or entered whose metadata is not yet set.
    std::atomic<int> foldersDue_{0};
    // Those of them the walk has passed, and a wait for fewer.
    static constexpr int kWaitingFolders = 32;
    std::atomic<int> waitingFolders_{0};
    std::mutex waitingLock_;
    std::condition_variable folderDone_;
    // What the copies beside the walk did, and the first failure that is not tolerated.
    std::mutex pooledLock_; // the error and the files handed back
    std::atomic<quint64> pooledCopied_{0}, pooledSynced_{0}, pooledFailed_{0}, pooledDeleted_{0};
    Error pooledError_;
    std::atomic<bool> failedHard_{false};
    // Files the copy threads found to have more names, for the walk.
    std::vector<std::pair<FileJob, StatRecord>> handedBack_;
    std::atomic<bool> anyHandedBack_{false};
    std::atomic<bool> abandoned_{false};
    // Last: it goes first, dropping queued work before anything that work uses.
    std::unique_ptr<WalkerCopyPool> pool_;
};

bool Walker::syncTree(const TreeSource &src, const TreeDestination &dst, bool skipSparseBundles,
                      std::vector<std::string> *skippedSrc, std::vector<std::string> *skippedDst, Error *error)
{
    TreeSync walk(*this, src, dst, skipSparseBundles, skippedSrc, skippedDst);
    return walk.run(error);
}

bool Walker::syncTree(std::string srcRoot, std::string dstRoot, bool skipSparseBundles,
                      std::vector<std::string> *skippedSrc, std::vector<std::string> *skippedDst, Error *error)
{
    stripTrailingSlash(srcRoot);
    stripTrailingSlash(dstRoot);
    TreeSource src{nullptr, srcRoot};
    TreeDestination dst{nullptr, {}, dstRoot};
    std::string folder;
    files::splitPath(dstRoot, folder, dst.name);
    const int s = ::open(srcRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int d = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s >= 0)
        src.root = std::make_shared<files::Fd>(s);
    if (d >= 0)
        dst.parent = std::make_shared<files::Fd>(d);
    return syncTree(src, dst, skipSparseBundles, skippedSrc, skippedDst, error);
}

} // namespace plenar
