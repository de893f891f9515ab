// The life of the selection around its rules: waiting at start-up for both
// lists (or the fallback), cleaning up mounts an earlier run left behind,
// restoring the most recent pair, and rebuilding the menus as the lists and
// settings change, without re-entering itself while a question is open.
#include "SelectionModel.h"

#include "containers/ContainerMonitor.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "engine/PathUtil.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>


namespace plenar {

namespace {

// The same keys that shouldExclude reads; they are repeated here so that processStartup can
// observe them.
const QString AllowRemoteDestination = QStringLiteral("AllowRemoteDestination");
const QString AllowForeignFilesystems = QStringLiteral("AllowForeignFilesystems");

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// The server volumes of the list whose identity is uuid, in order.
QList<std::shared_ptr<TimeMachineVolume>> serverVolumesWith(const FileContainerList &servers, const QString &uuid)
{
    QList<std::shared_ptr<TimeMachineVolume>> found;
    for (const FileContainerPtr &server : servers) {
        if (!qobject_cast<TimeMachineServer *>(server.get()))
            continue;
        // The search goes on after a match, because one UUID can turn up under more than one
        // server entry. Callers try the matches in order until one proves usable.
        for (const FileContainerPtr &child : server->childEnumerator())
            if (auto volume = std::dynamic_pointer_cast<TimeMachineVolume>(child); volume && volume->UUID() == uuid)
                found.append(volume);
    }
    return found;
}

} // namespace

bool isUsableContainer(const FileContainerPtr &container, bool readOnly)
{
    // For a server volume this is more than a test: one that is not ready gets mounted. A caller
    // has to unmount whatever it does not keep, as setSelectionsFromRecent does through its
    // candidates.
    if (const auto volume = std::dynamic_pointer_cast<TimeMachineVolume>(container)) {
        // Asks the volume anew on each call, since the mount attempt between the two uses changes
        // the answer.
        const auto mountedAndReadable = [&](bool mode) {
            const DiscVolumePtr mounted = volume->afpMountedVolume();
            return volume->isMounted() && mounted && hasAccessRights(mounted->rootPath(), mode);
        };
        if (mountedAndReadable(readOnly))
            return true;
        // Keychain or guest only: restoring never asks the user.
        volume->mount(false);
        return mountedAndReadable(true);
    }
    if (const auto volume = std::dynamic_pointer_cast<DiscVolume>(container))
        return hasAccessRights(volume->rootPath(), readOnly);
    return false;
}

void unmountContainers(const FileContainerList &containers)
{
    for (const FileContainerPtr &container : containers)
        if (const auto volume = std::dynamic_pointer_cast<TimeMachineVolume>(container))
            volume->unmount();
}

// ---- set-up and start

void SelectionModel::observe(const QString &name, void (SelectionModel::*handler)())
{
    // Every handler is registered with this as the observer, so one removeObserver(this) drops
    // them all. processStartup and stop rely on that.
    NotificationCenter::defaultCenter().addObserver(name, nullptr, this,
                                                    [this, handler](const Notification &) { (this->*handler)(); });
}

void SelectionModel::awakeFromNib()
{
    startupServersSeen_ = startupVolumesSeen_ = false;
    processingNotification_ = delayedVolumesChanged_ = delayedServersChanged_ = false;
    setStartupFinished(false);
    setSrcContainer(nullptr);
    setDstContainer(nullptr);
    monitor_ = ContainerMonitor::new_();
    dazadi_.clear();
    // These handlers only note that a list has arrived; processStartup replaces them with the
    // lasting ones. They must be in place before start(), or the monitor's first announcements
    // would be missed.
    observe(ContainerMonitor::VolumesDidChange, &SelectionModel::startupVolumesChanged);
    observe(ContainerMonitor::ServersDidChange, &SelectionModel::startupServersChanged);
    observe(ResetDazadi, &SelectionModel::resetDazadi);
}

void SelectionModel::start()
{
    monitor_->start();
    // The monitor may have announced both lists already, even from within its start(). Then there
    // is nothing to wait for, and no fallback timer is needed.
    if (startupVolumesSeen_ && startupServersSeen_) {
        if (selectionController_)
            selectionController_->setIsEnabled(true);
        return;
    }
    if (selectionController_)
        selectionController_->setIsEnabled(false);
    // The timer is not cancelled when the lists arrive in time; timedStartup then finds both seen
    // and does nothing. With this as its context it cannot fire on a destroyed model.
    QTimer::singleShot(startupFallbackMs_, this, &SelectionModel::timedStartup);
}

void SelectionModel::stop()
{
    if (selectionController_)
        selectionController_->setIsEnabled(false);
    // One job per run: nothing may change the choice under it any more.
    stopped_ = true;
    // This also silences changes that are still queued, as nobody here is listening when they are
    // posted. stopped_ is needed besides, because the fallback timer is not a notification and can
    // still fire.
    NotificationCenter::defaultCenter().removeObserver(this);
    // The settings are observed through this separate object, which removeObserver(this) does not
    // cover; deleting it ends that observation.
    delete settingsObserver_;
    settingsObserver_ = nullptr;
    monitor_->stop();
}

bool SelectionModel::stopIfValid()
{
    if (!selectionsValid_)
        return false;
    stop();
    return true;
}

// ---- start-up

void SelectionModel::startupVolumesChanged()
{
    startupVolumesSeen_ = true;
    processStartup();
}

void SelectionModel::startupServersChanged()
{
    startupServersSeen_ = true;
    processStartup();
}

void SelectionModel::timedStartup()
{
    if (stopped_ || (startupVolumesSeen_ && startupServersSeen_))
        return;
    DebugLog::log(QStringLiteral("start-up: going on without waiting longer for the lists"));
    // Marks both lists as seen, so a list that never arrived is used with whatever the monitor
    // holds at this moment.
    startupVolumesSeen_ = startupServersSeen_ = true;
    processStartup();
}

void SelectionModel::processStartup()
{
    // Called on every announcement of either list, but goes on only when both are in, and only
    // once per start-up.
    if (!startupVolumesSeen_ || !startupServersSeen_ || startupFinished_ || stopped_)
        return;
    auto &center = NotificationCenter::defaultCenter();
    // Takes away the start-up handlers, so nothing below can lead back into this method. The
    // ResetDazadi handler goes with them and is registered again further down.
    center.removeObserver(this);
    // Set before the lasting handlers are added: the mounts and unmounts made below cause list
    // changes of their own, which are then noted and handled once at the end.
    processingNotification_ = true;
    observe(ContainerMonitor::VolumesDidChange, &SelectionModel::volumesChanged);
    observe(ContainerMonitor::ServersDidChange, &SelectionModel::serversChanged);
    center.addObserver(ContainerMonitor::ServerVolumeDidChange, nullptr, this,
                       [this](const Notification &n) { serverVolumeDidChange(n); });
    observe(ResetDazadi, &SelectionModel::resetDazadi);

    // Cleaning up comes before restoring, so that it does not run over mounts that restoring has
    // just made.
    cleanupLeftoverMounts();
    setSelectionsFromRecent(containerList(monitor_->Servers()), containerList(monitor_->Volumes()));
    // Restoring may have mounted a source: the lists as they are now.
    if (selectionController_)
        selectionController_->buildSrc(containerList(monitor_->Servers()), srcContainer_,
                                       containerList(monitor_->Volumes()), dstContainer_);
    updateStatus();

    // Both settings affect only disc volumes in shouldExclude, so a change is treated like a
    // change of the volume list.
    settingsObserver_ = new QObject(this);
    for (const QString &key : {AllowRemoteDestination, AllowForeignFilesystems})
        AppPreferences::addObserver(settingsObserver_, key, [this](const QVariant &, const QVariant &) {
            volumesChanged();
        });
    // Announced while the model still counts as busy; a list change set off by a listener is
    // delayed and requeued by the next line.
    setStartupFinished(true);
    processDelayedNotifications();
}

void SelectionModel::cleanupLeftoverMounts()
{
    // What an earlier run left mounted: kernel mounts in the mount-point
    // folder, and desktop mounts that it recorded there; never anyone else's.
    const DiscVolumeList volumes = monitor_->Volumes();
    // The loop runs over a local list, as removing mounts may change what the monitor holds.
    for (const DiscVolumePtr &volume : volumes)
        if (!volume->rootPath().isEmpty() && TimeMachineVolume::isLeftoverMount(*volume))
            TimeMachineVolume::removeLeftoverMount(*volume);
    TimeMachineVolume::removeStaleMountRecords();
}

void SelectionModel::setSelectionsFromRecent(const FileContainerList &servers, const FileContainerList &dstItems)
{
    // Everything is reset first, so each early return below leaves a defined state, with nothing
    // selected if no recent choices are stored.
    setSrcContainer(nullptr);
    setDstContainer(nullptr);
    setIncludeGeneral(false);
    setIncludeTimeMachine(false);
    setSelectedBackups(std::nullopt);
    const std::optional<QStringList> recentDst = AppPreferences::stringArrayForKey(QStringLiteral("RecentDst"));
    const std::optional<QVariantMap> recentSrc =
        AppPreferences::dictionaryOfRecentDictionaryArrayForKey(QStringLiteral("RecentSrc"));
    if (!recentDst || !recentSrc)
        return;

    FileContainerPtr firstUsableDst;
    FileContainerPtr firstUsableSrc;
    QStringList absent;
    FileContainerList candidates;
    // The chosen source always leaves the candidates, wherever it was found.
    const auto restored = [&](const FileContainerPtr &src, const FileContainerPtr &dst) {
        // The source has to leave the list before the rest is unmounted, or it would lose the
        // mount just made for it.
        candidates.removeAll(src);
        unmountContainers(candidates);
        DebugLog::logWithFormat("restored: src %s, dst %s\n", utf8(describeContainer(src)).constData(),
                                utf8(describeContainer(dst)).constData());
    };
    // Looks for a complete pair in the stored order and stops at the first. Say A and B are
    // recent: if A can be read but not written, its first usable source is kept in reserve and B
    // is tried. If B and one of its sources work, they are chosen, and A's source is unmounted
    // unless it is the same one.
    for (const QString &dstUUID : *recentDst) {
        bool present = false;
        for (const FileContainerPtr &d : dstItems) {
            if (!d || d->kind() == ContainerKindServer)
                continue;
            const DiscVolumePtr disc = d->associatedDiscVolume();
            // Read access is enough to count as present. Whether the destination can be written to
            // is tested separately below, and the two cases lead to different fallbacks.
            if (!disc || !QFileInfo::exists(disc->rootPath()) || !hasAccessRights(disc->rootPath(), true))
                continue;
            if (d->UUID() != dstUUID)
                continue;
            present = true;
            for (const QVariant &entryValue : recentSrc->value(dstUUID).toList()) {
                const QVariantMap entry = entryValue.toMap();
                for (const auto &v : serverVolumesWith(servers, entry.value(QStringLiteral("src")).toString())) {
                    if (isUsableContainer(d, false)) {
                        if (!firstUsableDst)
                            firstUsableDst = d;
                        if (isUsableContainer(v, true)) {
                            setSrcContainer(v);
                            setDstContainer(d);
                            setupIncludeFlags(entry);
                            restored(v, d);
                            return;
                        }
                    } else if (!firstUsableSrc && isUsableContainer(v, true)) {
                        // Only the first such source is taken; the test on firstUsableSrc keeps
                        // later ones from being mounted. It joins the candidates so that it is
                        // released if a complete pair turns up after all.
                        firstUsableSrc = v;
                        candidates.append(v);
                    }
                }
            }
        }
        // Kept in the stored order for the last attempt, which restores a source whose destination
        // is not there.
        if (!present)
            absent.append(dstUUID);
    }

    // With no complete pair the halves are used independently, so a source recorded with one
    // destination may end up beside another. The include flags for such a pair come from the
    // updateStatus call in processStartup.
    if (firstUsableDst)
        setDstContainer(firstUsableDst);
    if (firstUsableSrc) {
        setSrcContainer(firstUsableSrc);
        restored(firstUsableSrc, firstUsableDst);
        return;
    }
    // Reached only when no source was found with a destination that is present. The source is then
    // restored alone, or beside the first usable destination.
    for (const QString &dstUUID : std::as_const(absent)) {
        for (const QVariant &entryValue : recentSrc->value(dstUUID).toList()) {
            const QVariantMap entry = entryValue.toMap();
            for (const auto &v : serverVolumesWith(servers, entry.value(QStringLiteral("src")).toString())) {
                if (isUsableContainer(v, true)) {
                    setSrcContainer(v);
                    setupIncludeFlags(entry);
                    restored(v, firstUsableDst);
                    return;
                }
            }
        }
    }
    unmountContainers(candidates);
}

// ---- list changes after start-up

bool SelectionModel::beginHandling(bool &delayed, const char *logLine)
{
    // One flag per kind of change is enough: any number of changes during the handling lead to a
    // single repeat, which reads the lists as they are then.
    if (processingNotification_) {
        delayed = true;
        DebugLog::log(QString::fromLatin1(logLine));
        return false;
    }
    processingNotification_ = true;
    return true;
}

void SelectionModel::volumesChanged()
{
    if (!beginHandling(delayedVolumesChanged_, "Delaying recursive volumes changed"))
        return;
    if (selectionController_)
        selectionController_->rebuildDest(containerList(monitor_->Volumes()));
    // For the log only; nothing is changed here. The local pointer keeps the container alive
    // meanwhile.
    if (const auto src = srcContainer_) {
        const auto volume = std::dynamic_pointer_cast<TimeMachineVolume>(src);
        const DiscVolumePtr mounted = volume ? volume->afpMountedVolume() : nullptr;
        DebugLog::logWithFormat("volumesChanged: srcContainer isMounted = %s\n",
                                volume && volume->isMounted() ? "Yes" : "No");
        DebugLog::logWithFormat("srcContainer: %s, display: %s, mountKind: %s\n",
                                utf8(describeContainer(src)).constData(), utf8(src->displayName()).constData(),
                                utf8(mountKindName(volume ? volume->mountKind() : MountKindNone)).constData());
        DebugLog::logWithFormat("associated display: %s, root: %s\n",
                                mounted ? utf8(mounted->displayName()).constData() : "(null)",
                                mounted ? utf8(mounted->rootPath()).constData() : "(null)");
    }
    // Runs even if the pair is the same, because the volumes' sizes, and with them the include
    // defaults, may have changed.
    updateStatus();
    // Must come last on every path that passed beginHandling. Without it the model would stay busy
    // and delay all later list changes.
    processDelayedNotifications();
}

void SelectionModel::serversChanged()
{
    if (!beginHandling(delayedServersChanged_, "Delaying recursive servers changed"))
        return;
    // Only the source menu depends on the server list, so the destination menu is left alone.
    if (selectionController_)
        selectionController_->rebuildSrc(containerList(monitor_->Servers()));
    updateStatus();
    processDelayedNotifications();
}

void SelectionModel::serverVolumeDidChange(const Notification &notification)
{
    // Compared by address, so changes of other server volumes are ignored. This handler does not
    // pass through beginHandling and therefore also acts while a list change is being handled.
    if (srcContainer_ && notification.object == srcContainer_.get() && selectionController_)
        selectionController_->clearSrcSelection();
}

void SelectionModel::requeue(bool &delayed, const char *logLine, const QString &name)
{
    if (!delayed)
        return;
    // Cleared before queuing, so that one delayed change brings one repeat.
    delayed = false;
    DebugLog::log(QString::fromLatin1(logLine));
    // Queued rather than handled directly, so the current handling returns first. It goes through
    // the notification centre, so other observers of that name receive it again too.
    requeued_.enqueueNotification(Notification{name, nullptr, {}}, NotificationQueue::PostASAP);
}

void SelectionModel::processDelayedNotifications()
{
    // The busy flag falls first, so the repeated notifications are handled and not delayed again.
    processingNotification_ = false;
    requeue(delayedServersChanged_, "Requeuing delayed servers changed", ContainerMonitor::ServersDidChange);
    requeue(delayedVolumesChanged_, "Requeuing delayed volumes changed", ContainerMonitor::VolumesDidChange);
}

} // namespace plenar
