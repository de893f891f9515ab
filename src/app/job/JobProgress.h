#pragma once
// The progress panel and the task controller of the run's one job: it stops
// the selection, shows the panel, starts the copy job and follows it, keeps
// the computer awake and the clock running while it executes, pauses it while
// the user is asked whether to cancel, protects it against closing the window
// or quitting, and reacts to its end. Afterwards Cancel has turned into Quit.
#include "app/ApplicationTaskController.h"
#include "app/job/JobNavigator.h"
#include "engine/Walker.h"
#include "kit/MainThread.h"
#include "kit/ui/Insomnia.h"
#include "kit/ui/StickyProgressIndicator.h"
#include "kit/ui/StopWatch.h"

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <memory>

namespace plenar {

class PanelView;

// The panel as the interface lays it out, with fixed frames.
class ProgressPanel : public QWidget {
    Q_OBJECT
public:
    explicit ProgressPanel(QWidget *parent = nullptr);

    QLabel *feedbackPrimary() const { return feedbackPrimary_; }
    QLabel *feedbackSecondary() const { return feedbackSecondary_; }
    StickyProgressIndicator *progressBar() const { return progressBar_; }
    // The part that collapses once the job has ended.
    QWidget *progressPanelSubView() const { return subView_; }
    QLabel *currentBundle() const { return currentBundle_; }
    QLabel *bytesCopied() const { return bytesCopied_; }
    QLabel *bytesScavenged() const { return bytesScavenged_; }
    QLabel *itemsScanned() const { return itemsScanned_; }
    QLabel *elapsedTime() const { return elapsedTime_; }
    QPushButton *cancelButton() const { return cancelButton_; }
    QPushButton *quitButton() const { return quitButton_; }

    static constexpr int Width = 600;

private:
    QLabel *feedbackPrimary_, *feedbackSecondary_;
    StickyProgressIndicator *progressBar_;
    QWidget *subView_;
    QLabel *currentBundle_, *bytesCopied_, *bytesScavenged_, *itemsScanned_, *elapsedTime_;
    QPushButton *cancelButton_, *quitButton_;
};

class JobProgress : public QObject, public ApplicationTaskController, public JobStarter {
    Q_OBJECT
public:
    explicit JobProgress(QObject *parent = nullptr);
    ~JobProgress() override;

    // Outlets.
    void setJobControl(JobNavigator *jobControl) { jobControl_ = jobControl; }
    void setPanelView(PanelView *view) { panelView_ = view; }
    void setProgressPanel(ProgressPanel *panel);
    ProgressPanel *progressPanel() const { return progressPanel_; }

    // Once, when the outlets are connected.
    void awakeFromNib();
    void reset();

    void startWalkerWithSrc(const FileContainerPtr &src, const FileContainerPtr &dst, const QString &dstPath,
                            bool includeGeneralFiles, bool includeTimeMachineFiles, bool doPartialBackup,
                            const std::optional<QStringList> &selectedBackups) override;
    bool performCancelOrClose(QObject *sender, bool windowClosing) override;
    void cancel();
    void quit();
    void handleWalkerStatusChange();

    Walker *walker() const { return walker_.get(); }
    ObjectController *walkerBindings() const { return walkerBindings_; }
    Insomnia *caffeine() const { return caffeine_; }
    StopWatch *stopWatch() const { return elapsedTime_; }
    bool closeOnCompletion() const { return closeOnCompletion_; }
    // The system beeps sounded for requests that could not be carried out.
    int beepCount() const { return beeps_; }

    static const QString SuppressTMAlertWarning; // "SuppressTMAlertWarning"

private:
    void beep();
    // A property of the job changed (on the main thread).
    void walkerValueChanged(const QString &keyPath, const QVariant &value);
    void showValue(const QString &keyPath, const QVariant &value);

    JobNavigator *jobControl_ = nullptr;
    QPointer<PanelView> panelView_;
    QPointer<ProgressPanel> progressPanel_;
    ObjectController *walkerBindings_;
    StopWatch *elapsedTime_;
    Insomnia *caffeine_ = nullptr;
    std::unique_ptr<Walker> walker_;
    // Held while the cancel question is up; the job takes it between items.
    std::shared_ptr<PauseToken> pauseToken_ = std::make_shared<PauseToken>();
    bool closeOnCompletion_ = false;
    bool awakened_ = false;
    bool questionOpen_ = false;
    bool closeAskedDuringQuestion_ = false;
    bool endWaitsForQuestion_ = false;
    bool ended_ = false;
    bool startingJob_ = false;
    bool closedBeforeStart_ = false;
    int beeps_ = 0;
};

} // namespace plenar
