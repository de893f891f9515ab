#include "platform/volumes/MountWatcher.h"

#include "platform/volumes/Unmount.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>

using namespace plenar;
using namespace plenar::volumes;

namespace {

// Runs the event loop until pred holds or five seconds pass.
template <typename Pred>
bool waitFor(Pred pred)
{
    QDeadlineTimer deadline(5000);
    while (!pred() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return pred();
}

} // namespace

TEST(MountWatcher, SignalsMountsAndUnmounts)
{
    PLENAR_REQUIRE_ROOT();
    plenar::test::TempDir tmp;
    const QString where = tmp.qpath() + "/watched volume";

    MountWatcher watcher;
    ASSERT_TRUE(watcher.isWatching());
    QStringList seen; // other programs mount and unmount too: keep only ours
    QObject::connect(&watcher, &MountWatcher::mounted, &watcher, [&seen, where](const QString &mountPoint) {
        if (mountPoint == where)
            seen << MountWatcher::DidMountNotification;
    });
    QObject::connect(&watcher, &MountWatcher::unmounted, &watcher, [&seen, where](const QString &mountPoint) {
        if (mountPoint == where)
            seen << MountWatcher::DidUnmountNotification;
    });

    auto m = plenar::test::Mount::tmpfs(1, where.toStdString());
    ASSERT_TRUE(m);
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 1; }));
    EXPECT_EQ(seen, QStringList{"NSWorkspaceDidMountNotification"});

    m.reset();
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen, (QStringList{"NSWorkspaceDidMountNotification", "NSWorkspaceDidUnmountNotification"}));

    // Unmounting and mounting again (other options) between two looks is still two changes.
    m = plenar::test::Mount::tmpfs(1, where.toStdString());
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 3; }));
    seen.clear();
    ASSERT_TRUE(unmountPath(where).isNull());
    m.reset(); // finds nothing left to unmount
    m = plenar::test::Mount::tmpfs(2, where.toStdString());
    watcher.check();
    EXPECT_EQ(seen, (QStringList{"NSWorkspaceDidUnmountNotification", "NSWorkspaceDidMountNotification"}));

    // The same again with nothing told apart by type, source, options or
    // device: one folder of a file system bound there, then another of it
    // (the kernel hands the freed mount id out again).
    m.reset();
    const std::string tree = tmp / "tree";
    auto fs = plenar::test::Mount::tmpfs(1, tree);
    ASSERT_TRUE(fs);
    QDir().mkpath(QString::fromStdString(tree + "/one"));
    QDir().mkpath(QString::fromStdString(tree + "/two"));
    m = plenar::test::Mount::bindReadOnly(tree + "/one", where.toStdString());
    ASSERT_TRUE(m);
    watcher.check();
    seen.clear();
    m.reset();
    m = plenar::test::Mount::bindReadOnly(tree + "/two", where.toStdString());
    ASSERT_TRUE(m);
    watcher.check();
    EXPECT_EQ(seen, (QStringList{"NSWorkspaceDidUnmountNotification", "NSWorkspaceDidMountNotification"}));
}
