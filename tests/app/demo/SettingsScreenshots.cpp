// Pictures of the settings window's four panes and of the first-run sheet on
// the main window (scripts/screenshot-settings.sh). Not part of the application.
#include "app/MainWindow.h"
#include "app/PreferencesDialogController.h"
#include "app/QMRAppDelegate.h"
#include "kit/KeyboardModifiers.h"
#include "kit/ui/PanelView.h"
#include "messages/VXFirstRun.h"
#include "messages/ui/FirstRunSheet.h"
#include "messages/ui/MessagesWidgets.h"

#include <QApplication>
#include <QAbstractButton>
#include <QButtonGroup>
#include <QDir>
#include <QElapsedTimer>
#include <QScreen>
#include <QToolBar>
#include <QVariantAnimation>
#include <cstdio>

namespace {

void settle(int ms = 300)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void finishSwap(plenar::PanelView *view)
{
    for (int i = 0; i < 20 && view->isSwapping(); ++i) {
        if (QVariantAnimation *anim = view->animation())
            anim->setCurrentTime(anim->duration());
        QCoreApplication::processEvents();
    }
    settle();
}

bool save(const QPixmap &picture, const QString &path)
{
    const bool ok = picture.save(path);
    std::printf("%s%s\n", qPrintable(path), ok ? "" : " (not written)");
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Plenar"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(out);
    bool ok = true;

    // The main interface as it is made at start-up, its menus not yet started.
    plenar::MainInterface ui = plenar::loadMainInterface();
    QWidget &mainWindow = *ui.window;
    mainWindow.move(40, 30);
    mainWindow.show();
    settle();

    // Shift held as the window opens, so the Debug pane is there too.
    plenar::KeyboardModifiers::setQuery([] { return Qt::ShiftModifier; });
    plenar::PreferencesDialogController settings;
    settings.show();
    settle();
    const QList<QAction *> items = settings.preferencesToolbar()->actions();
    const char *names[] = {"general", "advanced", "obscure", "debug"};
    for (qsizetype i = 0; i < items.size() && i < 4; ++i) {
        items[i]->trigger();
        finishSwap(settings.preferencesPanel());
        ok &= save(settings.preferencesWindow()->grab(), QStringLiteral("%1/settings-%2.png").arg(out, names[i]));
    }
    settings.preferencesWindow()->close();
    plenar::KeyboardModifiers::setQuery({});

    // A new installation: the sheet on the main window, one question answered.
    plenar::MessagesWidgets::install([&] { return &mainWindow; });
    plenar::VXFirstRun firstRun;
    firstRun.check([] {});
    plenar::FirstRunSheet *sheet = plenar::MessagesWidgets::installed()->firstRunSheet();
    if (!sheet) {
        std::fprintf(stderr, "no first-run sheet\n");
        return 1;
    }
    sheet->checkingOnOff()->button(plenar::VXFirstRun::TagYes)->click();
    settle(500);
    ok &= save(QGuiApplication::primaryScreen()->grabWindow(0), out + QStringLiteral("/first-run.png"));
    ok &= save(sheet->grab(), out + QStringLiteral("/first-run-sheet.png"));
    delete sheet;
    ui.window.reset();
    return ok ? 0 : 1;
}
