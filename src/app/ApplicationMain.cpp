#include "ApplicationMain.h"

#include "app/MainWindow.h"
#include "app/QMRAppDelegate.h"
#include "containers/ui/ContainerIcons.h"
#include "containers/ui/CredentialDialog.h"
#include "containers/ui/CredentialDialogController.h"
#include "containers/ui/SandboxPanels.h"
#include "kit/GlobalSetup.h"
#include "kit/KeyboardModifiers.h"
#include "kit/ui/DebugLogWindow.h"
#include "messages/VXStatistics.h"
#include "messages/ui/MessagesWidgets.h"

#include <QApplication>

namespace plenar {

int runApplication()
{
    // Names, resources and the log's header before anything else; texts for
    // the debug window wait until its controller below exists.
    plenarStartup();
    VXStatistics::sharedInstance();
    QApplication::setApplicationDisplayName(QStringLiteral("Plenar"));
    KeyboardModifiers::setQuery([] { return QGuiApplication::queryKeyboardModifiers(); });
    DebugLogWindowController debugWindow;

    MainInterface ui = loadMainInterface();
    // Server passwords are asked for in the credentials dialog; access to a
    // location is confirmed in an open panel on the main window; containers
    // get their icons from the widget layer.
    CredentialDialogController::sharedController();
    ContainerIcons::installShared();
    SandboxPanelConfirmer::sharedConfirmer()->setWindow(ui.window.get());
    // Messages and the first-run sheet go on the main window.
    MessagesWidgets::install([] { return QMRAppDelegate::sharedInstance()->window(); });
    finishLaunching(ui);
    const int status = QApplication::exec();
    ui.window.reset();
    return status;
}

} // namespace plenar
