// The application's main interface with a backup server on the network and a
// disc mounted, for scripts/screenshot-start-panel.sh; not a test and not part
// of the application. The server is a real avahi-daemon in a network
// namespace of its own, the discs loop-mounted ext4 images in a mount
// namespace of its own; its share is mounted by the test backend, which
// bind-mounts a folder (the machine's kernel may have no SMB client). The most
// recent pair is restored at start-up: prints "ready" once both are chosen,
// then opens the source menu and prints "menu".
// Needs root.
#include "app/MainWindow.h"
#include "app/selection/SelectionModel.h"
#include "app/selection/StartPanel.h"
#include "containers/ui/ContainerIcons.h"
#include "kit/GlobalSetup.h"
#include "platform/core/UserDefaults.h"
#include "platform/volumes/VolumeInfo.h"

#include "AvahiNamespace.h"
#include "FixtureNetFS.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <cstdio>

using namespace plenar;

int main(int argc, char **argv)
{
    const std::string why = test::rootInOwnMountNamespace();
    if (!why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 2;
    }
    QApplication app(argc, argv);
    plenarStartup();
    QApplication::setApplicationDisplayName(QStringLiteral("Plenar"));
    const int holdSeconds = argc > 2 && QByteArray(argv[1]) == "--hold" ? QByteArray(argv[2]).toInt() : 30;

    test::TempDir dir;
    std::string reason;
    auto avahi = test::AvahiNamespace::start(&reason);
    if (!avahi) {
        std::fprintf(stderr, "no avahi-daemon: %s\n", reason.c_str());
        return 2;
    }
    const QString roots = QString::fromStdString(dir / "roots");
    QDir().mkpath(roots);
    qputenv("PLENAR_VOLUME_ROOTS", roots.toUtf8());

    // The server and its two backup volumes.
    auto netfs = std::make_shared<test::FixtureNetFS>();
    auto &server = netfs->servers[QStringLiteral("Office Capsule")];
    server.guestAllowed = true;
    for (const char *volume : {"Backups", "Archive"}) {
        const std::string folder = dir / ("share-" + std::string(volume));
        QDir().mkpath(QString::fromStdString(folder));
        test::writeFile(folder + "/Mac.sparsebundle", "");
        server.shares.insert(QString::fromLatin1(volume), folder);
    }
    setNetFSBackend(netfs);
    test::ServicePublisher publisher;
    if (!publisher.publish(QStringLiteral("Office Capsule"), QStringLiteral("_adisk._tcp"), 9,
                           {"sys=waMa=0,adVF=0x100", "dk0=adVN=Backups,adVF=0x81", "dk1=adVN=Archive,adVF=0x81"})) {
        std::fprintf(stderr, "the server could not be published\n");
        return 2;
    }

    // Two discs; the first is where the last copy of Backups went.
    std::vector<std::unique_ptr<test::Mount>> discs;
    for (const char *name : {"Backup Disc", "Photos"}) {
        discs.push_back(test::Mount::loopImage("ext4", 32, dir / (std::string(name) + ".img"),
                                               (roots + "/" + name).toStdString()));
        if (!discs.back())
            return 2;
    }
    const auto disc = volumes::volumeInfoAt(roots + QStringLiteral("/Backup Disc"));
    const QString discUUID = disc ? disc->uuid : QString();
    UserDefaults::standard().setObject(QStringLiteral("RecentDst"), QStringList{discUUID});
    UserDefaults::standard().setObject(
        QStringLiteral("RecentSrc"),
        QVariantMap{{discUUID, QVariantList{QVariantMap{{QStringLiteral("src"), QStringLiteral("Office Capsule:Backups")},
                                                        {QStringLiteral("incgen"), true},
                                                        {QStringLiteral("inctm"), true}}}}});

    ContainerIcons::installShared();
    MainInterface ui = loadMainInterface();
    finishLaunching(ui);
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (ui.selectionModel->startupFinished() && ui.selectionModel->selectionsValid()) {
            ready.stop();
            std::printf("ready\n");
            std::fflush(stdout);
            QTimer::singleShot(2500, [&] {
                ui.startPanel->srcButton()->showPopup();
                std::printf("menu\n");
                std::fflush(stdout);
            });
        }
    });
    ready.start(100);
    QTimer::singleShot(holdSeconds * 1000, &app, &QCoreApplication::quit);
    const int status = app.exec();
    ui.selectionModel->stop();
    ui.window.reset();
    return status;
}
