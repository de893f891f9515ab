// Test entry point: every test program runs against settings, data and cache
// folders of its own, so no test touches the user's real files.
#include "TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <cstring>

#ifdef PLENAR_TEST_GUI
#include <QApplication>
#else
#include <QCoreApplication>
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            return RUN_ALL_TESTS();

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/plenar-test-XXXXXX"));
    if (!home.isValid())
        return 2;
    if (qEnvironmentVariableIsEmpty("PLENAR_TEST_KEEP_XDG")) {
        for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const QString dir = home.path() + QLatin1Char('/') + QLatin1String(var);
            QDir().mkpath(dir);
            qputenv(var, dir.toLocal8Bit());
        }
    }
#ifdef PLENAR_TEST_GUI
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("Plenar"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("plenar.org"));
    const int result = RUN_ALL_TESTS();
    // Server volumes mount inside the data folder: whatever a failed test
    // left mounted there goes before the folder is removed.
    plenar::test::unmountAllUnder(home.path().toStdString());
    return result;
}
