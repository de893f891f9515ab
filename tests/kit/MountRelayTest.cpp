#include "kit/MountRelay.h"

#include "kit/NotificationCenter.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

using namespace plenar;
using volumes::MountWatcher;

TEST(MountRelay, HandsTheWatchersChangesToTheWorkspaceCentre)
{
    PLENAR_REQUIRE_ROOT();
    test::TempDir tmp;
    const QString where = tmp.qpath() + "/relayed volume";
    MountWatcher watcher;
    ASSERT_TRUE(watcher.isWatching());
    MountRelay relay(&watcher);
    QStringList seen; // other programs mount and unmount too: keep only ours
    QObject context;
    auto &center = NotificationCenter::workspaceCenter();
    for (const QString &name : {MountWatcher::DidMountNotification, MountWatcher::DidUnmountNotification})
        center.addObserver(name, nullptr, &context, [&seen, where](const Notification &n) {
            EXPECT_EQ(n.userInfo.keys(), QStringList{"NSDevicePath"});
            EXPECT_EQ(n.object, nullptr);
            if (n.userInfo.value("NSDevicePath").toString() == where)
                seen << n.name;
        });
    auto waitFor = [&](qsizetype count) {
        QDeadlineTimer deadline(5000);
        while (seen.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return seen.size() >= count;
    };
    auto m = test::Mount::tmpfs(1, where.toStdString());
    ASSERT_TRUE(m);
    ASSERT_TRUE(waitFor(1));
    m.reset();
    ASSERT_TRUE(waitFor(2));
    EXPECT_EQ(seen, (QStringList{"NSWorkspaceDidMountNotification", "NSWorkspaceDidUnmountNotification"}));
    center.removeObserver(&context);
}
