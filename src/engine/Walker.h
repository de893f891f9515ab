#pragma once
// One copy job: brings a destination directory into line with a backup
// volume's general files and its sparse bundles, on a thread of its own.
// Status, progress and texts are properties with change signals, emitted on
// the job's thread; observers deliver them where they need them.
#include "DirectoryEnumerator.h"
#include "WalkerCopyPool.h"
#include "platform/core/Error.h"
#include "platform/files/CopyFile.h"
#include "platform/files/FileStat.h"
#include "platform/files/ItemAt.h"

#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QThread;

namespace plenar {

class BundleAction;
class FileContainer;
class MultiLinkedItems;

enum WalkerStatus : qint32 {
    WalkerStatusSuccessful = 0,
    WalkerStatusCancelled = 1,
    WalkerStatusFailed = 2,
    WalkerStatusRunning = 3,
};

// The stat record the walk works with: the item's own (never a link's target).
// Linux keeps no settable creation time: the walk treats it as absent, so the
// creation times of both sides always count as equal.
using StatRecord = files::StatRecord;

// What the job reads of its two sides when it starts.
struct WalkerSide {
    std::string rootPath;     // the source: the root of the disc volume behind its mount
    QString identity;         // the container's identity string
    QString displayName;
    QString serverName;       // the source's server, empty for other sources
    bool isVolume = false;    // rootPath is the top of a mount, and must stay so
};

// An item of one side of a walk: named in its open folder (see files::At),
// with its path for messages and errors, which is never looked up.
struct WalkItem {
    files::At at;
    std::string path;
};

// The destination of one tree: its root named in the folder that holds it
// ("." when the root is that folder itself), so that a missing root can be made.
struct TreeDestination {
    Folder parent;
    std::string name;
    std::string path;
};
struct TreeSource {
    Folder root;
    std::string path;
};

// The pause token: whoever holds its lock holds the job at its next pause point.
using PauseToken = QRecursiveMutex;

class Walker : public QObject {
    Q_OBJECT
    Q_PROPERTY(int status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString feedbackPrimary READ feedbackPrimary NOTIFY feedbackPrimaryChanged)
    Q_PROPERTY(QString feedbackSecondary READ feedbackSecondary NOTIFY feedbackSecondaryChanged)
    Q_PROPERTY(QString currentBundle READ currentBundle NOTIFY currentBundleChanged)
    Q_PROPERTY(bool walkingBundle READ walkingBundle NOTIFY walkingBundleChanged)
    Q_PROPERTY(bool progressIsIndeterminate READ progressIsIndeterminate NOTIFY progressIsIndeterminateChanged)
    Q_PROPERTY(double progressMin READ progressMin NOTIFY progressMinChanged)
    Q_PROPERTY(double progressMax READ progressMax NOTIFY progressMaxChanged)
    Q_PROPERTY(double progressVal READ progressVal NOTIFY progressValChanged)
    Q_PROPERTY(quint64 bytesScavenged READ bytesScavenged NOTIFY bytesScavengedChanged)
    Q_PROPERTY(quint64 bytesCopied READ bytesCopied NOTIFY bytesCopiedChanged)
    Q_PROPERTY(quint64 itemsScanned READ itemsScanned NOTIFY itemsScannedChanged)
    Q_PROPERTY(bool isExecuting READ isExecuting NOTIFY isExecutingChanged)
    Q_PROPERTY(bool isFinished READ isFinished NOTIFY isFinishedChanged)

public:
    explicit Walker(QObject *parent = nullptr);
    ~Walker() override; // waits for a running job to end

    // Starts the job; true when it was queued. The source must be a server
    // backup volume, the destination a disc volume.
    bool syncTM(const std::shared_ptr<FileContainer> &src, const std::shared_ptr<FileContainer> &dst,
                const QString &dstPath, bool timeMachine, bool generalFiles, bool partialBackup,
                const std::optional<QStringList> &selectedBackups);
    // The same with what the job reads of its sides.
    bool syncTM(const WalkerSide &src, const WalkerSide &dst, const std::string &dstPath, bool timeMachine,
                bool generalFiles, bool partialBackup, const std::optional<QStringList> &selectedBackups);

