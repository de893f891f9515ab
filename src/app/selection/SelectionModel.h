#pragma once
// The user's choice of a source (a backup volume of a network backup server)
// and a destination (a mounted volume), and the rules of what may be chosen.
// As the menus' delegate it says what is left out, what is disabled and why,
// and whether a change is accepted; accepting a source mounts it. After every
// change it works out the include defaults and posts "SelectionsUpdated".
// It also waits at start-up until the lists have been seen, cleans up mounts
// an earlier run left behind, restores the most recent pair, and from then on
// rebuilds the menus as the lists and settings change. Main thread only.
#include "app/selection/SelectionController.h"
#include "containers/DiscVolume.h"
#include "kit/MainThread.h"
#include "kit/NotificationCenter.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace plenar {

class ContainerMonitor;

// Whether the container can be used now: a server volume mounted (without
// asking the user) with a readable root, a disc volume whose root passes the
// access test in the given mode. Anything else cannot.
bool isUsableContainer(const FileContainerPtr &container, bool readOnly);
// Gives up the mount of every server volume in the list.
void unmountContainers(const FileContainerList &containers);

class SelectionModel : public QObject, public SelectionControllerDelegate {
    Q_OBJECT
public:
    static const QString SelectionsUpdated; // "SelectionsUpdated", object none
    static const QString ResetDazadi;       // "ResetDazadi", posted by the settings window

    explicit SelectionModel(QObject *parent = nullptr);
    ~SelectionModel() override;

    // Outlet: the menus of the start panel.
    void setSelectionController(SelectionController *controller) { selectionController_ = controller; }
    SelectionController *selectionController() const { return selectionController_; }
    ContainerMonitor *monitor() const { return monitor_; }

    // Once the outlets are connected: the initial state, and the start-up observers.
    void awakeFromNib();
    // Starts the monitoring; the menus stay disabled until both lists were seen.
    void start();
    // A job starts: the menus are disabled and the monitoring stops for good.
    void stop();
    // stop() and true when both selections are made, else false.
    bool stopIfValid();

    // Observable state (each change is also announced by its signal).
    bool selectionsValid() const { return selectionsValid_; }
    bool startupFinished() const { return startupFinished_; }
    FileContainerPtr srcContainer() const { return srcContainer_; }
    void setSrcContainer(const FileContainerPtr &container);
    FileContainerPtr dstContainer() const { return dstContainer_; }
    void setDstContainer(const FileContainerPtr &container);
    bool includeGeneral() const { return includeGeneral_; }
    void setIncludeGeneral(bool include);
    bool includeTimeMachine() const { return includeTimeMachine_; }
    void setIncludeTimeMachine(bool include);
    // The recent choice of backups for the pair; none means all.
    std::optional<QStringList> selectedBackups() const { return selectedBackups_; }
    void setSelectedBackups(const std::optional<QStringList> &backups);
    // The destination can hold the source.
    bool dstHasAvailableCapacity();

    // SelectionControllerDelegate.
    bool shouldExclude(const FileContainerPtr &item, bool checkingDst, const FileContainerPtr &otherSelection,
                       QWidget *jobWindow) override;
    bool shouldDisable(const FileContainerPtr &item, bool checkingDst, const FileContainerPtr &otherSelection,
                       QString *reason) override;
    void srcSelectionChanged(const FileContainerPtr &selection) override;
    void dstSelectionChanged(const FileContainerPtr &selection) override;
    bool confirmSrcSelectionChangeTo(const FileContainerPtr &to, const FileContainerPtr &from) override;
    bool confirmDstSelectionChangeTo(const FileContainerPtr &to, const FileContainerPtr &from,
                                     bool didAutoSelect) override;
    unsigned answeredOperations() const override;

    // The rules.
    bool shouldDisable(const FileContainerPtr &item, bool checkingDst, const FileContainerPtr &otherSelection,
                       bool isTopCall, QString *reason);
    // Whether a copy from src to dst keeps what the source's file system
    // holds; the first mismatch gives the reason key's text.
    bool canBackupFrom(const FileContainerPtr &src, const FileContainerPtr &dst, QString *reason = nullptr);
    // Whether dst can hold what src uses.
    bool hasAvailableCapacity(const DiscVolumePtr &dst, const DiscVolumePtr &src);
    // For a volume reporting more free space than capacity: whether it may be
    // used, as remembered or as the user answers now in a sheet on window.
    bool tardisCheck(const DiscVolumePtr &volume, QWidget *window);
    // The remembered answer of tardisCheck, without asking.
    std::optional<bool> tardisAnswer(const DiscVolume &volume) const;
    void updateStatus();
    void setCustomItemsFor(const FileContainerPtr &src, const FileContainerPtr &dst);
    void setupIncludeFlags(const QVariantMap &recentEntry);
    void resetDazadi();

    // Start-up and list changes.
    void startupVolumesChanged();
    void startupServersChanged();
    void timedStartup();
    void processStartup();
    void volumesChanged();
    void serversChanged();
    void serverVolumeDidChange(const Notification &notification);
    void processDelayedNotifications();
    void cleanupLeftoverMounts();
    void setSelectionsFromRecent(const FileContainerList &servers, const FileContainerList &dstItems);

    // How long start-up waits for a list before going on without it (10 s).
    void setStartupFallbackInterval(int milliseconds) { startupFallbackMs_ = milliseconds; }
    int startupFallbackInterval() const { return startupFallbackMs_; }

Q_SIGNALS:
    void selectionsValidChanged(bool valid);
    void startupFinishedChanged(bool finished);
    void srcContainerChanged(const plenar::FileContainerPtr &container);
    void dstContainerChanged(const plenar::FileContainerPtr &container);
    void includeGeneralChanged(bool include);
    void includeTimeMachineChanged(bool include);
    void selectedBackupsChanged();

private:
    void setSelectionsValid(bool valid);
    void setStartupFinished(bool finished);
    void observe(const QString &name, void (SelectionModel::*handler)());
    // False (and the change noted as delayed) while another is being handled.
    bool beginHandling(bool &delayed, const char *logLine);
    void requeue(bool &delayed, const char *logLine, const QString &name);

    QPointer<SelectionController> selectionController_;
    ContainerMonitor *monitor_ = nullptr;
    QVariantMap dazadi_; // disc UUID -> answer, for this run only
    bool startupServersSeen_ = false;
    bool startupVolumesSeen_ = false;
    bool processingNotification_ = false;
    bool delayedVolumesChanged_ = false;
    bool delayedServersChanged_ = false;
    bool stopped_ = false;
    QObject *settingsObserver_ = nullptr; // the settings are observed while it lives

    bool selectionsValid_ = false;
    bool startupFinished_ = false;
    FileContainerPtr srcContainer_;
    FileContainerPtr dstContainer_;
    bool includeGeneral_ = false;
    bool includeTimeMachine_ = false;
    std::optional<QStringList> selectedBackups_;

    int startupFallbackMs_ = 10000;
    NotificationQueue requeued_{NotificationCenter::defaultCenter()};
};

} // namespace plenar
