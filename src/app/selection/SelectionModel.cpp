// The selection rules: what each menu leaves out and disables, whether two
// volumes are compatible and the destination large enough, what accepting a
// change does, and the include defaults of the chosen pair.
#include "SelectionModel.h"

#include "containers/ContainerMonitor.h"
#include "containers/SandboxUtil.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "engine/PathUtil.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/ui/AlertSheet.h"
#include "kit/ui/ByteQuantityTransformer.h"

namespace plenar {

const QString SelectionModel::SelectionsUpdated = QStringLiteral("SelectionsUpdated");
const QString SelectionModel::ResetDazadi = QStringLiteral("ResetDazadi");

namespace {

// Both settings are read afresh on each shouldExclude call, so a changed setting takes effect at
// the next rebuild of the menus. SelectionModelStartup.cpp defines the same two keys to observe
// them, and the spellings have to stay equal.
const QString AllowRemoteDestination = QStringLiteral("AllowRemoteDestination");
const QString AllowForeignFilesystems = QStringLiteral("AllowForeignFilesystems");
const QString RecentSrc = QStringLiteral("RecentSrc");

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// Accepts null so that canBackupFrom can log a pair of which one side is not mounted. The returned
// bytes are a temporary: constData() on them is valid only within the same full expression, as in
// the logging calls below.
QByteArray rootOf(const DiscVolumePtr &volume)
{
    return volume ? utf8(volume->rootPath()) : QByteArrayLiteral("(null)");
}

const char *yesNo(bool value)
{
    return value ? "Yes" : "No";
}

// A volume that reports more free space than it holds.
bool reportsMoreFreeThanTotal(const DiscVolume &volume)
{
    // The comparison is strict: 500 free of 500 total is an ordinary empty volume, 501 free of 500
    // is not plausible and leads to the question in tardisCheck.
    return volume.freeBytes() > volume.totalBytes();
}

} // namespace

SelectionModel::SelectionModel(QObject *parent) : QObject(parent), monitor_(ContainerMonitor::new_()) {}

SelectionModel::~SelectionModel()
{
    // The registered handlers capture this, so they must be gone before the object is.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void SelectionModel::setSelectionsValid(bool valid)
{
    if (selectionsValid_ == valid)
        return;
    selectionsValid_ = valid;
    Q_EMIT selectionsValidChanged(valid);
}

void SelectionModel::setStartupFinished(bool finished)
{
    if (startupFinished_ == finished)
        return;
    startupFinished_ = finished;
    Q_EMIT startupFinishedChanged(finished);
}

void SelectionModel::setSrcContainer(const FileContainerPtr &container)
{
    // Containers are compared by address, not by UUID: a new object for the same volume counts as
    // a change and is announced.
    if (srcContainer_ == container)
        return;
    srcContainer_ = container;
    Q_EMIT srcContainerChanged(container);
}

void SelectionModel::setDstContainer(const FileContainerPtr &container)
{
    if (dstContainer_ == container)
        return;
    dstContainer_ = container;
    Q_EMIT dstContainerChanged(container);
}

void SelectionModel::setIncludeGeneral(bool include)
{
    if (includeGeneral_ == include)
        return;
    includeGeneral_ = include;
    Q_EMIT includeGeneralChanged(include);
}

void SelectionModel::setIncludeTimeMachine(bool include)
{
    if (includeTimeMachine_ == include)
        return;
    includeTimeMachine_ = include;
    Q_EMIT includeTimeMachineChanged(include);
}

void SelectionModel::setSelectedBackups(const std::optional<QStringList> &backups)
{
    // No value and an empty list are different here, so going from "all backups" to an empty
    // choice is stored and announced.
    if (selectedBackups_ == backups)
        return;
    selectedBackups_ = backups;
    Q_EMIT selectedBackupsChanged();
}

unsigned SelectionModel::answeredOperations() const
{
    return SrcSelectionChanged | DstSelectionChanged | ConfirmSrcSelectionChange | ConfirmDstSelectionChange;
}

// ---- what the menus show

bool SelectionModel::shouldExclude(const FileContainerPtr &item, bool checkingDst, const FileContainerPtr &,
                                   QWidget *jobWindow)
{
    // The tests run from plain properties to the one that may ask the user. A volume dropped by an
    // earlier test is never asked about, so new exclusions belong before the free-space question.
    if (const auto volume = std::dynamic_pointer_cast<DiscVolume>(item)) {
        const QByteArray root = utf8(volume->rootPath());
        if (!volume->isBrowsable()) {
            DebugLog::logWithFormat("Exclude %s: not browsable\n", root.constData());
            return true;
        }
        // Only a destination is written to, so these two tests do not apply when the source menu
        // is being filled.
        if (checkingDst && (volume->isReadOnly() || volume->isRootVolume())) {
            DebugLog::logWithFormat("Exclude %s: read only or root volume\n", root.constData());
            return true;
        }
        if (checkingDst && volume->isRemoteMount() && !AppPreferences::boolForKey(AllowRemoteDestination)) {
            DebugLog::logWithFormat("Exclude %s: remote destinations not enabled\n", root.constData());
            return true;
        }
        if (!volume->isNativeFilesystem() && !AppPreferences::boolForKey(AllowForeignFilesystems)) {
            DebugLog::logWithFormat("Exclude %s: foreign (not HFS(+) or AFP) filesystem not enabled\n",
                                    root.constData());
            return true;
        }
        // Applies to both menus. All the conditions must hold: an image with that name on a parent
        // that is not an AFP mount stays listed.
        const DiscVolumePtr imageParent = volume->mountedImageParent();
        if (volume->isMountedImage() && imageParent && imageParent->isAFPMount()
            && volume->displayName() == QLatin1String("Time Machine Backups")) {
            DebugLog::logWithFormat("Exclude %s: probably a TM image mounted by Time Machine\n", root.constData());
            return true;
        }
        // The question is modal, and list changes can arrive while it is open. After start-up the
        // model's own rebuilds run with processingNotification_ set, so such changes are put off
        // instead of starting a second rebuild inside the first.
        if (checkingDst && reportsMoreFreeThanTotal(*volume)) {
            // The answer decides both the entry and the capacity test: a
            // refused volume stays listed, disabled with its reason.
            const bool allowed = tardisCheck(volume, jobWindow);
            DebugLog::logWithFormat(allowed ? "Allow %s: capacity %llu, free %llu\n"
                                            : "Disable %s: capacity %llu, free %llu\n",
                                    root.constData(), static_cast<unsigned long long>(volume->totalBytes()),
                                    static_cast<unsigned long long>(volume->freeBytes()));
        }
        return false;
    }
    // Servers and their volumes can only be a source: they are left out of the destination menu
    // and kept in the source menu.
    if (qobject_cast<TimeMachineServer *>(item.get()) || qobject_cast<TimeMachineVolume *>(item.get()))
        return checkingDst;
    // A null item also ends here, since every cast above yields null for it, and is left out.
    DebugLog::logWithFormat("shouldExclude: unexpected container:\n%s\n", utf8(describeContainer(item)).constData());
    return true;
}

bool SelectionModel::shouldDisable(const FileContainerPtr &item, bool checkingDst,
                                   const FileContainerPtr &otherSelection, QString *reason)
{
    // Starts the recursive form at the top level. Only the call for a mounted image's parent
    // passes false.
    return shouldDisable(item, checkingDst, otherSelection, true, reason);
}

bool SelectionModel::shouldDisable(const FileContainerPtr &item, bool checkingDst,
                                   const FileContainerPtr &otherSelection, bool isTopCall, QString *reason)
{
    QString none;
    QString &why = reason ? *reason : none;
    // Cleared at once, so a text from an earlier item cannot stick to this one. A result of true
    // can still come with an empty reason, for example for a null item.
    why = QString();
    if (!item)
        return true;
    if (!item->isSelectable()) {
        if (item->kind() == ContainerKindServer)
            why = appLocalizedString(QStringLiteral("CannotSelectTMS"));
        return true;
    }
    switch (item->kind()) {
    case ContainerKindServer:
    case ContainerKindServerVolume:
        if (!checkingDst)
            return false;
        why = appLocalizedString(QStringLiteral("NoUnmountedTMSVolume"));
        return true;
    case ContainerKindDiscVolume: {
        const auto volume = std::dynamic_pointer_cast<DiscVolume>(item);
        if (!volume)
            break;
        // An optional without a value does not equal false, so a volume that was never asked about
        // is not disabled here; only a recorded refusal is.
        if (isTopCall && checkingDst && reportsMoreFreeThanTotal(*volume) && tardisAnswer(*volume) == false) {
            why = appLocalizedString(QStringLiteral("TardisRefused"));
            return true;
        }
        // The remaining rules relate a disc volume to a server volume. With no such counterpart
        // chosen there is nothing to compare, and the entry stays enabled.
        if (!otherSelection || otherSelection->kind() != ContainerKindServerVolume)
            return false;
        if (volume->isAFPMount()) {
            // Identity is by address: the mount must belong to the very container object that is
            // selected on the other side.
            if (volume->afpServerVolume().get() == otherSelection.get()) {
                why = appLocalizedString(QStringLiteral("SameVolumeAsSource"));
                return true;
            }
        } else if (const DiscVolumePtr parent = volume->mountedImageParent();
                   volume->isMountedImage() && parent) {
            // An image is stored on its parent volume, so it is no better than the parent. If the
            // source is mounted over AFP and an image file on that mount is opened, the parent
            // fails as the same volume and the image is disabled with it. Images within images are
            // followed upwards in the same way. The parent's own reason is replaced by one that
            // fits the image.
            if (shouldDisable(parent, checkingDst, otherSelection, false, &why)) {
                why = appLocalizedString(QStringLiteral("ImageOnDisabledParent"));
                return true;
            }
        }
        // Left out for a parent: what counts is the file system inside the image, not that of the
        // volume holding the file. The free-space answer is likewise looked up only for the item
        // itself.
        if (isTopCall) {
            // canBackupFrom is not symmetric. The item is the target when the destination menu is
            // checked and the origin otherwise, so the arguments swap.
            const bool compatible = checkingDst ? canBackupFrom(otherSelection, item, &why)
                                                : canBackupFrom(item, otherSelection, &why);
            if (!compatible)
                return true;
        }
        return false;
    }
    }
    // Reached by a kind that the switch does not list, and by an item that claims to be a disc
    // volume but is not of that class.
    DebugLog::logWithFormat("shouldDisable: unexpected container:\n%s\n", utf8(describeContainer(item)).constData());
    why = appLocalizedString(QStringLiteral("UnrecognisedContainer"));
    return true;
}

bool SelectionModel::canBackupFrom(const FileContainerPtr &src, const FileContainerPtr &dst, QString *reason)
{
    // An open side is no objection, so entries stay enabled until both are known. A side that is
    // given but has no disc volume is refused below, with a log line and no reason text.
    if (!src || !dst)
        return true;
    const DiscVolumePtr s = src->associatedDiscVolume();
    const DiscVolumePtr d = dst->associatedDiscVolume();
    if (!s || !d) {
        DebugLog::logWithFormat("%s => %s: not mounted error\n", rootOf(s).constData(), rootOf(d).constData());
        return false;
    }
    struct Rule {
        bool mismatch;
        const char *logLine;
        const char *reasonKey;
    };
    // Each entry is true when the source has an ability that the destination lacks; extra
    // abilities of the destination never count against it. The order matters, because the first
    // true entry supplies the reason. For case, a source that merely preserves it is satisfied by
    // a destination that preserves case or is case sensitive, while a case-sensitive source needs
    // a case-sensitive destination.
    const Rule rules[] = {
        {s->isCaseSensitive() && !d->isCaseSensitive(), "%s => %s: src case sensitive, dst not\n",
         "RequireCaseSensitive"},
        {!s->isCaseSensitive() && s->isCasePreserving() && !d->isCasePreserving() && !d->isCaseSensitive(),
         "%s => %s: src case preserving, dst not\n", "RequireCasePreserving"},
        {s->supportsACLs() && !d->supportsACLs(), "%s => %s: src supports ACLs, dst does not\n", "RequireACLs"},
        {s->supportsXAttrs() && !d->supportsXAttrs(), "%s => %s: src supports XAttr, dst does not\n",
         "RequireXAttr"},
        {s->supportsSymbolicLinks() && !d->supportsSymbolicLinks(), "%s => %s: src supports symlinks, dst does not\n",
         "RequireSymLink"},
        {s->supportsHardLinks() && !d->supportsHardLinks(), "%s => %s: src supports hard links, dst does not\n",
         "RequireHardLink"},
        {s->supports2TBFiles() && !d->supports2TBFiles(), "%s => %s: src supports 2TB, dst does not\n",
         "Require2TB"},
    };
    for (const Rule &rule : rules) {
        if (!rule.mismatch)
            continue;
        // The format comes from the table, so each logLine must hold exactly two %s, for the
        // source and then the destination.
        DebugLog::logWithFormat(rule.logLine, rootOf(s).constData(), rootOf(d).constData());
        if (reason)
            *reason = appLocalizedString(QString::fromLatin1(rule.reasonKey));
        return false;
    }
    return true;
}

bool SelectionModel::hasAvailableCapacity(const DiscVolumePtr &dst, const DiscVolumePtr &src)
{
    // An unknown side counts as enough room, which is why the include defaults are on while the
    // pair is incomplete.
    if (!dst || !src)
        return true;
    if (reportsMoreFreeThanTotal(*dst)) {
        // Its counts mean nothing: the user's answer about it decides.
        if (const std::optional<bool> answer = tardisAnswer(*dst))
            return *answer;
        return true;
    }
    // The measure is the destination's whole size, not its free space. A source using 300 GB
    // passes for a 500 GB volume with 100 GB free; one using 600 GB fails. Equal sizes pass.
    if (src->usedBytes() > dst->totalBytes()) {
        DebugLog::logWithFormat("%s => %s: need %llu, capacity %llu, free %llu\n", rootOf(src).constData(),
                                rootOf(dst).constData(), static_cast<unsigned long long>(src->usedBytes()),
                                static_cast<unsigned long long>(dst->totalBytes()),
                                static_cast<unsigned long long>(dst->freeBytes()));
        return false;
    }
    return true;
}

bool SelectionModel::dstHasAvailableCapacity()
{
    // A container without an associated disc volume is passed as null and so does not fail the
    // test.
    return hasAvailableCapacity(dstContainer_ ? dstContainer_->associatedDiscVolume() : nullptr,
                                srcContainer_ ? srcContainer_->associatedDiscVolume() : nullptr);
}

// ---- the free-space question

std::optional<bool> SelectionModel::tardisAnswer(const DiscVolume &volume) const
{
    const QString uuid = volume.UUID();
    // An answer given for this run comes before the one in the preferences. contains() is needed
    // because a recorded "no" would look the same as a missing entry through value().toBool().
    if (dazadi_.contains(uuid))
        return dazadi_.value(uuid).toBool();
    return AppPreferences::tardisStatusForDisc(uuid);
}

bool SelectionModel::tardisCheck(const DiscVolumePtr &volume, QWidget *window)
{
    if (!volume)
        return false;
    const QString uuid = volume->UUID();
    const QByteArray name = utf8(volume->displayName());
    // Any recorded answer, yes or no, ends the matter, so rebuilding the menus repeatedly does not
    // repeat the question.
    if (const std::optional<bool> answer = tardisAnswer(*volume)) {
        DebugLog::logWithFormat("%s (%s): remembered tardis %s", name.constData(), utf8(uuid).constData(),
                                yesNo(*answer));
        return *answer;
    }
    DebugLog::logWithFormat("Querying: %s", name.constData());
    const QString message = appLocalizedString(QStringLiteral("TardisMsg"))
                                .arg(volume->displayName(),
                                     ByteQuantityTransformer::formatByteQuantity(double(volume->freeBytes())),
                                     ByteQuantityTransformer::formatByteQuantity(double(volume->totalBytes())));
    const auto [code, remember] = showModalAlertSheetWithStyle(
        AlertStyleCritical, window, message, appLocalizedString(QStringLiteral("TardisInfo")),
        appLocalizedString(QStringLiteral("TardisIgnore")), appLocalizedString(QStringLiteral("TardisIgnoreNote")),
        appLocalizedString(QStringLiteral("TardisAllow")), appLocalizedString(QStringLiteral("TardisAllowNote")),
        appLocalizedString(QStringLiteral("TardisRemember")), appLocalizedString(QStringLiteral("TardisRememberNote")),
        false);
    // Only the second button allows the volume; every other return code counts as a refusal.
    const bool allowed = code == AlertSecondButtonReturn;
    DebugLog::logWithFormat("%s (%s): tardis %s, remember %s", name.constData(), utf8(uuid).constData(),
                            yesNo(allowed), yesNo(remember));
    // The answer goes to one place only: the preferences if it is to be remembered, otherwise
    // dazadi_, which is lost with the run.
    if (remember)
        AppPreferences::setTardisStatus(allowed, uuid);
    else
        dazadi_.insert(uuid, allowed);
    return allowed;
}

void SelectionModel::resetDazadi()
{
    dazadi_.clear();
    AppPreferences::clearDazadiStatus();
    // Both stores are emptied before the post, so a rebuild that it triggers finds no old answer
    // and puts the question again for each volume concerned.
    NotificationCenter::defaultCenter().post(ContainerMonitor::VolumesDidChange);
}

// ---- accepting changes

bool SelectionModel::confirmSrcSelectionChangeTo(const FileContainerPtr &to, const FileContainerPtr &)
{
    SelectionController *controller = selectionController_;
    if (to && to->kind() == ContainerKindServerVolume) {
        const auto volume = std::dynamic_pointer_cast<TimeMachineVolume>(to);
        if (!volume)
            return false;
        volume->mount();
        // Success is judged by the resulting mount kind. Refusing here, before anything else is
        // touched, leaves the previous source stored and mounted and the destination menu as it
        // was.
        if (volume->mountKind() == MountKindNone)
            return false;
        // The destinations are judged against the new source at once; the
        // rebuild that the new mount's own announcement brings still sees
        // the previous one.
        if (controller)
            controller->rebuildDest(containerList(monitor_->Volumes()), to);
    } else if (controller) {
        // Taken when the source is cleared or is not a server volume; no new source is passed for
        // judging the destinations.
        controller->rebuildDest(containerList(monitor_->Volumes()));
    }
    if (const auto previous = std::dynamic_pointer_cast<TimeMachineVolume>(srcContainer_))
        previous->unmount();
    // Stored here and not in srcSelectionChanged, which ignores any selection that is not null.
    // updateStatus must follow, as it reads the stored pair.
    setSrcContainer(to);
    updateStatus();
    return true;
}

bool SelectionModel::confirmDstSelectionChangeTo(const FileContainerPtr &to, const FileContainerPtr &,
                                                 bool didAutoSelect)
{
    // This only gives a verdict. The destination is stored later, by dstSelectionChanged.
    const DiscVolumePtr volume = to ? to->associatedDiscVolume() : nullptr;
    if (!volume || volume->rootPath().isEmpty()) {
        DebugLog::log(QStringLiteral("confirmDstSelectionChangeTo: unexpected nil path"));
        return false;
    }
    // A choice made by the program is tested without involving the user; only a choice made by
    // hand goes through the confirming check.
    if (didAutoSelect)
        return hasAccessRights(volume->rootPath(), true);
    return SandboxUtil::checkAndConfirmAccess(volume->rootPath(), true);
}

void SelectionModel::srcSelectionChanged(const FileContainerPtr &selection)
{
    if (selection)
        return; // stored when it was accepted
    setSrcContainer(nullptr);
    updateStatus();
}

void SelectionModel::dstSelectionChanged(const FileContainerPtr &selection)
{
    setDstContainer(selection);
    updateStatus();
}

// ---- status

void SelectionModel::updateStatus()
{
    // The order matters to observers: validity and include flags are already those of the new pair
    // when SelectionsUpdated is posted.
    setSelectionsValid(srcContainer_ && dstContainer_);
    setCustomItemsFor(srcContainer_, dstContainer_);
    NotificationCenter::defaultCenter().post(SelectionsUpdated);
}

void SelectionModel::setCustomItemsFor(const FileContainerPtr &src, const FileContainerPtr &dst)
{
    // Runs on every updateStatus, so flags set by hand last only until the next change of a
    // selection or a list.
    if (src && dst) {
        // The stored map leads from a destination UUID to a list of entries, each naming a source
        // UUID under "src" along with the choices made for that pair. The first entry that matches
        // the source is used.
        const std::optional<QVariantMap> recent = AppPreferences::dictionaryOfRecentDictionaryArrayForKey(RecentSrc);
        if (recent) {
            const QString srcUUID = src->UUID();
            for (const QVariant &entry : recent->value(dst->UUID()).toList()) {
                const QVariantMap e = entry.toMap();
                if (e.value(QStringLiteral("src")).toString() == srcUUID) {
                    // A stored choice wins over the capacity default: the return skips the test
                    // below.
                    setupIncludeFlags(e);
                    return;
                }
            }
        }
    }
    const bool room = dstHasAvailableCapacity();
    setIncludeGeneral(room);
    setIncludeTimeMachine(room);
    setSelectedBackups(std::nullopt);
}

void SelectionModel::setupIncludeFlags(const QVariantMap &recentEntry)
{
    setIncludeTimeMachine(recentEntry.value(QStringLiteral("inctm")).toBool());
    setIncludeGeneral(recentEntry.value(QStringLiteral("incgen")).toBool());
    // A missing "seltm" gives no value, meaning all backups, while a stored empty list stays an
    // empty list. Missing flags, in contrast, read as false.
    const QVariant selected = recentEntry.value(QStringLiteral("seltm"));
    setSelectedBackups(selected.isValid() ? std::optional<QStringList>(selected.toStringList()) : std::nullopt);
}

} // namespace plenar