    void cancel();
    bool isCancelled() const { return isCancelled_.load(std::memory_order_relaxed); }
    Error getError() const;
    void setShouldPause(std::shared_ptr<PauseToken> token);
    std::shared_ptr<PauseToken> shouldPause() const;
    // Blocks until a queued job has ended (at once when none was queued).
    void waitUntilFinished();

    int status() const { return status_.load(); }
    QString feedbackPrimary() const;
    QString feedbackSecondary() const;
    QString currentBundle() const;
    bool walkingBundle() const { return walkingBundle_.load(); }
    bool progressIsIndeterminate() const { return progressIsIndeterminate_.load(); }
    double progressMin() const { return progressMin_.load(); }
    double progressMax() const { return progressMax_.load(); }
    double progressVal() const { return progressVal_.load(); }
    quint64 bytesScavenged() const { return bytesScavenged_.load(); }
    quint64 bytesCopied() const { return bytesCopied_.load(); }
    quint64 itemsScanned() const { return itemsScanned_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    bool creationDateIsMetaDataOnly() const { return creationDateIsMetaDataOnly_; }

    // Lists and helpers of the job (used on the job's thread; public for tests).
    static std::vector<std::string> trim(const std::vector<std::string> &bundles,
                                         const std::vector<std::string> &selected);
    void copyFileProgress(quint64 bytes) { copyFileProgress(mainChannel_, bytes); }
    void copyFileProgress(CopyChannel &channel, quint64 bytes);

    // Test seam: the pause between sweeps over busy bundles (5 s).
    void setBundleWaitInterval(std::chrono::milliseconds interval) { bundleWaitInterval_ = interval; }
    // Threads that copy new files beside the walk (0: the walk copies them itself).
    void setCopyThreads(int threads) { copyThreads_ = threads; }
    static constexpr int kBundleWaitLimit = 180;

Q_SIGNALS:
    void statusChanged(int status);
    void feedbackPrimaryChanged(const QString &text);
    void feedbackSecondaryChanged(const QString &text);
    void currentBundleChanged(const QString &name);
    void walkingBundleChanged(bool walking);
    void progressIsIndeterminateChanged(bool indeterminate);
    void progressMinChanged(double value);
    void progressMaxChanged(double value);
    void progressValChanged(double value);
    void bytesScavengedChanged(quint64 bytes);
    void bytesCopiedChanged(quint64 bytes);
    void itemsScannedChanged(quint64 count);
    void isExecutingChanged(bool executing);
    void isFinishedChanged(bool finished);

private:
    friend class WalkerTestAccess;
    friend class TreeSync;

    // Job as a whole.
    void main();
    bool syncTMOperation(const std::string &srcRoot, const std::string &dstRoot, bool timeMachine,
                         bool generalFiles, bool partialBackup, const std::vector<std::string> &selectedBackups,
                         Error *error);
    void refuse(const Error &error);
    // Opens the source's root and the destination's as the job starts, and
    // records what the source is; false (refused) when either will not do.
    bool openRoots(const WalkerSide &src, const std::string &dstPath);
    void endJob(bool ok);

    // Trees.
    bool syncTree(const TreeSource &src, const TreeDestination &dst, bool skipSparseBundles,
                  std::vector<std::string> *skippedSrc, std::vector<std::string> *skippedDst, Error *error);
    // The same between two paths, for tests of one tree.
    bool syncTree(std::string srcRoot, std::string dstRoot, bool skipSparseBundles,
                  std::vector<std::string> *skippedSrc, std::vector<std::string> *skippedDst, Error *error);
    void pausePoint();
    // The source root is still the folder, on the same mount, that the job
    // started on (always so when the job has no recorded source).
    bool sourceIsIntact() const;
    // The error of a source that no longer is what it was; it names the source.
    Error lostSourceError() const;
    // Nothing is deleted once the source has changed under the job: false,
    // with lostSourceError, from then on.
    bool deletionAllowed(Error *error);
    bool sourceLost() const { return sourceLost_.load(); }
    // A source folder of the general files that could not be read: the job
    // goes on and ends failed, naming it.
    void noteUnreadable(const std::string &path);

    // Items.
    bool doCopyFile(const std::string &src, const std::string &dst, uint32_t flags, int ftsInfo,
                    const StatRecord *srcStat, const StatRecord *dstStat, Error *error)
    {
        return doCopyFile(mainChannel_, {{AT_FDCWD, src}, src}, {{AT_FDCWD, dst}, dst}, flags, ftsInfo, srcStat,
                          dstStat, error);
    }
    bool doCopyFile(CopyChannel &channel, const WalkItem &src, const WalkItem &dst, uint32_t flags, int ftsInfo,
                    const StatRecord *srcStat, const StatRecord *dstStat, Error *error);
    // Gives a channel the progress callback that reports through the job.
    void attachChannel(CopyChannel &channel);
    // The attribute of the identity record that copies onto dst keep, or "".
    std::string recordKeptAt(const std::string &dst) const;
    bool doDeleteItem(const WalkItem &item, int ftsInfo, const StatRecord &st, Error *error);
    bool doDeleteItem(const WalkItem &item, Error *error);
    bool doRenameItem(const WalkItem &from, const WalkItem &to, Error *error);
    // made (when given) receives the folder, opened without following a link.
    bool makeWritableDirectory(const WalkItem &dir, const StatRecord *st, Folder *made, Error *error);
    bool makeWritableDirectory(const std::string &path, const StatRecord *st, Error *error);

    // Bundles.
    bool findTopLevelItems(const Folder &root, std::string path, bool isSource, std::vector<std::string> &bundles,
                           std::vector<std::string> *generalItems, Error *error);
    bool findTMBundles(const Folder &root, const std::string &path, bool isSource, std::vector<std::string> &bundles,
                       Error *error);
    bool processBundles(const std::vector<std::string> &toProcess, const std::vector<std::string> &srcBundles,
                        const std::string &srcRoot, const std::vector<std::string> &dstBundles,
                        const std::string &dstRoot, bool partial, Error *error);
    bool doDeleteActions(std::vector<BundleAction> &plan, const std::string &dstRoot, Error *error);
    bool doSyncActions(std::vector<BundleAction> &plan, const std::string &srcRoot,
                       const std::string &dstRoot, Error *error);
    // One bundle of the plan, claimed on both sides and brought into line;
    // busy when either side is, so that it waits for a later sweep.
    enum class BundleStep { Done, Busy, Failed };
    BundleStep doSyncAction(const BundleAction &action, const std::string &srcRoot, const std::string &dstRoot,
                            Error *error);
    bool copyToken(const Folder &src, const std::string &srcPath, const TreeDestination &dst, int lock,
                   Error *error);
    bool copyTokenKeepBundleLocked(const Folder &src, const std::string &srcPath, const TreeDestination &dst,
                                   int &lock, Error *error);
    // Gives a destination folder the source folder's times again after bundles
    // were made, moved or removed in it (names relative to the job's roots).
    void restoreFolderTimes(const std::string &srcDir, const std::string &dstDir);
    // Sleeps for the wait interval; a cancel wakes it at once.
    void waitForBusyBundles();

    // Property setters (the job's thread).
    void setStatus(int s);
    void setText(QString &field, const QString &value);
    void setFeedbackPrimary(const QString &text);
    void setFeedbackSecondary(const QString &text);
    void setCurrentBundle(const QString &name);
    void setWalkingBundle(bool on);
    void setProgressIsIndeterminate(bool on);
    void setProgressRange(double min, double max, double val);
    void setProgressVal(double val);
    void addBytesScavenged(quint64 bytes);
    void addItemsScanned();

    std::unique_ptr<QThread> thread_;
    std::atomic<int> status_{WalkerStatusRunning};
    Error terminationError_;
    mutable QMutex textLock_; // the object-valued properties and the error
    QString feedbackPrimary_;
    QString feedbackSecondary_;
    QString currentBundle_;
    std::atomic<bool> walkingBundle_{false};
    std::atomic<bool> progressIsIndeterminate_{true};
    std::atomic<double> progressMin_{0}, progressMax_{0}, progressVal_{0};
    std::atomic<quint64> bytesScavenged_{0}, bytesCopied_{0}, itemsScanned_{0};
    std::atomic<bool> executing_{false}, finished_{false}, queued_{false};
    bool doExtraTracking_ = false;
    bool doDryRun_ = false;
    std::shared_ptr<PauseToken> shouldPause_;
    std::atomic<bool> pauseSet_{false}; // shouldPause_ is not null
    CopyChannel mainChannel_;
    int copyThreads_ = 4;
    std::atomic<bool> isCancelled_{false};
    std::mutex waitLock_;
    std::condition_variable waitWake_;
    std::chrono::milliseconds bundleWaitInterval_{5000};
    bool creationDateIsMetaDataOnly_ = true;
    WalkerSide src_, dst_;
    std::string srcRoot_, destRoot_;
    // The two roots, held open from the start: everything the job reads and
    // writes is named relative to them, never by a path looked up again.
    Folder srcRootFolder_;
    Folder dstParentFolder_; // the folder holding the destination path
    std::string dstName_;    // the destination path's name in it
    Folder dstRootFolder_;   // null in a dry run whose destination is still to be made
    StatRecord srcIdentity_;
    bool srcIdentityKnown_ = false;
    bool srcIsVolume_ = false;
    std::atomic<bool> sourceLost_{false};
    std::mutex unreadableLock_;
    std::vector<std::string> unreadable_; // source folders that could not be read, in the order met
    std::string recordHolder_; // the folder whose identity-record attribute the copies keep
    bool timeMachine_ = false, generalFiles_ = false, partialBackup_ = false;
    std::vector<std::string> selectedBackups_;
    bool hasSelection_ = false;
    // Test seam: called with "walk" for each source entry of a copy pass on
    // the job's thread, with "copy" before each file a copy thread copies, and
    // with "stop" once the copies beside a walk have been told to stop (a copy
    // threw, or the walk ended).
    std::function<void(const char *step)> probe_;
};

// Helpers of the walk, plain functions.
int copyFlagsNeeded(const StatRecord &s, const StatRecord *d, bool metadataOnly);
bool timesDiffer(const timespec &sm, const timespec &dm, const timespec &sb, const timespec &db,
                 bool metadataOnly);
bool timespecEqual(const timespec &a, const timespec &b);
void clampPrehistoricTime(timespec &t, const char *path);
void clampPrehistoricTimes(StatRecord &st, const char *path);
bool lstatItem(const std::string &path, StatRecord &st, Error *error);
bool lstatRelative(const std::string &root, const char *relative, StatRecord &st, Error *error);
bool isHiddenItem(const std::string &path, const StatRecord *st);
bool isHiddenSrcOrDst(const std::string &path, const StatRecord *dstStat, const StatRecord *srcStat);
bool isDotName(const std::string &path);
bool getItemFlags(const std::string &path, uint32_t &flags, Error *error);
// The item carries no extended attributes or access-control lists the copy would carry.
bool noExtras(const files::At &item);
// The two items carry the same extended attributes and access-control lists;
// ignoredAtDst (when not empty) is an attribute of the destination left out.
bool extrasEqual(const files::At &src, const files::At &dst, const std::string &ignoredAtDst = {});
// Whether a standardized absolute target lies in the tree at root, judged on
// whole path components.
bool pathIsUnderRoot(const std::string &target, const std::string &root);
// "." and ".." resolved, repeated and trailing separators removed.
std::string standardizePath(const std::string &path);
QString describeDirectory(const std::string &path);

// Process-wide counters of the time comparisons, reset at each job's start.
struct TimeComparisonCounters {
    static std::atomic<quint64> oneHourCount;
    static std::atomic<quint64> exactCount;
    static std::atomic<quint64> diffCount;
};

} // namespace plenar
