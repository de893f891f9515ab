/*
 * Builds the main window and its menus, then creates the panels and controllers of the job flow
 * and joins them with plain pointers. loadMainInterface does this in three stages, making the
 * objects, connecting them and waking them, and hands the result back in a MainInterface that owns
 * the window and the controllers. finishLaunching takes that finished interface, so it has to run
 * second. Sizes travel upwards: the panel view changes its size, MainContent reports a new hint,
 * and the window's layout reads it.
 */
#include "MainWindow.h"

#include "app/PreferencesDialogController.h"
#include "app/QMRAppDelegate.h"
#include "app/WindowStateEmulation.h"
#include "app/selection/SelectionController.h"
#include "app/selection/SelectionModel.h"
#include "app/selection/StartPanel.h"
#include "kit/Localized.h"
#include "kit/NotificationCenter.h"
#include "messages/VXMessages.h"
#include "app/job/JobConfirmation.h"
#include "app/job/JobControl.h"
#include "app/job/JobCustomize.h"
#include "app/job/JobProgress.h"

#include <QApplication>
#include <QEvent>
#include <QMenuBar>

namespace plenar {

namespace {

// The window's content, laid out with fixed frames: the banner, and under it
// the panel view at the size of its panel. The panel view changes its own
// size and the window's together; the content only reports what it holds.
class MainContent : public QWidget {
public:
    // Takes both widgets as children and places them by hand, with no layout. The panel view is
    // given height 0, so until a panel is shown the content asks for the banner's 600 by 110 only.
    MainContent(QLabel *banner, PanelView *panelView) : banner_(banner), panelView_(panelView)
    {
        banner->setParent(this);
        banner->setGeometry(0, 0, MainWindow::BannerWidth, MainWindow::BannerHeight);
        panelView->setParent(this);
        panelView->setGeometry(0, MainWindow::BannerHeight, MainWindow::BannerWidth, 0);
        // The window's layout keeps the hint it read last: it is told of each
        // new one, also while the window is hidden and resize events wait.
        panelView->installEventFilter(this);
        QObject::connect(panelView, &PanelView::currentPanelChanged, this, [this] { updateGeometry(); });
    }
    QSize sizeHint() const override
    {
        // Read from the present sizes of the children, not from their hints. A panel view of 600
        // by 300 gives 600 by 410, the banner's 110 being added to the height.
        return {qMax(banner_->width(), panelView_->width()), banner_->height() + panelView_->height()};
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == panelView_ && event->type() == QEvent::Resize)
            updateGeometry();
        // False lets the event go on to the panel view, which must still handle its own resizing.
        return false;
    }

private:
    QLabel *banner_;
    PanelView *panelView_;
};

} // namespace

// The banner and the panel view start without a parent; MainContent adopts them and the window
// adopts MainContent, so the two member pointers last as long as the window and are not deleted
// separately.
MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), banner_(new QLabel), panelView_(new PanelView)
{
    // The display name is read here and for the menu texts below, once each, so it must be set
    // before the window is made.
    setWindowTitle(QApplication::applicationDisplayName());
    banner_->setObjectName(QStringLiteral("bannerImage"));
    banner_->setPixmap(QPixmap(QStringLiteral(":/images/BannerPlenar.png")));
    banner_->setAlignment(Qt::AlignCenter);
    panelView_->setObjectName(QStringLiteral("panelView"));
    setCentralWidget(new MainContent(banner_, panelView_));

    QMenu *app = menuBar()->addMenu(QApplication::applicationDisplayName());
    QAction *settings = app->addAction(appLocalizedString(QStringLiteral("MenuSettings")));
    settings->setObjectName(QStringLiteral("preferencesAction"));
    settings->setShortcut(QKeySequence::Preferences);
    settings->setMenuRole(QAction::PreferencesRole);
    // The shared controller is looked up at the click, not while the menu is built, so the
    // settings window costs nothing until it is asked for.
    connect(settings, &QAction::triggered, [] { PreferencesDialogController::sharedInstance()->show(); });
    QAction *news = app->addAction(appLocalizedString(QStringLiteral("MenuCheckNow")));
    news->setObjectName(QStringLiteral("checkNowAction"));
    connect(news, &QAction::triggered, [] { VXMessages::sharedInstance()->checkNow(); });
    app->addSeparator();
    QAction *quit = app->addAction(tr("Quit %1").arg(QApplication::applicationDisplayName()));
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    // Queued, so that quitting starts from the event loop after the menu has finished handling the
    // click, and not in the middle of it.
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    QMenu *help = menuBar()->addMenu(tr("Help"));
    QAction *support = help->addAction(tr("%1 Help").arg(QApplication::applicationDisplayName()));
    support->setObjectName(QStringLiteral("supportHelpAction"));
    support->setShortcut(QKeySequence::HelpContents);
    connect(support, &QAction::triggered, [] { QMRAppDelegate::sharedInstance()->showSupportHelp(); });

    // The banner alone until the first panel comes in and makes room for itself.
    resize(sizeHint());
}

