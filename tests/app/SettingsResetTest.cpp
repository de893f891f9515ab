/*
 * Checks what the application does when its settings file cannot be read: it sets the file aside,
 * tells the user once, writes a new file and logs the event. The parent test starts this same test
 * program again as a child process, with its own configuration, data and cache folders and a
 * damaged file in place. The child runs the whole application there and prints the notice it met,
 * which the parent picks out of the output and compares with the files on disk.
 */
#include "app/ApplicationMain.h"
#include "kit/AppPreferences.h"
#include "platform/core/PropertyList.h"
#include "platform/core/UserDefaults.h"

#include "HostilePropertyLists.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <cstring>
#include <iostream>
#include <random>

using namespace plenar;

namespace {

const char *ChildVariable = "PLENAR_SETTINGS_RESET_CHILD";
const char *NoticeMarker = "NOTICE: ";

QMessageBox *visibleMessageBox()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    return nullptr;
}

} // namespace

// Runs in a child started by the test below: the whole application, as main
// runs it, on settings that cannot be read. A setting changes during the run,
// as a user would change one; the notice is answered and the application quit.
TEST(SettingsResetChild, StartsAndQuits)
{
    if (qEnvironmentVariableIsEmpty(ChildVariable))
        GTEST_SKIP() << "runs only as the child of SettingsReset.ADamagedSettingsFileIsKept";
    QString notice;
    // runApplication() does not return until the application quits, so a polling timer is the way
    // to act on it from inside.
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        // Settings that were read bring no notice.
        QMessageBox *box = visibleMessageBox();
        // No box while the file is known to be unreadable means the notice is still to come, so
        // the handler waits for the next tick. With readable settings it goes on without a box.
        if (!box && UserDefaults::standard().unreadableFile())
            return;
        // Stopped before the click, so that a further tick cannot answer or quit a second time.
        answer.stop();
        if (box) {
            notice = box->text() + QLatin1Char('\n') + box->informativeText();
            box->defaultButton()->click();
        }
        // Changing a setting gives the run something to write, and the parent looks for this value
        // in the new file.
        AppPreferences::setBool(true, QStringLiteral("SuppressTMAlertWarning"));
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    });
    answer.start();
    // Without a notice, the run ends all the same.
    QTimer::singleShot(60000, qApp, &QCoreApplication::quit);
    EXPECT_EQ(runApplication(), 0);
    // simplified() folds the notice onto one line for the parent to cut out. With no notice the
    // marker stands alone, followed by a line end.
    std::cout << NoticeMarker << notice.simplified().toStdString() << std::endl;
}

TEST(SettingsReset, ADamagedSettingsFileIsKept)
{
    // A fixed seed gives the same 3000 bytes in each run, so a failure can be repeated.
    std::mt19937 random(15);
    QByteArray noise(3000, '\0');
    for (char &c : noise)
        c = char(random() & 0xff);
    QVariantMap settings;
    for (int i = 0; i < 50; ++i)
        settings.insert(QStringLiteral("Setting%1").arg(i), QStringLiteral("value %1").arg(i));
    // The cut and NUL cases start from this valid list of 50 settings. whole.size() * 9 / 10 would
    // keep 3600 of 4000 bytes; the NUL goes in after the first 200 bytes and the rest follows it.
    const QByteArray whole = xmlPropertyListData(settings);
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"random bytes", noise},
        {"a file cut at 90 %", whole.left(whole.size() * 9 / 10)},
        {"a deep nesting", test::nestedXmlPropertyList(100000)},
        {"a NUL in a string", whole.left(200) + QByteArray(1, '\0') + whole.mid(200)},
    };
    for (const auto &c : cases) {
        test::TempDir home;
        const QString config = home.qpath() + "/config", data = home.qpath() + "/data";
        QDir().mkpath(config);
        const QString path = config + "/org.plenar.Plenar.plist";
        test::writeFile(path.toStdString(), c.bytes.toStdString());

        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(ChildVariable, "1");
        env.insert("PLENAR_TEST_KEEP_XDG", "1");
        env.insert("XDG_CONFIG_HOME", config);
        env.insert("XDG_DATA_HOME", data);
        env.insert("XDG_CACHE_HOME", home.qpath() + "/cache");
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SettingsResetChild.StartsAndQuits")});
        ASSERT_TRUE(child.waitForFinished(120000)) << c.what;
        const QString out = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << c.what << out.toStdString();
        EXPECT_EQ(child.exitCode(), 0) << c.what << out.toStdString();
        // A skipped test is not counted as passed, so this also shows that the child test really
        // ran.
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << c.what << out.toStdString();

        // The damaged file is kept whole beside a new one.
        const QStringList kept = QDir(config).entryList({"org.plenar.Plenar.unreadable-*.plist"});
        ASSERT_EQ(kept.size(), 1) << c.what << out.toStdString();
        const QString keptPath = config + "/" + kept.first();
        EXPECT_EQ(test::readFile(keptPath.toStdString()), c.bytes.toStdString()) << c.what;
        const PropertyListFile fresh = readPropertyListFile(path);
        EXPECT_EQ(fresh.value.toMap().value("SuppressTMAlertWarning"), QVariant(true))
            << c.what << fresh.error.toStdString();

        // The user was told once, and the log names both files.
        const qsizetype at = out.indexOf(NoticeMarker);
        ASSERT_GE(at, 0) << c.what;
        const QString notice = out.mid(at + qsizetype(std::strlen(NoticeMarker))).section(QLatin1Char('\n'), 0, 0);
        EXPECT_TRUE(notice.contains("could not be read")) << c.what << ": " << notice.toStdString();
        EXPECT_TRUE(notice.contains(keptPath)) << c.what << ": " << notice.toStdString();
        const QString log = QString::fromStdString(test::readFile((data + "/Plenar/Plenar.log").toStdString()));
        EXPECT_TRUE(log.contains(path + ":")) << c.what << log.toStdString();
        EXPECT_TRUE(log.contains(keptPath)) << c.what << log.toStdString();

        // The next start finds settings it can read: no notice again.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SettingsResetChild.StartsAndQuits")});
        // The same process object is started again and keeps its environment, so the second run
        // reads the file the first one wrote. A bare marker means no notice, and an unchanged list
        // of kept files means nothing was set aside again.
        ASSERT_TRUE(child.waitForFinished(120000)) << c.what;
        const QString again = QString::fromUtf8(child.readAll());
        EXPECT_TRUE(again.contains(QString::fromLatin1(NoticeMarker) + "\n")) << c.what << again.toStdString();
        EXPECT_EQ(QDir(config).entryList({"org.plenar.Plenar.unreadable-*.plist"}), kept) << c.what;
    }
}
