// The job panels one after the other in the real main interface, for
// scripts/screenshot-job-panels.sh; not a test. A backup volume and a disc
// stand in folders of a temporary directory; the job is a real copy.
//   job_panels_demo WORK_DIR
// For each picture it prints "shot NAME" and waits until WORK_DIR/NAME.done
// exists: start, customize, confirmation, progress (the job held halfway),
// end.
#include "app/MainWindow.h"
#include "app/job/JobConfirmation.h"
#include "app/job/JobControl.h"
#include "app/job/JobCustomize.h"
#include "app/job/JobProgress.h"
#include "app/selection/SelectionModel.h"
#include "app/selection/StartPanel.h"
#include "BackupFixture.h"
#include "containers/DiscVolume.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "containers/ui/ContainerIcons.h"
#include "kit/AppPreferences.h"
#include "kit/GlobalSetup.h"
#include "kit/ui/PanelView.h"
#include "messages/VXFirstRun.h"
#include "platform/core/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIcon>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <iostream>

using namespace plenar;

namespace {

QString work;

void pause(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool until(const std::function<bool()> &condition, int ms = 60000)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

// Tells the script to take the picture, and waits until it has.
void shot(const char *name, PanelView *view)
{
    until([view] { return !view->isSwapping(); });
    pause(400); // drawn on the screen
    std::cout << "shot " << name << std::endl;
    until([name] { return QFile::exists(work + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".done")); });
}

void buildVolume(const std::string &root)
{
    for (int f = 0; f < 12000; ++f) {
        const std::string dir = root + "/Documents/Projects " + std::to_string(f % 40);
        QDir().mkpath(QString::fromStdString(dir));
        test::writeRandomFile(dir + "/note " + std::to_string(f) + ".txt", 200 + f % 900, f + 1);
    }
    for (const char *bundle : {"/MacBook Pro_0017f2c3a4b5.sparsebundle", "/iMac_00aabbccddee.sparsebundle",
                               "/Mac mini_001122334455.sparsebundle"}) {
        test::writeBundleSkeleton(root + bundle, true, 65536);
        for (int b = 0; b < 8; ++b)
            test::writeRandomFile(root + bundle + "/bands/" + std::to_string(b), 65536, b + 7);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: job_panels_demo WORK_DIR" << std::endl;
        return 2;
    }
    work = QString::fromLocal8Bit(argv[1]);
    plenarStartup();
    QApplication::setApplicationDisplayName(QStringLiteral("Plenar"));
    UserDefaults::standard().setObject(VXFirstRun::LastVersionRunKey, QStringLiteral(PLENAR_VERSION));
    AppPreferences::setBool(true, JobProgress::SuppressTMAlertWarning);
    ContainerIcons::installShared();

    QTemporaryDir tmp;
    const std::string source = tmp.path().toStdString() + "/Backups", disc = tmp.path().toStdString() + "/Disc";
    QDir().mkpath(QString::fromStdString(disc));
    buildVolume(source);
    auto server = TimeMachineServer::newWithName(QStringLiteral("Capsule"), QStringLiteral("capsule.local"));
    auto volume = TimeMachineVolume::newWithParent(server, QStringLiteral("Backups"));
    volume->setMountKind(MountKindExternal);
    volume->setMountPath(QString::fromStdString(source));
    DiscVolumePtr mount = DiscVolume::makeSearchKey(QString::fromStdString(source), QStringLiteral("Backups"));
    mount->setUUID(volume->UUID());
    volume->setAfpMountedVolume(mount);
    DiscVolumePtr destination = DiscVolume::makeSearchKey(QString::fromStdString(disc), QStringLiteral("Backup Disc"));
    destination->setUUID(QStringLiteral("demo-disc"));

    MainInterface ui = loadMainInterface();
    ui.window->show();
    PanelView *view = ui.window->panelView();

    // The start panel with the pair chosen, as the menus show it.
    ui.startPanel->srcButton()->addItem(qvariant_cast<QIcon>(volume->icon()), volume->displayName());
    ui.startPanel->srcButton()->setCurrentIndex(ui.startPanel->srcButton()->count() - 1);
    ui.startPanel->dstButton()->addItem(qvariant_cast<QIcon>(destination->icon()), destination->displayName());
    ui.startPanel->dstButton()->setCurrentIndex(ui.startPanel->dstButton()->count() - 1);
    ui.startPanel->srcButton()->setEnabled(true);
    ui.startPanel->dstButton()->setEnabled(true);
    ui.selectionModel->setSrcContainer(volume);
    ui.selectionModel->setDstContainer(destination);
    ui.selectionModel->updateStatus();
    shot("start", view);

    // Customize, one backup left out.
    ui.startPanel->customizeButton()->click();
    JobCustomize *customize = ui.jobCustomize.get();
    const QModelIndex timeMachine = customize->index(1, JobCustomize::CheckboxColumn);
    customize->setData(customize->index(2, JobCustomize::CheckboxColumn, timeMachine), Qt::Unchecked,
                       Qt::CheckStateRole);
    shot("customize", view);

    ui.jobCustomize->customizePanel()->okButton()->click();
    shot("confirmation", view);

    // The copy, held halfway through the files while the picture is taken.
    ui.jobConfirmation->confirmationPanel()->buttonOne()->click();
    Walker *walker = ui.jobProgress->walker();
    if (!walker || !until([walker] { return walker->itemsScanned() >= 6000 || walker->isFinished(); })) {
        std::cerr << "the job did not get halfway" << std::endl;
        return 1;
    }
    auto hold = std::make_shared<PauseToken>();
    hold->lock();
    walker->setShouldPause(hold);
    pause(300); // what it was doing settles
    shot("progress", view);
    walker->setShouldPause(nullptr);
    hold->unlock();

    if (!until([&] { return !ui.jobProgress->progressPanel()->quitButton()->isHidden(); }, 300000)) {
        std::cerr << "the job did not end" << std::endl;
        return 1;
    }
    pause(800); // the lower part has folded away
    shot("end", view);
    ui.window.reset();
    return 0;
}
