#include "app/MainWindow.h"
#include "app/QMRAppDelegate.h"
#include "containers/ui/CredentialDialog.h"
#include "containers/ui/ContainerIcons.h"
#include "containers/ui/CredentialDialogController.h"
#include "containers/ui/SandboxPanels.h"
#include "kit/GlobalSetup.h"
#include "kit/KeyboardModifiers.h"
#include "kit/ui/DebugLogWindow.h"
#include "messages/VXStatistics.h"
#include "messages/ui/MessagesWidgets.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Names, resources and the log's header before anything else; texts for
    // the debug window wait until its controller below exists.
    plenar::plenarStartup();
    plenar::VXStatistics::sharedInstance();
    QApplication::setApplicationDisplayName(QStringLiteral("Plenar"));
    plenar::KeyboardModifiers::setQuery([] { return QGuiApplication::queryKeyboardModifiers(); });
    plenar::DebugLogWindowController debugWindow;

    plenar::MainInterface ui = plenar::loadMainInterface();
    // Server passwords are asked for in the credentials dialog; access to a
    // location is confirmed in an open panel on the main window; containers
    // get their icons from the widget layer.
    plenar::CredentialDialogController::sharedController();
    plenar::ContainerIcons::installShared();
    plenar::SandboxPanelConfirmer::sharedConfirmer()->setWindow(ui.window.get());
    // Messages and the first-run sheet go on the main window.
    plenar::MessagesWidgets::install([] { return plenar::QMRAppDelegate::sharedInstance()->window(); });
    plenar::finishLaunching(ui);
    const int status = app.exec();
    ui.window.reset();
    return status;
}
