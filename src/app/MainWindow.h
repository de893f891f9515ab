#pragma once
// The main window: the banner over the panel view, and the menus. The window
// is as large as the panel it shows (and the banner): the panel view sizes it.
#include "kit/ui/PanelView.h"

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <memory>

namespace plenar {

class JobConfirmation;
class JobControl;
class JobCustomize;
class JobProgress;
class QMRAppDelegate;
class SelectionController;
class SelectionModel;
class StartPanel;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);

    QLabel *bannerImage() const { return banner_; }
    // Where the job panels are shown.
    PanelView *panelView() const { return panelView_; }

    static constexpr int BannerWidth = 600;
    static constexpr int BannerHeight = 110;

private:
    QLabel *banner_;
    PanelView *panelView_;
};

// What the main interface makes: the delegate (the shared one), the main
// window with the start panel, the menus' controller and the selection rules,
// the job panels and their controllers, connected; then woken.
struct MainInterface {
    MainInterface();
    MainInterface(MainInterface &&) noexcept;
    MainInterface &operator=(MainInterface &&) noexcept;
    ~MainInterface();

    QMRAppDelegate *delegate = nullptr;
    std::unique_ptr<MainWindow> window;
    StartPanel *startPanel = nullptr; // the first panel in the window's panel view
    std::unique_ptr<SelectionController> selectionController;
    std::unique_ptr<SelectionModel> selectionModel;
    std::unique_ptr<JobControl> jobControl;
    std::unique_ptr<JobCustomize> jobCustomize;
    std::unique_ptr<JobConfirmation> jobConfirmation;
    std::unique_ptr<JobProgress> jobProgress;
    // Every panel of the job flow, the start panel among them.
    QList<QPointer<QWidget>> panels;
};
MainInterface loadMainInterface();
// The rest of launching: the window's saved place, the quit handling, and the
// delegate's finished-launching step.
void finishLaunching(MainInterface &ui);

} // namespace plenar
