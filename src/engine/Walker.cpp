// The copy job as a whole: start and its checks, the phases, the end,
// the observable properties, pause and cancel.
#include "Walker.h"

#include "ArchiveMetadata.h"
#include "PathUtil.h"
#include "WalkerError.h"
#include "containers/DiscVolume.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/InternalError.h"
#include "platform/files/FdUtil.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

// These belong to the process, not to one Walker: main() sets them to zero when a job begins and
// logs them when it ends.
std::atomic<quint64> TimeComparisonCounters::oneHourCount{0};
std::atomic<quint64> TimeComparisonCounters::exactCount{0};
std::atomic<quint64> TimeComparisonCounters::diffCount{0};

namespace {

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

bool isFolderBundleName(const std::string &name)
{
    // "self matches '.+/.+'": a slash after the first character, and more after it.
    const size_t slash = name.find('/', 1);
    // "/Backups/Mac.sparsebundle" has its second slash at 8 with text after it and lies in a
    // folder; "/Mac.sparsebundle" has none after the first character and lies at the top.
    return slash != std::string::npos && slash + 1 < name.size();
}

QString describeSelection(const std::optional<QStringList> &sel)
{
    // "(null)" in the log means that no selection was given, "()" that an empty one was.
    if (!sel)
        return QStringLiteral("(null)");
    return QStringLiteral("(") + sel->join(QStringLiteral(", ")) + QStringLiteral(")");
}

} // namespace

Walker::Walker(QObject *parent) : QObject(parent)
{
    doExtraTracking_ = AppPreferences::boolForKey(QStringLiteral("ExtraTracking"));
    doDryRun_ = AppPreferences::boolForKey(QStringLiteral("DryRun"));
    attachChannel(mainChannel_);
}

// The callback keeps a reference to the channel, so the channel must stay where it is for as long
// as its state can call back. An error stops the copy at once, without waiting at a pause.
void Walker::attachChannel(CopyChannel &channel)
{
    channel.state.setStatusCallback([this, &channel](files::CopyStage stage, const files::CopyFileState &state) {
        if (stage == files::CopyStage::Error)
            return files::COPYFILE_QUIT;
        // A pause holds a large copy between two chunks; a cancel stops it there.
        if (stage == files::CopyStage::Progress)
            pausePoint();
        // Asked after the pause, so that a cancel given while the job was held takes effect before
        // another chunk is copied.
        if (isCancelled())
            return files::COPYFILE_QUIT;
        const quint64 copied = state.bytesCopied();
        // Both numbers belong to the copy under way. lastReported must not be larger than copied
        // when a new copy begins, since the unsigned difference would wrap to a huge count.
        const quint64 delta = copied - channel.lastReported;
        // 0x1400000 is 20 MiB (20,971,520 bytes). With callbacks at 8, 16 and 24 MiB only the
        // third reports, with a delta of 24 MiB, and counting goes on from there. This spares the
        // receivers a signal for every chunk.
        if (delta >= 0x1400000) {
            copyFileProgress(channel, delta);
            channel.lastReported = copied;
        }
        return files::COPYFILE_CONTINUE;
    });
}

Walker::~Walker()
{
    // The thread runs main() on this object, so the object must not go before the thread has
    // ended.
    if (thread_) {
        cancel();
        thread_->wait();
    }
}

bool Walker::syncTM(const std::shared_ptr<FileContainer> &src, const std::shared_ptr<FileContainer> &dst,
                    const QString &dstPath, bool timeMachine, bool generalFiles, bool partialBackup,
                    const std::optional<QStringList> &selectedBackups)
{
    const std::string path = QFile::encodeName(dstPath).toStdString();
    // A second start, a cancelled job and a job with nothing to do end before
    // the sides are looked at.
    if (queued_ || finished_ || isCancelled() || (!timeMachine && !generalFiles))
        return syncTM(WalkerSide(), WalkerSide(), path, timeMachine, generalFiles, partialBackup, selectedBackups);
    // The two kind tests also carry the static casts below, which check nothing themselves: the
    // source must be a server volume and the destination a disc volume.
    if (!src || src->kind() != ContainerKindServerVolume) {
        refuse(InternalError::errorWithCode(InternalError::CodeBadSource));
        return false;
    }
    if (!dst || dst->kind() != ContainerKindDiscVolume) {
        refuse(InternalError::errorWithCode(InternalError::CodeBadDestination));
        return false;
    }
    WalkerSide s, d;
    s.identity = src->UUID();
    s.displayName = src->displayName();
    if (auto server = std::static_pointer_cast<TimeMachineVolume>(src)->TMS_parent())
        s.serverName = server->displayName();
    // Without an associated disc rootPath stays empty; the capacity check in the other syncTM then
    // refuses the source with fnfErr.
    if (auto disc = src->associatedDiscVolume()) {
        s.rootPath = QFile::encodeName(disc->rootPath()).toStdString();
        // A volume mounted where it is shown: its root must stay that mount's top.
        s.isVolume = disc->volumeInfo().mount.mountPoint == disc->rootPath();
    }
    d.identity = dst->UUID();
    d.displayName = dst->displayName();
    d.rootPath = QFile::encodeName(std::static_pointer_cast<DiscVolume>(dst)->rootPath()).toStdString();
    return syncTM(s, d, path, timeMachine, generalFiles, partialBackup, selectedBackups);
}

