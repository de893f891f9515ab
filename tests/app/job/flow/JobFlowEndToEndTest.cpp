// The whole application, as main runs it, doing its whole job: a backup
// server advertised by a real avahi-daemon in a network namespace, its share
// mounted by the test mount backend, a loop-mounted ext4 image as the
// destination. The user picks the pair in the menus, starts, confirms, and
// waits for the end; a second run of the application updates the archive.
//
// Each run of the application is a process of its own (the container monitor
// starts once per process), a child of this test program sharing its mount
// namespace, its daemon and its settings.
#include "app/ApplicationMain.h"
#include "app/MainWindow.h"
#include "app/selection/StartPanel.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/ui/ByteQuantityTransformer.h"
#include "kit/ui/WidgetExtensions.h"
#include "messages/VXFirstRun.h"
#include "platform/core/UserDefaults.h"

#include "AvahiNamespace.h"
#include "BackupFixture.h"
#include "FixtureNetFS.h"
#include "KeyringSupport.h"
#include "SelectionFixtures.h"
#include "Sheets.h"
#include "TestSupport.h"
#include "WalkerTestSupport.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

const char *RunVariable = "PLENAR_JOB_FLOW_RUN";     // which run the child is: "1" or "2"
const char *ShareVariable = "PLENAR_JOB_FLOW_SHARE"; // the folder the server shares as "Backups"
const char *OtherVariable = "PLENAR_JOB_FLOW_OTHER"; // and as "Other"
const QString Disc = QStringLiteral("PlenarFlowDisc");
const QString Spare = QStringLiteral("PlenarFlowSpare");
const char *Marker = "FLOW: ";

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }

// A backup volume: general files in folders, a hard-linked pair, and two
// Time Machine backups.
void buildShare(const std::string &root)
{
    for (int f = 0; f < 40; ++f) {
        const std::string dir = root + "/Documents/folder" + std::to_string(f % 5);
        QDir().mkpath(QString::fromStdString(dir));
        writeRandomFile(dir + "/file" + std::to_string(f), 100 + 37 * f, f + 1);
    }
    writeFile(root + "/Documents/linked", "one inode, two names");
    ASSERT_EQ(::link((root + "/Documents/linked").c_str(), (root + "/Documents/linked-too").c_str()), 0);
    for (const char *bundle : {"/Mac_0017f2c3a4b5.sparsebundle", "/Mini_00aabbccddee.sparsebundle"}) {
        writeBundleSkeleton(root + bundle, true, 4096);
        for (int b = 0; b < 4; ++b)
            writeRandomFile(root + bundle + "/bands/" + std::to_string(b), 4096, 50 + b);
    }
}

// The destination as the job leaves it, less the archive's record and the
// disc root's own times and owner.
Tree archiveOf(const std::string &root)
{
    Tree tree = snapshot(root);
    if (auto it = tree.find(""); it != tree.end()) {
        std::erase_if(it->second.xattrs, [](const auto &kv) { return kv.first.rfind("user.org.plenar", 0) == 0; });
        it->second.mtimeSec = it->second.mtimeNsec = 0;
        it->second.mode = it->second.uid = it->second.gid = 0;
    }
    tree.erase("/lost+found");
    return tree;
}

template <typename T>
T *findWidget(const QString &name)
{
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *w = top->findChild<T *>(name); w && w->isVisible())
            return w;
    return nullptr;
}

MainWindow *mainWindow()
{
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *w = qobject_cast<MainWindow *>(top); w && w->isVisible())
            return w;
    return nullptr;
}

void pressReturn(QWidget *window)
{
    window->activateWindow();
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(window, &key);
    }
}

