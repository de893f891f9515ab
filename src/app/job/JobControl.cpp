/*
 * A selection notice leads to selectionsUpdated, which checks access, builds currentDesc_ and sets
 * both buttons from it. A click later hands that same stored description on, so the button titles
 * and the job agree on its kind. Access is checked again at the click, because it may have changed
 * since. The panel view and the start panel have to be set before awakeFromNib, which shows the
 * panel at once; returnToStartPanel does nothing without them. A refused or impossible hand-over
 * ends back on the start panel.
 */
#include "JobControl.h"

#include "app/job/JobConfirmation.h"
#include "app/job/JobCustomize.h"
#include "app/selection/SelectionModel.h"
#include "containers/DiscVolume.h"
#include "engine/PathUtil.h"
#include "engine/WalkerError.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/MacOSVersion.h"
#include "kit/NotificationCenter.h"
#include "kit/ui/AlertSheet.h"
#include "kit/ui/PanelView.h"
#include "kit/ui/WidgetExtensions.h"
#include "messages/VXMessageManager.h"
#include "messages/VXMessages.h"

#include <QTimer>

namespace plenar {

namespace {

// The no-access alert is on screen.
bool noAccessAlertShown = false;

const QString Return = QStringLiteral("\r");

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

// A button is set as a whole: enabled, key equivalent, tool tip, and title when one is given.
void setButton(QPushButton *button, bool enabled, const QString &key, const QString &toolTip,
               const QString &title = {})
{
    if (!button)
        return;
    button->setEnabled(enabled);
    setKeyEquivalent(button, key);
    button->setToolTip(toolTip);
    // An empty title leaves the text as it is, so disableButtons greys a button without wiping its
    // last title.
    if (!title.isEmpty())
        button->setText(title);
}

QString describe(const JobDescriptionPtr &desc)
{
    if (!desc)
        return QStringLiteral("(null)");
    return QStringLiteral("<JobDescription kind %1 into %2>").arg(desc->jobKind()).arg(desc->dstPath());
}

QString rootOf(const FileContainerPtr &container)
{
    // A missing container and one without a volume both give an empty root, which
    // checkAccessToSelections leaves out of its log.
    const DiscVolumePtr volume = container ? container->associatedDiscVolume() : nullptr;
    return volume ? volume->rootPath() : QString();
}

} // namespace

JobControl::JobControl(QObject *parent) : QObject(parent) {}

// The observer's lambda holds this object's pointer, so it must be gone before the object is.
JobControl::~JobControl() { NotificationCenter::defaultCenter().removeObserver(this); }

void JobControl::setStartButton(QPushButton *button)
{
    startButton_ = button;
    // The empty qOverload picks start() without an argument. With start(bool), the checked flag
    // that clicked carries would be taken as the customize choice.
    if (button)
        connect(button, &QPushButton::clicked, this, qOverload<>(&JobControl::start));
}

void JobControl::setCustomizeButton(QPushButton *button)
{
    customizeButton_ = button;
    if (button)
        connect(button, &QPushButton::clicked, this, &JobControl::customizeAndStart);
}

void JobControl::awakeFromNib()
{
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("SelectionsUpdated"), nullptr, this,
                                                    [this](const Notification &) { selectionsUpdated(); });
    returnToStartPanel();
    // Messages may come from now on. The first unblock brings the first-run
    // sheet: it waits for the event loop, when the window is on screen for it.
    QTimer::singleShot(0, this, [] { VXMessageManager::sharedInstance()->setBlockMessages(false); });
}

void JobControl::disableButtons()
{
    setButton(startButton_, false, QString(), QString());
    setButton(customizeButton_, false, QString(), QString());
}