// The lock is released before the status is announced: whoever is connected directly may call
// getError(), which takes the same lock. The error is stored first, so that it is there by then.
void Walker::refuse(const Error &error)
{
    {
        QMutexLocker l(&textLock_);
        terminationError_ = error;
    }
    setStatus(WalkerStatusFailed);
}

// The checks run on the caller's thread, and true means that the job's thread was started. False
// is not always a failure: with nothing to do the status becomes successful and no thread is made.
bool Walker::syncTM(const WalkerSide &src, const WalkerSide &dst, const std::string &dstPath, bool timeMachine,
                    bool generalFiles, bool partialBackup, const std::optional<QStringList> &selectedBackups)
{
    // One job per Walker. A refused second start leaves the state of the
    // first job (running or ended) as it is.
    if (queued_ || finished_) {
        DebugLog::logWithFormat("Walker: a second start was refused");
        return false;
    }
    if (isCancelled()) {
        // Cancelled before it started: it has ended as cancelled already.
        return false;
    }
    if (!timeMachine && !generalFiles) {
        setFeedbackSecondary(QString());
        setFeedbackPrimary(text("WalkerPrimaryNoWork"));
        setStatus(WalkerStatusSuccessful);
        return false;
    }
    VolumeStats srcStats, dstStats;
    OSStatus r = getVolumeCapacity(src.rootPath, &srcStats);
    if (r != noErr) {
        refuse(WalkerError::errorFromMacError(r, src.rootPath, true));
        return false;
    }
    r = getVolumeCapacity(dstPath, &dstStats);
    // Only a missing folder below the destination's root is created, never that root itself. The
    // root is tested first, so nothing is made where the disc is not there. mkdir makes a single
    // level: for the root /mnt/disc, /mnt/disc/new can be made, but /mnt/disc/a/new fails while
    // "a" is missing.
    if (r == fnfErr && dstPath != dst.rootPath) {
        r = getVolumeCapacity(dst.rootPath, nullptr);
        if (r == noErr) {
            if (doDryRun_) {
                // A dry run makes nothing: the missing folder is reported by the walk.
                DebugLog::logWithFormat("MWD: %s\n", dstPath.c_str());
                // The volume is measured in place of the missing folder, which sets r to noErr and
                // lets the dry run go on.
                r = getVolumeCapacity(dst.rootPath, &dstStats);
            } else if (::mkdir(dstPath.c_str(), 0777) == 0) {
                r = getVolumeCapacity(dstPath, &dstStats);
            } else {
                r = errno == EACCES || errno == EPERM || errno == EROFS ? permErr : fnfErr;
            }
        }
    }
    if (r != noErr) {
        refuse(WalkerError::errorFromMacError(r, dst.rootPath, false));
        return false;
    }
    if (!openRoots(src, dstPath))
        return false;

    QVariantMap record;
    if (ArchiveMetadata::isArchive(dstPath, &record)) {
        const auto it = record.constFind(QStringLiteral("CreationSync"));
        // True for an existing archive whose record lacks CreationSync or holds it as false; a
        // record with true, or a destination that is no archive yet, gives false.
        creationDateIsMetaDataOnly_ = it == record.constEnd() || !it->toBool();
    } else {
        creationDateIsMetaDataOnly_ = false;
    }

    DebugLog::logWithFormat("job: %s -> %s, TM %s|Gen %s|Part %s|Meta %s, Sel %s", src.rootPath.c_str(),
                            dstPath.c_str(), timeMachine ? "Yes" : "No", generalFiles ? "Yes" : "No",
                            partialBackup ? "Yes" : "No", creationDateIsMetaDataOnly_ ? "Yes" : "No",
                            qPrintable(describeSelection(selectedBackups)));

    src_ = src;
    dst_ = dst;
    srcRoot_ = src.rootPath;
    destRoot_ = dstPath;
    timeMachine_ = timeMachine;
    generalFiles_ = generalFiles;
    partialBackup_ = partialBackup;
    hasSelection_ = selectedBackups.has_value();
    selectedBackups_.clear();
    // The names become file name bytes here because trim() compares them with the bundle names
    // read from the disc.
    for (const QString &name : selectedBackups.value_or(QStringList()))
        selectedBackups_.push_back(QFile::encodeName(name).toStdString());

    // What main() reads is in place before start(). queued_ is not reset afterwards, which is what
    // turns away a second start.
    queued_ = true;
    thread_.reset(QThread::create([this] { main(); }));
    thread_->setObjectName(QStringLiteral("Walker"));
    thread_->start();
    return true;
}

