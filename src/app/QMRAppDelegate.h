#pragma once
// The application delegate: the shared services' set-up, the main window, the
// close-and-quit protocol that protects a running job, and the help book.
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <atomic>

#include "app/ApplicationTaskController.h"
#include "kit/ui/WindowDelegate.h"

namespace plenar {

class SelectionModel;

class QMRAppDelegate : public QObject, public WindowDelegate {
    Q_OBJECT
public:
    enum TerminateReply { TerminateCancel = 0, TerminateNow = 1, TerminateLater = 2 };

    // The one instance, made on first use after the class set-up.
    static QMRAppDelegate *sharedInstance();
    ~QMRAppDelegate() override;

    QWidget *window() const { return window_.data(); }
    void setWindow(QWidget *window) { window_ = window; }
    ApplicationTaskController *taskController() const { return taskController_.load(); }
    void setTaskController(ApplicationTaskController *controller) { taskController_.store(controller); }
    bool keepAlive() const { return keepAlive_; }
    // While on, the main window has no close button and cannot close.
    void setKeepAlive(bool flag);
    QLabel *bannerImage() const { return bannerImage_.data(); }
    void setBannerImage(QLabel *view) { bannerImage_ = view; }
    SelectionModel *selectionModel() const;
    void setSelectionModel(SelectionModel *model);

    // Once the main interface's objects are connected.
    void awakeFromNib();
    // Shows the main window and loads the granted locations; then tells the
    // user, once, of settings that could not be read and were reset.
    void applicationDidFinishLaunching();
    void tellOfUnreadableSettings();

    // True when the application must stay up.
    bool shouldAppLive();
    bool windowShouldClose(QWidget *window) override;
    TerminateReply applicationShouldTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    // Routes every quit request (the menu, the last window closing) through
    // applicationShouldTerminate().
    void installQuitHandler();

    void showHelpAnchor(const QString &anchor);
    void showSupportHelp();

    static const QString HelpBookName;

private:
    QMRAppDelegate();
    static void initialize();
    bool eventFilter(QObject *watched, QEvent *event) override;

    QPointer<QWidget> window_;
    std::atomic<ApplicationTaskController *> taskController_ = nullptr;
    bool keepAlive_ = false;
    QPointer<QLabel> bannerImage_;
    QPointer<QObject> selectionModel_;
    QMetaObject::Connection sessionConnection_;
    QMetaObject::Connection terminateConnection_;
};

} // namespace plenar