void JobControl::selectionsUpdated()
{
    // An incomplete selection leaves currentDesc_ as it was; start tests selectionsValid itself
    // before using it.
    if (!selections_ || !selections_->selectionsValid()) {
        disableButtons();
        return;
    }
    const bool access = checkAccessToSelections();
    Error error;
    currentDesc_ = JobDescription::createDescriptionFor(selections_->srcContainer(), selections_->dstContainer(),
                                                        &error);
    // The description is made even when access is lacking, so the log line can show both it and
    // the error.
    if (!access || !currentDesc_ || !error.isNull()) {
        DebugLog::logWithFormat("selectionsUpdated | desc %s | error %s", qPrintable(describe(currentDesc_)),
                                qPrintable(error.isNull() ? QStringLiteral("(null)") : error.fullDescription()));
        disableButtons();
        return;
    }
    const bool update = currentDesc_->isArchiveUpdate();
    const QString defaultKey = update ? Return : QString();
    const QString startTitle = text(update ? "UpdateArchiveOperation" : "GenericArchiveOperation");
    const QString customizeTitle = text(update ? "UpdateCustomArchiveOperation" : "CustomArchiveOperation");
    // Without available capacity Start is blocked, since it would take the whole source, while
    // Customize stays open for a smaller choice. Return then triggers Customize for an update and
    // neither button for a new archive.
    if (!selections_->dstHasAvailableCapacity()) {
        setButton(startButton_, false, QString(), text("JobControlNoCapacityTooltip"), startTitle);
        setButton(customizeButton_, true, defaultKey, text("JobControlCustomTooltip"), customizeTitle);
        return;
    }
    const std::optional<QStringList> selected = selections_->selectedBackups();
    // An empty list counts as no selection. Start hands over the whole source whatever is
    // selected, so when the selection holds less, the Return key of an update moves from Start to
    // Customize, which passes the selection on.
    const bool everything = selections_->includeGeneral() && selections_->includeTimeMachine() &&
                            (!selected || selected->isEmpty());
    const QString startTip = text(update ? "JobControlUpdateTooltip" : "JobControlStartTooltip");
    if (everything) {
        setButton(startButton_, true, defaultKey, startTip, startTitle);
        setButton(customizeButton_, true, QString(), text("JobControlCustomTooltip"), customizeTitle);
    } else {
        setButton(startButton_, true, QString(), startTip, startTitle);
        setButton(customizeButton_, true, defaultKey, text("JobControlCustomUpdateTooltip"), customizeTitle);
    }
}

bool JobControl::checkAccessToSelections()
{
    bool ok = true;
    // Outside the sandbox, or in one where the disks are allowed, the result is true without a
    // look at the roots. The source is tested only after the destination has passed, so one call
    // logs one missing root at most.
    if (MacOSVersion::inSandbox() && !MacOSVersion::sandboxDisksAllowed() && selections_) {
        const QString dstRoot = rootOf(selections_->dstContainer());
        if (!hasAccessRights(dstRoot, false)) {
            if (!dstRoot.isEmpty())
                DebugLog::logWithFormat("JobControl.selectionsUpdated: Unexpected lack of access to dst %s",
                                        qPrintable(dstRoot));
            ok = false;
        }
        if (ok) {
            const QString srcRoot = rootOf(selections_->srcContainer());
            if (!hasAccessRights(srcRoot, true)) {
                if (!srcRoot.isEmpty())
                    DebugLog::logWithFormat("JobControl.selectionsUpdated: Unexpected lack of access to src %s",
                                            qPrintable(srcRoot));
                ok = false;
            }
        }
    }
    if (!ok) {
        if (noAccessAlertShown) {
            DebugLog::msg(QStringLiteral("double alert suppressed"));
        } else {
            // The flag spans the alert call, so a check that comes in while the alert is up still
            // returns false but puts no second one on screen.
            noAccessAlertShown = true;
            const FileContainerPtr src = selections_->srcContainer(), dst = selections_->dstContainer();
            showModalAlertSheetWithStyle(
                AlertStyleInformational, panelView_ ? panelView_->window() : nullptr, text("JobControlNoAccess"),
                formatWithObjects(text("JobControlNoAccessExplain"),
                                  {src ? src->displayName() : QString(), dst ? dst->displayName() : QString()}),
                false);
            noAccessAlertShown = false;
        }
    }
    return ok;
}

void JobControl::start() { start(false); }

void JobControl::customizeAndStart() { start(true); }

void JobControl::start(bool customize)
{
    if (!selections_ || !selections_->selectionsValid())
        return;
    const FileContainerPtr src = selections_->srcContainer(), dst = selections_->dstContainer();
    if (!checkAccessToSelections())
        return;
    Error error;
    bool ok = false;
    // A missing controller leaves ok false with no error, so the user lands on the start panel
    // without an alert. Customize passes the current selection; Start passes true for both kinds
    // and no list of backups.
    if (customize)
        ok = jobCustomize_ && jobCustomize_->customizeArchive(src, dst, currentDesc_, selections_->includeTimeMachine(),
                                                             selections_->includeGeneral(), false,
                                                             selections_->selectedBackups(), &error);
    else
        ok = jobConfirmation_ &&
             jobConfirmation_->confirmArchive(src, dst, currentDesc_, true, true, false, std::nullopt, &error);
    if (!ok) {
        returnToStartPanel();
        if (!error.isNull())
            WalkerError::alertAndLog(error);
    }
}

void JobControl::returnToStartPanel()
{
    if (panelView_ && startPanel_)
        panelView_->showPanel(startPanel_);
}

void JobControl::stopPanel()
{
    if (selections_)
        selections_->stop();
}

} // namespace plenar