// Opens the folders the job works in and keeps them open. A held descriptor goes on meaning the
// same folder when its path is renamed or something else is mounted there, which a path looked up
// again would not.
bool Walker::openRoots(const WalkerSide &src, const std::string &dstPath)
{
    // The source as it is now is the source of the whole job.
    const int fd = ::open(src.rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        srcRootFolder_ = std::make_shared<files::Fd>(fd);
    // The test also fills srcIdentity_, with which sourceIsIntact() later compares whatever stands
    // at the path. For a volume the folder must be the top of a mount.
    if (!srcRootFolder_ || files::statItemFd(srcRootFolder_->get(), srcIdentity_) != 0 ||
        (src.isVolume && !srcIdentity_.mountRoot)) {
        // An empty folder where the volume was mounted is no source to copy from.
        refuse(WalkerError::errorFromMacError(fnfErr, src.rootPath, true));
        return false;
    }
    srcIdentityKnown_ = true;
    srcIsVolume_ = src.isVolume;
    std::string folder;
    // The parent stays open beside the root: a dry run whose destination does not exist yet names
    // it as dstName_ in this folder.
    files::splitPath(dstPath, folder, dstName_);
    const int parent = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        refuse(WalkerError::errorFromPosixError(errno, dstPath, false));
        return false;
    }
    dstParentFolder_ = std::make_shared<files::Fd>(parent);
    // The destination folder itself is never reached through a link: the job
    // would write wherever the link leads.
    const int root = ::openat(parent, dstName_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root >= 0) {
        dstRootFolder_ = std::make_shared<files::Fd>(root);
    } else if (!(doDryRun_ && errno == ENOENT)) {
        // A missing folder is accepted in a dry run alone. After a successful return a null
        // dstRootFolder_ therefore means a dry run without a destination, and syncTMOperation
        // tests for it before using the folder.
        refuse(WalkerError::errorFromPosixError(errno, dstPath, false));
        return false;
    }
    return true;
}