// What the user does in one run, from the window coming up to Quit. Fails
// the test (and quits) at the first step that does not come.
void drive(int run)
{
    const auto fail = [](const std::string &why) {
        ADD_FAILURE() << why;
        QCoreApplication::exit(3);
    };
    QComboBox *src = nullptr, *dst = nullptr;
    if (!waitUntil([&] {
            src = findWidget<QComboBox>(QStringLiteral("srcButton"));
            dst = findWidget<QComboBox>(QStringLiteral("dstButton"));
            return src && dst && src->isEnabled() && dst->isEnabled() && src->findText(QStringLiteral("Backups")) >= 0 &&
                   dst->findText(Disc) >= 0;
        }, 30000))
        return fail("the menus never offered the backup volume and the disc");
    QPushButton *start = findWidget<QPushButton>(QStringLiteral("startButton"));
    if (run == 1) {
        chooseEntry(src, src->findText(QStringLiteral("Backups")));
        chooseEntry(dst, dst->findText(Disc));
    } else {
        // The recent pair came back by itself, its source mounted without a word.
        waitUntil([&] { return start->isEnabled(); }, 20000);
        EXPECT_EQ(src->currentText(), QStringLiteral("Backups"));
        EXPECT_EQ(dst->currentText(), Disc);
    }
    if (!waitUntil([&] { return start->isEnabled(); }, 20000)) {
        QFile log(DebugLog::getLogFile());
        log.open(QIODevice::ReadOnly);
        return fail("Start never became possible: " + src->currentText().toStdString() + " -> " +
                    dst->currentText().toStdString() + "\n" + QString::fromUtf8(log.readAll()).right(6000).toStdString());
    }
    std::cout << Marker << "start " << start->text().toStdString() << " default "
              << (keyEquivalent(start) == QStringLiteral("\r")) << std::endl;

    // An update of this source's archive starts by Return; a new archive does not.
    if (run == 2)
        pressReturn(mainWindow());
    else
        start->click();
    QPushButton *confirm = nullptr;
    if (!waitUntil([&] { return (confirm = findWidget<QPushButton>(QStringLiteral("buttonOne"))); }, 10000))
        return fail("no confirmation");
    QLabel *message = findWidget<QLabel>(QStringLiteral("message"));
    std::cout << Marker << "confirm " << confirm->text().toStdString() << " | "
              << (message ? message->text().toStdString() : std::string()) << std::endl;

    // The first run is warned about Time Machine, and says it knows.
    SeenSheet warning;
    if (run == 1)
        whenSheetShows(&warning, [](QMessageBox *box) {
            if (box->checkBox())
                box->checkBox()->setChecked(true);
            box->accept();
        });
    confirm->click();
    QPushButton *quit = nullptr;
    if (!waitUntil([&] { return (quit = findWidget<QPushButton>(QStringLiteral("quitButton"))); }, 120000))
        return fail("the job never ended");
    if (run == 1) {
        EXPECT_TRUE(warning.shown);
    }
    EXPECT_FALSE(visibleMessageBox()) << "a success is told without a sheet";
    const QLabel *primary = findWidget<QLabel>(QStringLiteral("feedbackPrimary"));
    const QLabel *copied = findWidget<QLabel>(QStringLiteral("bytesCopied"));
    std::cout << Marker << "ended " << (primary ? primary->text().toStdString() : std::string()) << std::endl;
    std::cout << Marker << "copied " << (copied ? copied->text().toStdString() : std::string()) << std::endl;
    quit->click();
}

class JobFlow : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SuiteDaemon::start(rootInOwnMountNamespace); }
    static void TearDownTestSuite() { SuiteDaemon::stop(); }

    // One run of the application in a child; its output, and its exit code in *status.
    QString runApplicationOnce(int run, int *status)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(RunVariable, QString::number(run));
        env.insert(ShareVariable, QString::fromStdString(dir_ / "shares/backups"));
        env.insert(OtherVariable, QString::fromStdString(dir_ / "shares/other"));
        env.insert("PLENAR_TEST_KEEP_XDG", "1");
        env.insert("PLENAR_VOLUME_ROOTS", QString::fromStdString(dir_ / "roots"));
        for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            env.insert(var, QString::fromStdString(dir_ / var));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=JobFlowChild.*")});
        child.waitForFinished(240000);
        *status = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
        return QString::fromUtf8(child.readAll());
    }
    static QString line(const QString &output, const QString &what)
    {
        for (const QString &l : output.split(QLatin1Char('\n')))
            if (l.startsWith(QString::fromLatin1(Marker) + what))
                return l.mid(qsizetype(std::strlen(Marker)));
        return {};
    }

    TempDir dir_;
};

} // namespace