// These members are defined here because the header only declares the controller classes, and a
// unique_ptr needs the complete type to delete what it holds.
MainInterface::MainInterface() = default;
MainInterface::MainInterface(MainInterface &&) noexcept = default;
MainInterface &MainInterface::operator=(MainInterface &&) noexcept = default;
// The body runs before the members are destroyed, so a panel still in the window has a parent and
// is left to it. Panels that went earlier with the window read as null through their QPointer and
// are skipped.
MainInterface::~MainInterface()
{
    // A panel on screen goes with its window; the others belong to no one else.
    for (const QPointer<QWidget> &panel : panels)
        if (panel && !panel->parentWidget())
            delete panel.data();
}

MainInterface loadMainInterface()
{
    MainInterface ui;
    // The delegate is the shared object; the struct only points to it and does not delete it.
    ui.delegate = QMRAppDelegate::sharedInstance();
    ui.window = std::make_unique<MainWindow>();
    // The panels; the start panel is in the panel view from the start, so the
    // window has its size when it is placed.
    ui.startPanel = new StartPanel;
    // The panels are made without a parent. Listing each one in ui.panels is what gets it deleted
    // if it is off screen at the end, so a new panel must be added there too.
    auto *customizePanel = new CustomizePanel;
    auto *confirmationPanel = new ConfirmationPanel;
    auto *progressPanel = new ProgressPanel;
    ui.panels = {ui.startPanel, customizePanel, confirmationPanel, progressPanel};
    ui.window->panelView()->showPanel(ui.startPanel);

    ui.selectionController = std::make_unique<SelectionController>();
    ui.selectionModel = std::make_unique<SelectionModel>();
    ui.selectionController->setSrcButton(ui.startPanel->srcButton());
    ui.selectionController->setDstButton(ui.startPanel->dstButton());
    ui.selectionController->setDelegate(ui.selectionModel.get());
    ui.selectionModel->setSelectionController(ui.selectionController.get());
    ui.delegate->setWindow(ui.window.get());
    ui.delegate->setBannerImage(ui.window->bannerImage());
    ui.delegate->setSelectionModel(ui.selectionModel.get());

    // All four controllers are made before any is connected, because they refer to each other in
    // circles: the job control points to the confirmation, and the confirmation points back.
    ui.jobControl = std::make_unique<JobControl>();
    ui.jobCustomize = std::make_unique<JobCustomize>();
    ui.jobConfirmation = std::make_unique<JobConfirmation>();
    ui.jobProgress = std::make_unique<JobProgress>();
    PanelView *panelView = ui.window->panelView();
    ui.jobControl->setSelections(ui.selectionModel.get());
    ui.jobControl->setStartButton(ui.startPanel->startButton());
    ui.jobControl->setCustomizeButton(ui.startPanel->customizeButton());
    ui.jobControl->setPanelView(panelView);
    ui.jobControl->setStartPanel(ui.startPanel);
    ui.jobControl->setJobConfirmation(ui.jobConfirmation.get());
    ui.jobControl->setJobCustomize(ui.jobCustomize.get());
    ui.jobCustomize->setJobControl(ui.jobControl.get());
    ui.jobCustomize->setJobConfirmation(ui.jobConfirmation.get());
    ui.jobCustomize->setPanelView(panelView);
    ui.jobCustomize->setCustomizePanel(customizePanel);
    ui.jobConfirmation->setJobControl(ui.jobControl.get());
    ui.jobConfirmation->setJobProgress(ui.jobProgress.get());
    ui.jobConfirmation->setPanelView(panelView);
    ui.jobConfirmation->setConfirmationPanel(confirmationPanel);
    ui.jobProgress->setJobControl(ui.jobControl.get());
    ui.jobProgress->setPanelView(panelView);
    ui.jobProgress->setProgressPanel(progressPanel);

    // Waking comes after the last setter, so a controller finds its buttons, panels and partners
    // in place when it is woken.
    ui.delegate->awakeFromNib();
    ui.selectionController->awakeFromNib();
    ui.selectionModel->awakeFromNib();
    ui.jobControl->awakeFromNib();
    ui.jobCustomize->awakeFromNib();
    ui.jobProgress->awakeFromNib();
    // The connections survive the move into the caller's variable: they point to the objects on
    // the heap, which stay where they are, and not to the struct itself.
    return ui;
}

// Needs an interface whose delegate already has its window. The notification is posted last, after
// the window's place is restored and the delegate has done its own step.
void finishLaunching(MainInterface &ui)
{
    WindowStateEmulation::restoreWindowWithIdentifier(QStringLiteral("MainWindow"), {}, {});
    ui.delegate->installQuitHandler();
    ui.delegate->applicationDidFinishLaunching();
    // The message checker and the statistics start their schedules on this.
    NotificationCenter::defaultCenter().post(QStringLiteral("NSApplicationDidFinishLaunchingNotification"), qApp);
}

} // namespace plenar
