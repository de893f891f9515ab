/*
 * Runs a single copy job behind a panel and sees it through to its end. startWalkerWithSrc creates
 * the Walker, binds it to walkerBindings_ and starts it; property changes then arrive in
 * walkerValueChanged, which updates the display and passes a new status on to the end handling.
 * Requests to cancel or to close the window meet in performCancelOrClose, which may ask the user
 * and note that the window should close later. Modal questions let other events in, so the boolean
 * members record what happened while one was open. awakeFromNib has to run before a job starts,
 * because it makes the connection that brings the changes in.
 */
#include "JobProgress.h"

#include "app/QMRAppDelegate.h"
#include "containers/DiscVolume.h"
#include "engine/WalkerError.h"
#include "engine/ui/WalkerErrorAlert.h"
#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/ui/AlertSheet.h"
#include "kit/ui/ByteQuantityTransformer.h"
#include "kit/ui/PanelView.h"
#include "kit/ui/ViewImage.h"
#include "kit/ui/ViewShuffle.h"
#include "messages/VXStatistics.h"

#include <QApplication>
#include <QMutexLocker>

namespace plenar {

namespace {

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

// Returns only the value label; the caption belongs to the parent and needs no further access.
// With x = 20 the caption spans 20 to 90 and the value 96 to 286, which keeps clear of the second
// column at 300.
QLabel *captionedValue(QWidget *parent, const char *captionKey, int x, int y)
{
    auto *caption = new QLabel(text(captionKey), parent);
    caption->setGeometry(x, y, 70, 18);
    caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *value = new QLabel(parent);
    value->setGeometry(x + 76, y, 190, 18);
    return value;
}

} // namespace

const QString JobProgress::SuppressTMAlertWarning = QStringLiteral("SuppressTMAlertWarning");

// subView_ has to be initialised before the labels that take it as their parent, so the
// declaration order of the members in the class matters.
ProgressPanel::ProgressPanel(QWidget *parent)
    : QWidget(parent), feedbackPrimary_(new QLabel(this)), feedbackSecondary_(new QLabel(this)),
      progressBar_(new StickyProgressIndicator(this)), subView_(new QWidget(this)),
      currentBundle_(new QLabel(subView_)),
      bytesCopied_(captionedValue(subView_, "JobProgressBytesCopied", 20, 26)),
      bytesScavenged_(captionedValue(subView_, "JobProgressBytesScavenged", 20, 48)),
      itemsScanned_(captionedValue(subView_, "JobProgressItemsScanned", 300, 26)),
      elapsedTime_(captionedValue(subView_, "JobProgressElapsed", 300, 48)),
      cancelButton_(new QPushButton(text("Cancel"), this)), quitButton_(new QPushButton(text("JobProgressQuit"), this))
{
    setObjectName(QStringLiteral("progressPanel"));
    // Fixed frames; the part under the progress bar collapses at the end and
    // the buttons move up with the bottom of the panel.
    feedbackPrimary_->setGeometry(20, 16, 560, 22);
    QFont bold = feedbackPrimary_->font();
    bold.setBold(true);
    feedbackPrimary_->setFont(bold);
    feedbackSecondary_->setGeometry(20, 40, 560, 20);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressBar_->setGeometry(20, 66, 560, 20);
    progressBar_->setTextVisible(false);
    subView_->setObjectName(QStringLiteral("progressPanelSubView"));
    // Ends at 94 + 76 = 170, ten pixels above the buttons at 180.
    subView_->setGeometry(0, 94, Width, 76);
    currentBundle_->setGeometry(20, 2, 560, 18);
    feedbackPrimary_->setObjectName(QStringLiteral("feedbackPrimary"));
    feedbackSecondary_->setObjectName(QStringLiteral("feedbackSecondary"));
    currentBundle_->setObjectName(QStringLiteral("currentBundle"));
    bytesCopied_->setObjectName(QStringLiteral("bytesCopied"));
    bytesScavenged_->setObjectName(QStringLiteral("bytesScavenged"));
    itemsScanned_->setObjectName(QStringLiteral("itemsScanned"));
    elapsedTime_->setObjectName(QStringLiteral("elapsedTime"));
    // Left to detect the format itself, a QLabel would render a text that looks like markup, such
    // as a name containing tags, instead of showing it literally.
    for (QLabel *label : {feedbackPrimary_, feedbackSecondary_, currentBundle_, bytesCopied_, bytesScavenged_,
                          itemsScanned_, elapsedTime_})
        label->setTextFormat(Qt::PlainText);
    cancelButton_->setObjectName(QStringLiteral("cancelButton"));
    cancelButton_->setGeometry(440, 180, 140, 32);
    quitButton_->setObjectName(QStringLiteral("quitButton"));
    // Same frame as the Cancel button, whose place it takes when the job ends; until then it stays
    // hidden.
    quitButton_->setGeometry(440, 180, 140, 32);
    quitButton_->setVisible(false);
    for (QPushButton *button : {cancelButton_, quitButton_})
        button->setAutoDefault(false);
    resize(Width, 228);
}

JobProgress::JobProgress(QObject *parent)
    : QObject(parent), walkerBindings_(new ObjectController(this)), elapsedTime_(new StopWatch(this))
{
}

JobProgress::~JobProgress()
{
    // The job goes before the bindings that follow it.
    if (walkerBindings_)
        walkerBindings_->setContent(nullptr);
    walker_.reset();
    // Deregisters only itself, so that another controller registered in the meantime stays in
    // place.
    if (QMRAppDelegate::sharedInstance()->taskController() == this)
        QMRAppDelegate::sharedInstance()->setTaskController(nullptr);
}

// Call this once per panel: connecting the same panel again would make one click run cancel() or
// quit() twice.
void JobProgress::setProgressPanel(ProgressPanel *panel)
{
    progressPanel_ = panel;
    if (!panel)
        return;
    connect(panel->cancelButton(), &QPushButton::clicked, this, &JobProgress::cancel);
    connect(panel->quitButton(), &QPushButton::clicked, this, &JobProgress::quit);
    connect(elapsedTime_, &StopWatch::valueChanged, panel->elapsedTime(), &QLabel::setText);
}

void JobProgress::awakeFromNib()
{
    // A second call would create another sleep guard and connect valueChanged twice.
    if (std::exchange(awakened_, true))
        return;
    // The sleep guard and the clock follow the job's executing state; the
    // panel's controls follow its other properties; all on the main thread.
    caffeine_ = new Insomnia(this);
    ObjectControllerMainThread::changeKind(walkerBindings_, true);
    reset();
    connect(walkerBindings_, &ObjectController::valueChanged, this, &JobProgress::walkerValueChanged);
}

// Puts the bar on a 0 to 1 range without a known extent, until the job reports its own limits, and
// switches the clock off. Works without a panel too.
void JobProgress::reset()
{
    if (ProgressPanel *panel = progressPanel_) {
        StickyProgressIndicator *bar = panel->progressBar();
        bar->setMinValue(0.0);
        bar->setMaxValue(1.0);
        bar->setDoubleValue(0.0);
        bar->setIndeterminate(true);
    }
    elapsedTime_->off();
}

void JobProgress::walkerValueChanged(const QString &keyPath, const QVariant &value)
{
    showValue(keyPath, value);
    if (keyPath == QLatin1String("status"))
        handleWalkerStatusChange();
}

// Maps a property name of the job to the control that shows it. Names without a branch, "status"
// among them, change nothing here.
void JobProgress::showValue(const QString &keyPath, const QVariant &value)
{
    // Handled before the panel is looked up, so that the sleep guard and the clock follow the job
    // even when the panel is gone.
    if (keyPath == QLatin1String("isExecuting")) {
        const bool executing = value.toBool();
        if (caffeine_)
            caffeine_->setIsInsomniac(executing);
        elapsedTime_->setStartStop(executing);
        if (ProgressPanel *panel = progressPanel_) {
            if (executing)
                panel->progressBar()->startAnimation();
            else
                panel->progressBar()->stopAnimation();
        }
        return;
    }
    ProgressPanel *panel = progressPanel_;
    if (!panel)
        return;
    const auto bytes = [](const QVariant &v) { return ByteQuantityTransformer::formatByteQuantity(v.toDouble()); };
    if (keyPath == QLatin1String("feedbackPrimary"))
        panel->feedbackPrimary()->setText(value.toString());
    else if (keyPath == QLatin1String("feedbackSecondary"))
        panel->feedbackSecondary()->setText(value.toString());
    else if (keyPath == QLatin1String("currentBundle"))
        panel->currentBundle()->setText(value.toString());
    else if (keyPath == QLatin1String("progressIsIndeterminate"))
        panel->progressBar()->setIndeterminate(value.toBool());
    else if (keyPath == QLatin1String("progressMin"))
        panel->progressBar()->setMinValue(value.toDouble());
    else if (keyPath == QLatin1String("progressMax"))
        panel->progressBar()->setMaxValue(value.toDouble());
    else if (keyPath == QLatin1String("progressVal"))
        panel->progressBar()->setDoubleValue(value.toDouble());
    else if (keyPath == QLatin1String("bytesCopied"))
        panel->bytesCopied()->setText(bytes(value));
    else if (keyPath == QLatin1String("bytesScavenged"))
        panel->bytesScavenged()->setText(bytes(value));
    else if (keyPath == QLatin1String("itemsScanned"))
        panel->itemsScanned()->setText(QLocale().toString(value.toULongLong()));
}

// The order matters: register as task controller, stop the selection, show the panel, ask the
// warning, and only then create and start the job. A return before the job is created leaves
// walker_ null, while a job refused by syncTM stays in walker_.
void JobProgress::startWalkerWithSrc(const FileContainerPtr &src, const FileContainerPtr &dst,
                                     const QString &dstPath, bool includeGeneralFiles, bool includeTimeMachineFiles,
                                     bool doPartialBackup, const std::optional<QStringList> &selectedBackups)
{
    // walker_ is released only in the destructor, so a job that has ended or was refused blocks a
    // second start just as a running one does.
    if (walker_) {
        DebugLog::log(QStringLiteral("JobProgress: one job per run; a second start was refused"));
        return;
    }
    closeOnCompletion_ = false;
    QMRAppDelegate::sharedInstance()->setTaskController(this);
    if (jobControl_)
        jobControl_->stopPanel();
    reset();
    if (panelView_ && progressPanel_)
        panelView_->showPanel(progressPanel_);

    // The preference is written only when the call returns true; otherwise the warning appears
    // again at the next start.
    if (!AppPreferences::boolForKey(SuppressTMAlertWarning)) {
        QWidget *window = panelView_ ? panelView_->window() : nullptr;
        // While the warning is up there is no walker_ yet, so performCancelOrClose lets the window
        // close and notes it in closedBeforeStart_. startingJob_ limits that note to this stretch.
        closedBeforeStart_ = false;
        startingJob_ = true;
        if (showModalSuppressibleWarningForWindow(window, text("JobProgressTMAlertWarning"),
                                                  text("JobProgressTMAlertInform")))
            AppPreferences::setBool(true, SuppressTMAlertWarning);
        startingJob_ = false;
        if (closedBeforeStart_) {
            // The window went while the warning was up: the application is
            // quitting, and no job may start behind its back.
            DebugLog::log(QStringLiteral("JobProgress: the main window closed before the job started"));
            QMRAppDelegate::sharedInstance()->setTaskController(nullptr);
            return;
        }
    }

    walker_ = std::make_unique<Walker>();
    // Bound before the job starts, so that its first changes are already followed.
    walkerBindings_->setContent(walker_.get());
    // Shows the values the job begins with instead of waiting for each to change. "status" is left
    // out because it drives the end handling, not a control.
    for (const char *key : {"feedbackPrimary", "feedbackSecondary", "currentBundle", "progressIsIndeterminate",
                            "progressMin", "progressMax", "progressVal", "bytesCopied", "bytesScavenged",
                            "itemsScanned", "isExecuting"})
        showValue(QString::fromLatin1(key), walkerBindings_->value(QString::fromLatin1(key)));

    // syncTM takes the Time Machine flag before the general one, the reverse of this method's own
    // parameters. Both are bool, so a mix-up would compile unnoticed.
    const bool accepted = walker_->syncTM(src, dst, dstPath, includeTimeMachineFiles, includeGeneralFiles,
                                          doPartialBackup, selectedBackups);
    if (!accepted)
        return;
    // A partial backup does not replace the remembered choice. The source is remembered by the
    // UUID of its associated disc volume, or by an empty string if it has none.
    if (!doPartialBackup) {
        const DiscVolumePtr mount = src ? src->associatedDiscVolume() : nullptr;
        AppPreferences::updateRecentSrc(mount ? mount->UUID() : QString(), dst ? dst->UUID() : QString(),
                                        includeTimeMachineFiles, includeGeneralFiles, selectedBackups);
    }
    // The statistics get an empty list both for no selection (nullopt) and for a selection that is
    // empty; the preferences above receive the optional itself.
    VXStatistics::sharedInstance()->recordJobIncludeGeneral(includeGeneralFiles, includeTimeMachineFiles,
                                                            selectedBackups.value_or(QStringList()),
                                                            doPartialBackup);
}

void JobProgress::beep()
{
    ++beeps_;
    QApplication::beep();
}

// Returns whether the window may close now, so a plain cancel request gets false on every path. A
// close during a running job also gets false, even when the user confirms: the job is cancelled
// first, and handleWalkerStatusChange closes the window once it has ended.
bool JobProgress::performCancelOrClose(QObject *, bool windowClosing)
{
    if (!walker_) {
        closedBeforeStart_ = closedBeforeStart_ || (startingJob_ && windowClosing);
        return windowClosing;
    }
    if (walker_->isCancelled()) {
        // Winding down: the first close is remembered, anything more only beeps.
        if (closeOnCompletion_ || !windowClosing)
            beep();
        if (!closeOnCompletion_)
            closeOnCompletion_ = windowClosing;
        return false;
    }
    // Ended, or refused at its start. A job accepted but not yet under way
    // on its thread runs all the same: it is asked about like one that is.
    if (walker_->status() != WalkerStatusRunning)
        return windowClosing;
    if (questionOpen_) {
        // Asked again from within the question's own loop: its answer decides.
        if (windowClosing)
            closeAskedDuringQuestion_ = true;
        else
            beep();
        return false;
    }

    questionOpen_ = true;
    bool confirmed = false;
    {
        // The job stops at its next item until the question is answered.
        QMutexLocker<PauseToken> hold(pauseToken_.get());
        walker_->setShouldPause(pauseToken_);
        struct Resume {
            Walker *walker;
            ~Resume() { walker->setShouldPause(nullptr); }
        } resume{walker_.get()};
        confirmed = showModalCriticalAlertSheetForWindow(currentMainWindow(), text("JobProgressReallyCancel"), true);
    }
    questionOpen_ = false;
    const bool closeAsked = std::exchange(closeAskedDuringQuestion_, false);
    if (confirmed) {
        // Example: the Cancel button asks with windowClosing false, and the user tries to close
        // the window while the question is up. If the answer is yes, closeAsked makes the window
        // close at the end; if it is no, that close request is dropped.
        closeOnCompletion_ = windowClosing || closeAsked;
        walker_->cancel();
    }
    // A job that ended while the question was up ends now, with its answer,
    // once the request that asked has been answered.
    if (std::exchange(endWaitsForQuestion_, false))
        QMetaObject::invokeMethod(this, &JobProgress::handleWalkerStatusChange, Qt::QueuedConnection);
    return false;
}

void JobProgress::cancel()
{
    performCancelOrClose(this, false);
}

void JobProgress::quit()
{
    // Queued, so that the click handler returns before the application begins to quit.
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

// Carries out the end of the job once. It is reached from a status change or, if the job ended
// during the cancel question, from the call that performCancelOrClose queues.
void JobProgress::handleWalkerStatusChange()
{
    if (!walker_)
        return;
    const int status = walker_->status();
    if (status != WalkerStatusSuccessful && status != WalkerStatusCancelled && status != WalkerStatusFailed)
        return;
    // Has to come before ended_ is set; otherwise the queued call would find the end already
    // handled and do nothing.
    if (questionOpen_) {
        endWaitsForQuestion_ = true;
        return;
    }
    if (std::exchange(ended_, true))
        return;

    QMRAppDelegate *delegate = QMRAppDelegate::sharedInstance();
    // Done before the alerts and the close below, so that a close request no longer comes to this
    // controller.
    delegate->setTaskController(nullptr);
    VXStatistics *statistics = VXStatistics::sharedInstance();
    switch (status) {
    case WalkerStatusSuccessful:
        // A duration of 0 keeps the alert going until the window becomes active.
        QApplication::alert(delegate->window() ? delegate->window() : currentMainWindow(), 0);
        break;
    case WalkerStatusCancelled:
        showModalAlertSheetWithStyle(AlertStyleInformational, delegate->window(),
                                     text("JobProgressOperationCancelled"), text("JobProgressExplainCancelled"),
                                     false);
        break;
    // Only WalkerStatusFailed gets here, since the check at the top lets just three states
    // through.
    default: {
        const Error error = walker_->getError();
        WalkerError::alertAndLog(error);
        statistics->recordException(error);
        break;
    }
    }
    // Comes after recordException, so that a failure is recorded before the session is finished.
    statistics->finishSession();

    if (closeOnCompletion_) {
        // As its close button would: the delegate is asked, and now lets it go.
        if (QWidget *window = delegate->window())
            QMetaObject::invokeMethod(window, &QWidget::close, Qt::QueuedConnection);
        return;
    }
    // Reached only when the window stays open: Quit replaces Cancel and the details shrink to
    // height 0.
    if (ProgressPanel *panel = progressPanel_) {
        swapIn(panel->quitButton(), panel->cancelButton());
        shuffleHeightTo(panel->progressPanelSubView(), 0, true);
    }
}

} // namespace plenar