// One run of the whole application, started by the test below.
TEST(JobFlowChild, Run)
{
    const int run = qEnvironmentVariableIntValue(RunVariable);
    if (run == 0)
        GTEST_SKIP() << "runs only as a child of JobFlow.TheWholeApplicationCopiesAndThenUpdates";
    auto netfs = std::make_shared<FixtureNetFS>();
    auto &server = netfs->servers[QStringLiteral("Capsule")];
    server.guestAllowed = true;
    server.shares.insert(QStringLiteral("Backups"), qEnvironmentVariable(ShareVariable).toStdString());
    server.shares.insert(QStringLiteral("Other"), qEnvironmentVariable(OtherVariable).toStdString());
    setNetFSBackend(netfs);
    // Not the first run of this version: no first-run sheet in the way.
    UserDefaults::standard().setObject(VXFirstRun::LastVersionRunKey, QStringLiteral(PLENAR_VERSION));

    QTimer::singleShot(0, [run] { drive(run); });
    QTimer::singleShot(200000, [] {
        ADD_FAILURE() << "the run did not end in time";
        QCoreApplication::exit(4);
    });
    EXPECT_EQ(runApplication(), 0);
    setNetFSBackend(nullptr);
}

TEST_F(JobFlow, TheWholeApplicationCopiesAndThenUpdates)
{
    PLENAR_REQUIRE_AVAHI_DAEMON();
    PLENAR_REQUIRE_TEST_KEYRING();
    // The server's disc is small, so the destination can hold what it uses.
    auto shares = Mount::tmpfs(32, dir_ / "shares");
    ASSERT_TRUE(shares);
    const std::string share = dir_ / "shares/backups";
    QDir().mkpath(QString::fromStdString(share));
    QDir().mkpath(QString::fromStdString(dir_ / "shares/other"));
    writeFile(dir_ / "shares/other/other.txt", "another volume");
    buildShare(share);
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        QDir().mkpath(QString::fromStdString(dir_ / var));
    const std::string discRoot = dir_ / ("roots/" + Disc.toStdString());
    auto disc = Mount::loopImage("ext4", 64, dir_ / "disc.img", discRoot);
    ASSERT_TRUE(disc);
    auto spare = Mount::loopImage("ext4", 16, dir_ / "spare.img", dir_ / ("roots/" + Spare.toStdString()));
    ASSERT_TRUE(spare);
    ServicePublisher publisher;
    ASSERT_TRUE(publisher.publish(QStringLiteral("Capsule"), QStringLiteral("_adisk._tcp"), 9,
                                  {"sys=waMa=0,adVF=0x100", "dk0=adVN=Backups,adVF=0x81", "dk1=adVN=Other,adVF=0x81"}));

    // The first run: a new archive on the whole empty disc.
    int status = -1;
    QString output = runApplicationOnce(1, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    EXPECT_EQ(line(output, "start"), QStringLiteral("start %1 default 0").arg(text("GenericArchiveOperation")));
    EXPECT_EQ(line(output, "confirm"),
              QStringLiteral("confirm %1 | %2").arg(text("CreateArchiveOperation"), text("JobCreateArchive")));
    EXPECT_EQ(line(output, "ended"), QStringLiteral("ended ") + text("WalkerPrimaryJobSuccessful"));
    const Tree copied = archiveOf(discRoot);
    const auto diffs = differences(archiveOf(share), copied);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
    ASSERT_TRUE(copied.count("/Documents/linked") && copied.count("/Documents/linked-too"));
    EXPECT_EQ(copied.at("/Documents/linked").inode, copied.at("/Documents/linked-too").inode) << "the hard link stays";

    // The second run: the same pair comes back, Update is the default button,
    // and nothing is copied again.
    const Tree before = archiveOf(discRoot);
    output = runApplicationOnce(2, &status);
    ASSERT_EQ(status, 0) << output.toStdString();
    EXPECT_EQ(line(output, "start"), QStringLiteral("start %1 default 1").arg(text("UpdateArchiveOperation")));
    EXPECT_EQ(line(output, "confirm"),
              QStringLiteral("confirm %1 | %2").arg(text("UpdateArchiveOperation"), text("JobUpdateArchive")));
    EXPECT_EQ(line(output, "ended"), QStringLiteral("ended ") + text("WalkerPrimaryJobSuccessful"));
    EXPECT_EQ(line(output, "copied"), QStringLiteral("copied ") + ByteQuantityTransformer::formatByteQuantity(0));
    // Only the archive's record is written again, with the date of this run.
    CompareOptions untouched;
    untouched.inodes = true;
    std::vector<std::string> changed = differences(before, archiveOf(discRoot), untouched);
    EXPECT_TRUE(changed.empty()) << ::testing::PrintToString(changed);
}
