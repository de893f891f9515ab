// A test that fails half-way must not leave its mounts on the machine.
#include "platform/volumes/MountTable.h"
#include "platform/volumes/VolumeInfo.h"

#include "TestSupport.h"

#include <QDir>
#include <gtest/gtest.h>

#include <iostream>

using namespace plenar;

namespace {

const char *ChildVariable = "PLENAR_MOUNT_CLEANUP_CHILD";
const QString Marker = QStringLiteral("mounted at: ");

// Runs in a child process started by the test below: mounts without any
// guard of its own, where tests' mounts end up, then fails.
TEST(MountCleanupChild, FailsWithItsMountsStillMade)
{
    if (!qEnvironmentVariableIsSet(ChildVariable))
        GTEST_SKIP() << "runs only as the child of AFailedTestLeavesNoMountBehind";
    test::TempDir tmp;
    // In a temporary folder (a share "mounted elsewhere"), and in the data
    // folder where server volumes are mounted.
    for (const QString &where : {tmp.qpath() + QStringLiteral("/elsewhere"),
                                 volumes::applicationMountFolder() + QStringLiteral("/Backups")}) {
        QDir().mkpath(where);
        ASSERT_EQ(test::run(QStringLiteral("mount"),
                            {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("none"), where}),
                  0);
        std::cout << Marker.toStdString() << where.toStdString() << std::endl;
    }
    ASSERT_TRUE(false) << "a failure half-way through";
}

TEST(MountCleanup, AFailedTestLeavesNoMountBehind)
{
    PLENAR_REQUIRE_ROOT();
    QString out;
    EXPECT_EQ(test::runTestInChild(QStringLiteral("MountCleanupChild.FailsWithItsMountsStillMade"), ChildVariable,
                                   QStringLiteral("1"), &out),
              1)
        << out.toStdString();

    QStringList places;
    for (const QString &line : out.split(QLatin1Char('\n')))
        if (line.startsWith(Marker))
            places.append(line.mid(Marker.size()).trimmed());
    ASSERT_EQ(places.size(), 2) << out.toStdString();
    const QList<volumes::MountEntry> table = volumes::readMountTable();
    for (const QString &place : std::as_const(places)) {
        const bool left = volumes::findMount(table, place).has_value();
        EXPECT_FALSE(left) << place.toStdString() << " is still mounted";
        if (left)
            test::Mount::adopt(place.toStdString()); // this test's own clean-up
    }
}

} // namespace
