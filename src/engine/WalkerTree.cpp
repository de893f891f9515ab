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
#include "platform/files/RemoveTree.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

namespace plenar {

namespace {

constexpr timespec kNoTime{0, 0};

std::string readLink(const std::string &path, int &err)
{
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) {
            err = errno;
            return {};
        }
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            err = 0;
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Open descriptors of the folders on the walk's way down one tree, so that an
// item is looked up by its name in its folder instead of by its whole path:
// per item the kernel walks one name, not every component of the path.
class FolderCursor {
public:
    explicit FolderCursor(const std::string &root) : root_(root) {}
    ~FolderCursor() { truncate(0); }
    FolderCursor(const FolderCursor &) = delete;
    FolderCursor &operator=(const FolderCursor &) = delete;

    // The stat record of the item at level with that name and relative path;
    // 0 or an errno.
    int stat(int level, const char *name, const char *relative, StatRecord &st)
    {
        truncate(static_cast<size_t>(level));
        if (level == 0)
            return files::statItem(root_, st);
        if (fresh_.size() == static_cast<size_t>(level) && fresh_.back())
            return ENOENT; // in a folder this walk has just made: nothing there yet
        const int dir = fds_.size() == static_cast<size_t>(level) ? fds_.back() : -1;
        if (dir >= 0)
            return files::statItemAt(dir, name, st);
        return files::statItem(root_ + relative, st);
    }
    // The open folder holding the items at level, or -1 (then by whole path).
    int folderFd(int level) const
    {
        return level > 0 && fds_.size() >= size_t(level) ? fds_[size_t(level) - 1] : -1;
    }
    // Whether the folder at level was made by this walk.
    bool isFresh(int level) const { return level >= 0 && size_t(level) < fresh_.size() && fresh_[size_t(level)]; }
    // The walk goes into the folder at level (just stat'ed by name); fresh
    // when the walk has just made it.
    void enter(int level, const char *name, bool fresh = false)
    {
        truncate(static_cast<size_t>(level));
        fresh_.push_back(fresh);
        int fd = -1;
        if (level == 0)
            fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        else if (fds_.size() == static_cast<size_t>(level) && fds_.back() >= 0)
            fd = ::openat(fds_.back(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        fds_.push_back(fd);
    }

private:
    void truncate(size_t size)
    {
        while (fds_.size() > size) {
            if (fds_.back() >= 0)
                ::close(fds_.back());
            fds_.pop_back();
        }
        fresh_.resize(std::min(fresh_.size(), size));
    }
    std::string root_;
    std::vector<int> fds_; // fds_[i]: the folder at level i, -1 where it could not be opened
    std::vector<bool> fresh_;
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

bool Walker::syncTree(std::string srcRoot, std::string dstRoot, bool skipSparseBundles,
                      std::vector<std::string> *skippedSrc, std::vector<std::string> *skippedDst, Error *error)
{
    const quint64 scannedAtStart = itemsScanned_, bytesAtStart = bytesCopied_;
    if (doExtraTracking_)
        DebugLog::logWithFormat("\nsrcRoot %s:%s\n\ndestRoot %s:%s\n", srcRoot.c_str(),
                                qPrintable(describeDirectory(srcRoot)), dstRoot.c_str(),
                                qPrintable(describeDirectory(dstRoot)));
    if (error)
        *error = Error();
    Error err;
    MultiLinkedItems links;
    stripTrailingSlash(srcRoot);
    stripTrailingSlash(dstRoot);
    const bool hiddenOK = AppPreferences::boolForKey(QStringLiteral("InaccessibleHiddenOK"));
    const bool m = creationDateIsMetaDataOnly_;
    // The identity record's hidden file sits at the top of the job's
    // destination; no source item stands for it, yet it must stay.
    std::string destJobRoot = destRoot_;
    stripTrailingSlash(destJobRoot);
    const std::string recordFile = dstRoot == destJobRoot ? ArchiveMetadata::hiddenFileName() : std::string();
    setFeedbackSecondary(appLocalizedString(QStringLiteral("WalkerSecondaryScavenging")));
    setProgressIsIndeterminate(true);

    quint64 pass1 = 0, pass2 = 0, deleted = 0, copied = 0, synced = 0, failed = 0;
    bool ok = true;
    // Files with a single name are checked and copied beside the walk, and
    // how that went.
    struct {
        std::mutex lock;
        quint64 copied = 0, synced = 0, failed = 0, deleted = 0;
        Error error; // the first failure that is not tolerated
        std::atomic<bool> failedHard{false};
    } pooled;
    std::unique_ptr<WalkerCopyPool> pool; // goes first, waiting for its copies
    // One file for the copy threads.
    struct FileJob {
        std::string src, dst;
        StatRecord s, d;
        bool hasD;
        uint32_t flags;
        bool tolerated;
    };
    // Small files are handed over a few dozen at a time: one hand-over per
    // file costs more than an unchanged file's check. A large file goes alone,
    // so that large copies still run side by side.
    constexpr size_t kJobsPerBatch = 32;
    constexpr uint64_t kBatchBytes = uint64_t(1) << 20;
    std::vector<FileJob> batch;
    uint64_t batchBytes = 0;
    // Whether a job handed over since the last wait may add or remove a name
    // in its folder (a data copy), which changes the folder's times.
    bool namesPending = false;
    auto runJob = [this, &pooled](CopyChannel &channel, const FileJob &job) {
        Error copyErr;
        const bool done = doCopyFile(channel, job.src, job.dst, job.flags, FTS_F, &job.s, job.hasD ? &job.d : nullptr,
                                     &copyErr);
        std::lock_guard<std::mutex> l(pooled.lock);
        if (done) {
            (job.flags & files::COPYFILE_DATA) ? ++pooled.copied : ++pooled.synced;
        } else {
            ++pooled.failed;
            if (!job.tolerated && !pooled.failedHard) {
                pooled.error = copyErr;
                pooled.failedHard = true;
            }
        }
    };
    // A destination file or link whose source is looked at beside the walk,
    // and which goes when the source's is gone or changed.
    struct GoneCheck {
        std::string src, dst;
        StatRecord d;
        int info;
        bool tolerated;
    };
    std::vector<GoneCheck> checks;
    auto runCheck = [this, m, &pooled, &dstRoot](const GoneCheck &c) {
        StatRecord s;
        const int r = files::statItem(c.src, s);
        Error e;
        if (r == 0) {
            clampPrehistoricTimes(s, c.src.c_str());
            if (s.fileType() == c.d.fileType() && !(s.isRegular() && timesDiffer(s.mtime, c.d.mtime, kNoTime, kNoTime, m)))
                return; // a link on both sides is compared by its target in pass 2
        } else if (r != ENOENT && r != ENOTDIR) {
            // The source could not be examined: nothing may be deleted on a guess.
            e = WalkerError::errorFromPosixError(r, c.src, true);
        }
        if (!e) {
            Error delErr;
            if (doDeleteItem(c.dst, c.info, c.d, &delErr)) {
                std::lock_guard<std::mutex> l(pooled.lock);
                ++pooled.deleted;
                return;
            }
            if (c.tolerated)
                return;
            e = delErr ? delErr : WalkerError::errorFromMacError(permErr, dstRoot, false);
        }
        std::lock_guard<std::mutex> l(pooled.lock);
        if (!pooled.failedHard) {
            pooled.error = e;
            pooled.failedHard = true;
        }
    };
    auto flushChecks = [&] {
        if (checks.empty())
            return;
        if (!pool)
            pool = std::make_unique<WalkerCopyPool>(copyThreads_, [this](CopyChannel &c) { attachChannel(c); });
        pool->submit([jobs = std::move(checks), &runCheck](CopyChannel &) {
            for (const GoneCheck &c : jobs)
                runCheck(c);
        });
        checks.clear();
    };
    auto submitJobs = [&](std::vector<FileJob> jobs) {
        if (!pool)
            pool = std::make_unique<WalkerCopyPool>(copyThreads_, [this](CopyChannel &c) { attachChannel(c); });
        pool->submit([jobs = std::move(jobs), &runJob](CopyChannel &channel) {
            for (const FileJob &job : jobs)
                runJob(channel, job);
        });
    };
    auto flushBatch = [&] {
        if (batch.empty())
            return;
        submitJobs(std::move(batch));
        batch.clear();
        batchBytes = 0;
    };
    // Waits for the copies handed out; false when one failed for good.
    auto settle = [&] {
        // The last few are checked here rather than handed over and waited for.
        for (const GoneCheck &c : checks)
            runCheck(c);
        checks.clear();
        for (const FileJob &job : batch)
            runJob(mainChannel_, job);
        batch.clear();
        batchBytes = 0;
        namesPending = false;
        if (pool)
            pool->drain(&mainChannel_);
        std::lock_guard<std::mutex> l(pooled.lock);
        copied += pooled.copied;
        synced += pooled.synced;
        deleted += pooled.deleted;
        failed += pooled.failed;
        pooled.copied = pooled.synced = pooled.failed = pooled.deleted = 0;
        if (pooled.failedHard && !err)
            err = pooled.error;
        return !pooled.failedHard;
    };
    auto finish = [&](bool result) {
        if (!settle())
            result = false;
        if (doExtraTracking_)
            DebugLog::logWithFormat(
                "\npost walk, destRoot %s, scanned %llu, deleted %llu, copied %llu, synced %llu, failed %llu, "
                "bytes %llu:%s\n",
                dstRoot.c_str(), static_cast<unsigned long long>(itemsScanned_ - scannedAtStart),
                static_cast<unsigned long long>(deleted), static_cast<unsigned long long>(copied),
                static_cast<unsigned long long>(synced), static_cast<unsigned long long>(failed),
                static_cast<unsigned long long>(bytesCopied_ - bytesAtStart),
                qPrintable(describeDirectory(dstRoot)));
        if (!result && error && err)
            *error = err;
        return result && !isCancelled();
    };

    auto openWalk = [&err](const std::string &root, bool isSource) {
        auto en = DirectoryEnumerator::newWith(root, &err);
        if (!en)
            err = WalkerError::errorFromNSError(err, root, isSource);
        return en;
    };

    StatRecord rootStat;
    if (lstatItem(dstRoot, rootStat, nullptr)) {
        // Pass 1: what is gone from the source, or changed so that it needs a
        // fresh copy, goes.
        auto en = openWalk(dstRoot, false);
        if (!en)
            return finish(false);
        FolderCursor source(srcRoot);
        const char *rel = nullptr;
        while (!isCancelled()) {
            FTSENT *e = en->getNext(&rel, &err);
            if (!e)
                break;
            StatRecord d = en->record();
            clampPrehistoricTimes(d, e->fts_path);
            ++pass1;
            addItemsScanned();
            if (isSystemItemName(e->fts_name)) {
                if (e->fts_info == FTS_D)
                    en->skipDescendents(e);
                continue;
            }
            if (e->fts_info == FTS_DNR || e->fts_info == FTS_DP)
                continue;
            if (skipSparseBundles && e->fts_info == FTS_D && isSparseBundle(dstRoot.c_str(), rel)) {
                if (skippedDst)
                    skippedDst->push_back(rel);
                en->skipDescendents(e);
                continue;
            }
            if (!recordFile.empty() && e->fts_level == 1 && recordFile == e->fts_name)
                continue;

            if (e->fts_info != FTS_D && copyThreads_ > 0 && !doDryRun_) {
                if (pooled.failedHard) {
                    ok = false;
                    break;
                }
                std::string path = dstRoot + rel;
                const bool tolerated = hiddenOK && isHiddenItem(path, &d);
                checks.push_back({srcRoot + rel, std::move(path), d, e->fts_info, tolerated});
                if (checks.size() >= kJobsPerBatch)
                    flushChecks();
                pausePoint();
                continue;
            }
            bool remove = false;
            StatRecord s;
            const std::string srcPath = srcRoot + rel;
            const int r = source.stat(e->fts_level, e->fts_name, rel, s);
            if (r == ENOENT || r == ENOTDIR) {
                remove = true; // gone from the source
            } else if (r != 0) {
                // The source could not be examined (no rights, I/O, a vanished
                // mount): nothing may be deleted on a guess.
                err = WalkerError::errorFromPosixError(r, srcPath, true);
                ok = false;
                break;
            } else {
                clampPrehistoricTimes(s, srcPath.c_str());
                if (s.fileType() != d.fileType())
                    remove = true;
                else if (s.isRegular() && timesDiffer(s.mtime, d.mtime, kNoTime, kNoTime, m))
                    remove = true;
                // A link on both sides is compared by its target in pass 2.
                else if (s.isDirectory() && e->fts_info == FTS_D)
                    source.enter(e->fts_level, e->fts_name);
            }
            if (remove) {
                if (e->fts_info == FTS_D)
                    en->skipDescendents(e);
                const std::string path = dstRoot + rel;
                Error delErr;
                if (doDeleteItem(path, e->fts_info, d, &delErr)) {
                    ++deleted;
                } else if (hiddenOK && isHiddenItem(path, &d)) {
                    // tolerated
                } else {
                    err = delErr ? delErr : WalkerError::errorFromMacError(permErr, dstRoot, false);
                    ok = false;
                    break;
                }
            }
            pausePoint();
        }
        if (!settle())
            ok = false;
        if (!ok)
            return finish(false);
        if (err) {
            err = WalkerError::errorFromNSError(err, dstRoot, false);
            return finish(false);
        }
        if (isCancelled())
            return finish(false);
    }

    // Pass 2: directories made, files copied or given their metadata, links
    // made again, hard links kept together.
    setFeedbackSecondary(appLocalizedString(QStringLiteral("WalkerSecondaryCopying")));
    setProgressRange(0, double(pass1), 0);
    setProgressIsIndeterminate(false);
    auto en = openWalk(srcRoot, true);
    if (!en)
        return finish(false);
    FolderCursor target(dstRoot);
    const bool besideTheWalk = copyThreads_ > 0 && !doDryRun_;
    const char *rel = nullptr;
    while (!isCancelled()) {
        FTSENT *e = en->getNext(&rel, &err);
        if (!e)
            break;
        addItemsScanned();
        ++pass2;
        if (pass2 > pass1)
            setProgressIsIndeterminate(true);
        else
            setProgressVal(double(pass2));
        if (isSystemItemName(e->fts_name)) {
            if (e->fts_info == FTS_D)
                en->skipDescendents(e);
            continue;
        }
        std::string srcPath = srcRoot + rel;
        std::string dstPath = dstRoot + rel;
        // The walk's statx record, item flags included.
        StatRecord s = en->record();
        StatRecord d;
        // A folder's post-order entry names the folder itself, made by now.
        bool hasD = (e->fts_info == FTS_DP ? files::statItem(dstPath, d)
                                           : target.stat(e->fts_level, e->fts_name, rel, d)) == 0;
        if (hasD)
            clampPrehistoricTimes(d, dstPath.c_str());
        uint32_t flags = 0;
        bool firstOfGroup = false;

        switch (e->fts_info) {
        case FTS_D:
            if (skipSparseBundles && isSparseBundle(srcRoot.c_str(), rel)) {
                en->skipDescendents(e);
                if (skippedSrc)
                    skippedSrc->push_back(rel);
                continue;
            }
            if (doDryRun_) {
                DebugLog::logWithFormat("MWD: %s\n", dstPath.c_str());
            } else if (!makeWritableDirectory(dstPath, hasD ? &d : nullptr, &err)) {
                return finish(false);
            }
            target.enter(e->fts_level, e->fts_name, !hasD && !doDryRun_);
            pausePoint();
            continue;
        case FTS_DP:
            break;
        case FTS_F:
            if (!skipSparseBundles && e->fts_level == 1 && std::strcmp(e->fts_name, "token") == 0)
                continue; // copied last, under the bundle's lock
            if (s.nlink != 1) {
                if (const ItemNodePair *known = links.getNode(s.device, s.inode)) {
                    if (hasD && qint64(d.inode) == known->destINode())
                        continue;
                    if (doDryRun_)
                        continue;
                    if (hasD && !files::removeTree(dstPath, {}, &err))
                        return finish(false);
                    if (::link((dstRoot + known->item()).c_str(), dstPath.c_str()) != 0) {
                        err = Error::fromErrno(errno, QFile::decodeName(QByteArray::fromStdString(dstPath)));
                        return finish(false);
                    }
                    continue;
                }
                firstOfGroup = true;
            }
            break;
        case FTS_SL:
            break;
        case FTS_DNR:
            // A source folder that cannot be read would end as an empty copy
            // reported as a success.
            if (hiddenOK && isHiddenSrcOrDst(rel, hasD ? &d : nullptr, &s))
                continue;
            err = WalkerError::errorFromPosixError(e->fts_errno ? e->fts_errno : EACCES, srcPath, true);
            return finish(false);
        default:
            continue;
        }

        clampPrehistoricTimes(s, srcPath.c_str());

        if (e->fts_info == FTS_SL) {
            if (doDryRun_) {
                DebugLog::logWithFormat("SL: %s\n", rel);
                flags = files::COPYFILE_STAT | files::COPYFILE_XATTR;
            } else {
                bool kept = false;
                if (!recreateSymlink(srcRoot, dstRoot, rel, hasD ? &d : nullptr, kept, &err))
                    return finish(false);
                flags = kept ? copyFlagsNeeded(s, &d, m) & (files::COPYFILE_STAT | files::COPYFILE_XATTR)
                             : files::COPYFILE_STAT | files::COPYFILE_XATTR;
                if (!kept)
                    hasD = false;
            }
        } else if (e->fts_info == FTS_DP) {
            flags = copyFlagsNeeded(s, hasD ? &d : nullptr, m) & ~files::COPYFILE_DATA;
            // The folder's own times and rights come once all inside it is
            // there. Checks of files still running beside the walk change no
            // name in it: they need no wait unless the folder itself changes.
            if (namesPending || (flags & files::COPYFILE_STAT) || !hasD || !extrasEqual(srcPath, dstPath, recordKeptAt(dstPath))) {
                if (!settle())
                    return finish(false);
            } else if (pooled.failedHard) {
                return finish(false);
            }
        } else {
            flags = copyFlagsNeeded(s, hasD ? &d : nullptr, m);
            // A new file in a folder made by this walk inherits nothing: when
            // the source has no attributes or lists either, there are none to carry.
            if (!hasD && target.isFresh(e->fts_level - 1) && noExtras(srcPath))
                flags &= ~(files::COPYFILE_ACL | files::COPYFILE_XATTR);
        }

        if (besideTheWalk && e->fts_info == FTS_F && !firstOfGroup && flags != 0) {
            if (pooled.failedHard)
                return finish(false);
            const bool tolerated = hiddenOK && isHiddenSrcOrDst(rel, nullptr, &s);
            FileJob job{std::move(srcPath), std::move(dstPath), s, d, hasD, flags, tolerated};
            namesPending = namesPending || (flags & files::COPYFILE_DATA);
            if (s.size >= kBatchBytes) {
                std::vector<FileJob> alone;
                alone.push_back(std::move(job));
                submitJobs(std::move(alone));
            } else {
                batch.push_back(std::move(job));
                batchBytes += s.size;
                if (batch.size() >= kJobsPerBatch || batchBytes >= kBatchBytes)
                    flushBatch();
            }
        } else if (flags != 0) {
            Error copyErr;
            const bool done = doCopyFile(srcPath, dstPath, flags, e->fts_info, &s, hasD ? &d : nullptr, &copyErr);
            if (done) {
                (flags & files::COPYFILE_DATA) ? ++copied : ++synced;
            } else {
                ++failed;
                if (!(hiddenOK && isHiddenSrcOrDst(rel, hasD ? &d : nullptr, &s))) {
                    err = copyErr;
                    return finish(false);
                }
            }
            if (firstOfGroup && !doDryRun_) {
                StatRecord nd;
                if (done) {
                    if (!lstatRelative(dstRoot, rel, nd, nullptr)) {
                        err = WalkerError::errorFromPosixError(ENOENT, dstPath, false);
                        return finish(false);
                    }
                    links.addNode(s.device, s.inode, rel, qint64(nd.inode));
                } else if (hasD) {
                    links.addNode(s.device, s.inode, rel, qint64(d.inode));
                }
            }
        } else if (firstOfGroup && hasD) {
            links.addNode(s.device, s.inode, rel, qint64(d.inode));
        }
        pausePoint();
    }
    if (err) {
        err = WalkerError::errorFromNSError(err, srcRoot, true);
        return finish(false);
    }
    return finish(true);
}

bool Walker::recreateSymlink(const std::string &srcRoot, const std::string &dstRoot, const char *rel,
                             const StatRecord *dstStat, bool &kept, Error *error)
{
    kept = false;
    const std::string relPath = rel;
    int err = 0;
    const std::string target = readLink(srcRoot + relPath, err);
    if (err) {
        if (error)
            *error = Error::fromErrno(err, QFile::decodeName(QByteArray::fromStdString(srcRoot + relPath)));
        return false;
    }
    std::string absolute = target;
    if (target.empty() || target[0] != '/') {
        const size_t slash = relPath.rfind('/');
        absolute = slash == std::string::npos ? srcRoot + target
                                              : srcRoot + relPath.substr(0, slash) + "/" + target;
    }
    const std::string standard = standardizePath(absolute);
    std::string newTarget = standard;
    if (pathIsUnderRoot(standard, srcRoot)) {
        std::string inside = srcRoot == "/" ? standard : standard.substr(srcRoot.size());
        if (inside.empty())
            inside = "/";
        newTarget = relativePathFromDirectory(inside, relPath);
    }

    const std::string dstPath = dstRoot + relPath;
    if (dstStat) {
        if (dstStat->isSymlink()) {
            const std::string present = readLink(dstPath, err);
            if (!err && present == newTarget) {
                kept = true; // already the link it should be
                return true;
            }
        }
        Error removeErr;
        if (!files::removeTree(dstPath, {}, &removeErr)) {
            if (error)
                *error = removeErr;
            return false;
        }
    }
    if (::symlink(newTarget.c_str(), dstPath.c_str()) != 0) {
        if (error)
            *error = Error::fromErrno(errno, QFile::decodeName(QByteArray::fromStdString(dstPath)));
        return false;
    }
    return true;
}

} // namespace plenar