// Opens the source by its path again instead of asking the held descriptor, which would still show
// the old folder after the volume was unmounted. Inode, device and mount id must all match: an
// empty mount point left behind differs in its device, and the same volume mounted anew in its
// mount id.
bool Walker::sourceIsIntact() const
{
    if (!srcIdentityKnown_)
        return true;
    files::Fd now(::open(srcRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    StatRecord st;
    return now.valid() && files::statItemFd(now.get(), st) == 0 && st.inode == srcIdentity_.inode &&
           st.device == srcIdentity_.device && st.mountId == srcIdentity_.mountId && (!srcIsVolume_ || st.mountRoot);
}

Error Walker::lostSourceError() const { return WalkerError::errorFromMacError(fnfErr, srcRoot_, true); }

// Items missing from a vanished source look just like items the user deleted, so a deletion based
// on them would empty the backup. The loss is final for the job: once sourceLost_ is set the path
// is not looked at again, even if the volume comes back.
bool Walker::deletionAllowed(Error *error)
{
    if (!sourceLost_ && sourceIsIntact())
        return true;
    // exchange lets only the first caller to find the loss write the log line; the error is filled
    // in for every refusal.
    if (!sourceLost_.exchange(true))
        DebugLog::logWithFormat("The source %s is no longer the volume the job started on: nothing more is deleted",
                                srcRoot_.c_str());
    if (error)
        *error = lostSourceError();
    return false;
}

void Walker::noteUnreadable(const std::string &path)
{
    // Guards the list against threads that report at the same time. A path is kept once, however
    // often it is met, and a list that is not empty makes syncTMOperation fail at its end.
    std::lock_guard<std::mutex> l(unreadableLock_);
    if (std::find(unreadable_.begin(), unreadable_.end(), path) == unreadable_.end()) {
        DebugLog::logWithFormat("Unreadable source folder, left as it is: %s", path.c_str());
        unreadable_.push_back(path);
    }
}

void Walker::waitUntilFinished()
{
    // Returns at once when no thread was ever started, for example after a refused start.
    if (thread_)
        thread_->wait();
}

void Walker::main()
{
    executing_ = true;
    Q_EMIT isExecutingChanged(true);
    TimeComparisonCounters::oneHourCount = 0;
    TimeComparisonCounters::exactCount = 0;
    TimeComparisonCounters::diffCount = 0;

    bool ok = false;
    Error error;
    // A cancel may come between start() and this point; ok then stays false and endJob() reports
    // the job as cancelled.
    if (!isCancelled()) {
        // An exception must not leave the thread's function, as that would end the whole process.
        // It becomes the job's error unless one is already stored.
        try {
            ok = syncTMOperation(srcRoot_, destRoot_, timeMachine_, generalFiles_, partialBackup_,
                                 selectedBackups_, &error);
            QMutexLocker l(&textLock_);
            terminationError_ = error;
        } catch (const std::exception &e) {
            ok = false;
            QMutexLocker l(&textLock_);
            if (!terminationError_)
                terminationError_ = WalkerError::errorFromException(e);
        } catch (...) {
            ok = false;
            QMutexLocker l(&textLock_);
            if (!terminationError_)
                terminationError_ = WalkerError::errorFromException(QStringLiteral("unknown exception"));
        }
    }
    endJob(ok);
    DebugLog::logWithFormat("oneHourCount = %llu, exactCount = %llu, diffCount = %llu\n",
                            static_cast<unsigned long long>(TimeComparisonCounters::oneHourCount.load()),
                            static_cast<unsigned long long>(TimeComparisonCounters::exactCount.load()),
                            static_cast<unsigned long long>(TimeComparisonCounters::diffCount.load()));
    // Both flags change before either signal goes out, so a receiver of the first already sees the
    // job as finished.
    executing_ = false;
    finished_ = true;
    Q_EMIT isExecutingChanged(false);
    Q_EMIT isFinishedChanged(true);
}

void Walker::endJob(bool ok)
{
    // The texts first, so that whoever reacts to the status finds them in place.
    setFeedbackSecondary(QString());
    // Success is asked first: a cancel that comes after the work was completed does not turn it
    // into a cancelled job. cancel() also ends a job here that never started.
    if (ok) {
        setFeedbackPrimary(text("WalkerPrimaryJobSuccessful"));
        setStatus(WalkerStatusSuccessful);
    } else if (isCancelled()) {
        setFeedbackPrimary(text("WalkerPrimaryJobCancelled"));
        setStatus(WalkerStatusCancelled);
    } else {
        setFeedbackPrimary(text("WalkerPrimaryJobFailed"));
        setStatus(WalkerStatusFailed);
    }
}

// Runs in two phases: first the general files, or just a look for the bundles on both sides, then
// the bundles chosen from that. A failed first phase still gets its record written but keeps the
// second from starting.
bool Walker::syncTMOperation(const std::string &srcRoot, const std::string &dstRoot, bool timeMachine,
                             bool generalFiles, bool partialBackup,
                             const std::vector<std::string> &selectedBackups, Error *error)
{
    bool ok = true;
    std::vector<std::string> srcBundles, dstBundles;
    recordHolder_ = dstRoot;
    stripTrailingSlash(recordHolder_);
    bytesScavenged_ = 0;
    bytesCopied_ = 0;
    itemsScanned_ = 0;

    if (generalFiles) {
        setFeedbackPrimary(text("WalkerPrimaryProcessGeneral"));
        // The folder held since the start; only a dry run may find none yet.
        const TreeDestination dst = dstRootFolder_ ? TreeDestination{dstRootFolder_, ".", dstRoot}
                                                   : TreeDestination{dstParentFolder_, dstName_, dstRoot};
        // One walk both copies the files and collects the bundles it meets on the two sides for
        // the second phase.
        ok = syncTree(TreeSource{srcRootFolder_, srcRoot}, dst, true, &srcBundles, &dstBundles, error);
    } else {
        ok = findTMBundles(srcRootFolder_, srcRoot, true, srcBundles, error);
        if (ok && dstRootFolder_) {
            // A full backup without general files deletes the destination's top-level items that
            // come back in others; a partial one only looks for the bundles and leaves the rest
            // alone.
            if (!partialBackup) {
                std::vector<std::string> others;
                ok = findTopLevelItems(dstRootFolder_, dstRoot, false, dstBundles, &others, error);
                // The names begin with "/", but the deletion takes a bare name in the open folder:
                // "/old" is passed as "old", with dstRoot + "/old" as its path. The first failure
                // ends the loop and keeps its error.
                for (size_t i = 0; ok && i < others.size(); ++i)
                    ok = doDeleteItem({{dstRootFolder_->get(), others[i].substr(1)}, dstRoot + others[i]}, error);
            } else {
                ok = findTMBundles(dstRootFolder_, dstRoot, false, dstBundles, error);
            }
        }
    }

    // The record is written whatever the first phase gave, except in a dry
    // run, which changes nothing on the destination. It goes onto the very
    // folder the job holds.
    if (!doDryRun_ && dstRootFolder_) {
        ArchiveContainer s{src_.identity, src_.displayName, std::nullopt}, d{dst_.identity, dst_.displayName, std::nullopt};
        if (!src_.serverName.isEmpty())
            s.serverDisplayName = src_.serverName;
        // The path leads through the descriptor, so the record cannot land in another folder that
        // has taken over the name. The final "/." steps into the folder instead of naming the link
        // to it.
        ArchiveMetadata::createAt(files::procFdPath(dstRootFolder_->get()) + "/.", s, d, true);
    }
    else
        DebugLog::logWithFormat("Record: %s\n", dstRoot.c_str());

    if (!ok)
        return false;

    std::vector<std::string> toProcess;
    // Without Time Machine backups only the bundles inside folders are processed, as part of the
    // general files: "/Backups/Mac.sparsebundle" is taken, "/Mac.sparsebundle" is not.
    if (!timeMachine) {
        for (const auto &b : srcBundles)
            if (isFolderBundleName(b))
                toProcess.push_back(b);
    } else if (!selectedBackups.empty()) {
        toProcess = trim(srcBundles, selectedBackups);
    } else {
        toProcess = srcBundles;
    }
    if (!processBundles(toProcess, srcBundles, srcRoot, dstBundles, dstRoot, partialBackup, error))
        return false;
    // Folders that could not be read did not stop the work, but the backup is incomplete without
    // them, so the job fails here after everything else was done.
    std::lock_guard<std::mutex> l(unreadableLock_);
    if (unreadable_.empty())
        return true;
    if (error)
        *error = WalkerError::errorFromUnreadableFolders(unreadable_, srcRoot);
    return false;
}


// The selection applies to bundles at the top alone; those inside folders are kept whatever was
// selected. With "/A.sparsebundle" selected, the bundles "/A.sparsebundle", "/B.sparsebundle" and
// "/x/C.sparsebundle" leave the first and the third. The order is that of bundles, and a selected
// name not found there adds nothing.
std::vector<std::string> Walker::trim(const std::vector<std::string> &bundles,
                                      const std::vector<std::string> &selected)
{
    std::vector<std::string> out;
    for (const auto &b : bundles)
        if (isFolderBundleName(b) || std::find(selected.begin(), selected.end(), b) != selected.end())
            out.push_back(b);
    return out;
}

void Walker::copyFileProgress(CopyChannel &channel, quint64 bytes)
{
    // The channel keeps its own share beside the job's total; the signal carries the new total,
    // not the step.
    channel.bytesReported += bytes;
    Q_EMIT bytesCopiedChanged(bytesCopied_ += bytes);
}

void Walker::cancel()
{
    // The first call does the work; later ones find the flag set and return.
    if (isCancelled_.exchange(true))
        return;
    {
        // Taking the lock after setting the flag, though nothing is done under it, closes a gap: a
        // thread in waitForBusyBundles() that has just found the flag unset is either asleep
        // before the notification or tests the flag again. Without it the wake-up could be lost
        // and the wait run its full time.
        std::lock_guard<std::mutex> l(waitLock_);
    }
    waitWake_.notify_all();
    // Never started: it ends here, as cancelled, rather than stay "running".
    if (!queued_ && status_ == WalkerStatusRunning) {
        // Set before endJob() announces the status, so that a receiver who tries to start this
        // Walker is turned away. A start that was refused has another status by now and keeps it.
        finished_ = true;
        endJob(false);
        Q_EMIT isFinishedChanged(true);
    }
}

void Walker::waitForBusyBundles()
{
    std::unique_lock<std::mutex> l(waitLock_);
    // Ends after the interval or at a cancel, without saying which; the condition also sends a
    // chance wake-up back to sleep.
    waitWake_.wait_for(l, bundleWaitInterval_, [this] { return isCancelled(); });
}

Error Walker::getError() const
{
    QMutexLocker l(&textLock_);
    return terminationError_;
}

void Walker::setShouldPause(std::shared_ptr<PauseToken> token)
{
    QMutexLocker l(&textLock_);
    // The flag is a quick hint for pausePoint(), the pointer the real state. A thread that sees
    // the flag early waits for this lock in shouldPause() and then finds the new pointer. A null
    // token clears both.
    pauseSet_.store(token != nullptr, std::memory_order_release);
    shouldPause_ = std::move(token);
}

std::shared_ptr<PauseToken> Walker::shouldPause() const
{
    QMutexLocker l(&textLock_);
    return shouldPause_;
}

void Walker::pausePoint()
{
    // Every item of every thread passes here; most jobs never have a token.
    if (!pauseSet_.load(std::memory_order_acquire))
        return;
    // The local copy keeps the token alive while this thread waits, even if setShouldPause()
    // replaces it meanwhile. Locking and unlocking at once only passes the gate: the thread stands
    // here while another holds the token. cancel() does not release it, so a cancel is noticed
    // after the token is free.
    if (auto token = shouldPause()) {
        token->lock();
        token->unlock();
    }
}

QString Walker::feedbackPrimary() const
{
    // The job's thread replaces these texts while others read them, so the copy is made under the
    // lock.
    QMutexLocker l(&textLock_);
    return feedbackPrimary_;
}

QString Walker::feedbackSecondary() const
{
    QMutexLocker l(&textLock_);
    return feedbackSecondary_;
}

QString Walker::currentBundle() const
{
    QMutexLocker l(&textLock_);
    return currentBundle_;
}

void Walker::setStatus(int s)
{
    // Stored before the signal, so that a receiver asking for the status gets the new one.
    status_ = s;
    Q_EMIT statusChanged(s);
}

// The lock ends with this call, before the setters emit their signals. A receiver connected
// directly can then read the text again without blocking on textLock_.
void Walker::setText(QString &field, const QString &value)
{
    QMutexLocker l(&textLock_);
    field = value;
}

void Walker::setFeedbackPrimary(const QString &t)
{
    setText(feedbackPrimary_, t);
    Q_EMIT feedbackPrimaryChanged(t);
}

void Walker::setFeedbackSecondary(const QString &t)
{
    setText(feedbackSecondary_, t);
    Q_EMIT feedbackSecondaryChanged(t);
}

void Walker::setCurrentBundle(const QString &name)
{
    setText(currentBundle_, name);
    Q_EMIT currentBundleChanged(name);
}

void Walker::setWalkingBundle(bool on)
{
    walkingBundle_ = on;
    Q_EMIT walkingBundleChanged(on);
}

void Walker::setProgressIsIndeterminate(bool on)
{
    // Signals only a real change, so it may be called repeatedly at no cost to the receivers.
    if (progressIsIndeterminate_.exchange(on) != on)
        Q_EMIT progressIsIndeterminateChanged(on);
}

// The limits go out before the value, so that a receiver already has the new range when the value
// arrives.
void Walker::setProgressRange(double min, double max, double val)
{
    progressMin_ = min;
    Q_EMIT progressMinChanged(min);
    progressMax_ = max;
    Q_EMIT progressMaxChanged(max);
    setProgressVal(val);
}

void Walker::setProgressVal(double val)
{
    progressVal_ = val;
    Q_EMIT progressValChanged(val);
}

void Walker::addBytesScavenged(quint64 bytes)
{
    // Like the other counters, this sends the new total, so a receiver can show it without adding
    // up.
    Q_EMIT bytesScavengedChanged(bytesScavenged_ += bytes);
}

void Walker::addItemsScanned()
{
    Q_EMIT itemsScannedChanged(++itemsScanned_);
}

} // namespace plenar
