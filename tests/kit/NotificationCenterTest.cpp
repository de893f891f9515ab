/*
 * Tests a notification center whose post calls the matching handlers directly, on the calling
 * thread. Observers are matched by name and sender, where an empty name or a null sender matches
 * anything. They stay registered until their context object is destroyed or they are removed by
 * token or by context. Most tests post the same name again after a change and compare running
 * counts to see who was still called.
 */
#include "kit/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QThread>

#include <memory>

using namespace plenar;

namespace {

struct Seen {
    QStringList names;
    std::vector<QObject *> objects;
    std::vector<QVariantMap> infos;
};

// The handler keeps a reference, so seen has to stay alive for as long as anything is posted to
// it.
NotificationCenter::Handler recordInto(Seen &seen)
{
    return [&seen](const Notification &n) {
        seen.names << n.name;
        seen.objects.push_back(n.object);
        seen.infos.push_back(n.userInfo);
    };
}

} // namespace

TEST(NotificationCenter, MatchesByNameAndSender)
{
    NotificationCenter center;
    QObject context, senderA, senderB;
    Seen byName, bySender, byBoth, all;
    center.addObserver("VolumesDidChange", nullptr, &context, recordInto(byName));
    center.addObserver(QString(), &senderA, &context, recordInto(bySender));
    center.addObserver("VolumesDidChange", &senderA, &context, recordInto(byBoth));
    center.addObserver(QString(), nullptr, &context, recordInto(all));

    // Of the four posts, byName matches the first two, bySender the first and third, byBoth only
    // the first, and all matches each of them.
    center.post("VolumesDidChange", &senderA, {{"k", 1}});
    center.post("VolumesDidChange", &senderB);
    center.post("ServersDidChange", &senderA);
    center.post("ServersDidChange");

    EXPECT_EQ(byName.names, (QStringList{"VolumesDidChange", "VolumesDidChange"}));
    EXPECT_EQ(bySender.names, (QStringList{"VolumesDidChange", "ServersDidChange"}));
    EXPECT_EQ(byBoth.names, QStringList{"VolumesDidChange"});
    EXPECT_EQ(byBoth.infos.at(0).value("k"), QVariant(1));
    EXPECT_EQ(byBoth.objects.at(0), &senderA);
    EXPECT_EQ(all.names.size(), 4);
}

TEST(NotificationCenter, ObserversGoWithTheirContextOrToken)
{
    NotificationCenter center;
    Seen seen;
    auto context = std::make_unique<QObject>();
    QObject keeper;
    // One observer hangs on context and two on keeper. The count grows by the number still
    // registered: 3 at first, 2 more once context is gone, 1 more after the token is removed, and
    // none after keeper is removed.
    center.addObserver("N", nullptr, context.get(), recordInto(seen));
    const auto token = center.addObserver("N", nullptr, &keeper, recordInto(seen));
    center.addObserver("N", nullptr, &keeper, recordInto(seen));
    center.post("N");
    EXPECT_EQ(seen.names.size(), 3);
    context.reset();
    center.post("N");
    EXPECT_EQ(seen.names.size(), 5);
    center.removeObserver(token);
    center.post("N");
    EXPECT_EQ(seen.names.size(), 6);
    center.removeObserver(&keeper);
    center.post("N");
    EXPECT_EQ(seen.names.size(), 6);
}

TEST(NotificationCenter, HandlersMayChangeTheObserversWhileBeingCalled)
{
    NotificationCenter center;
    QObject context;
    int first = 0, second = 0, added = 0;
    // Declared ahead of the first handler, which captures it by reference, and given its value
    // before the first post.
    NotificationCenter::Token secondToken = 0;
    center.addObserver("N", nullptr, &context, [&](const Notification &) {
        ++first;
        // Removing a later observer during delivery means it is not called.
        center.removeObserver(secondToken);
        // An observer added during a delivery is not part of that delivery, so added is still 0
        // after the first post.
        center.addObserver("N", nullptr, &context, [&](const Notification &) { ++added; });
    });
    secondToken = center.addObserver("N", nullptr, &context, [&](const Notification &) { ++second; });
    center.post("N");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(added, 0);
    // The first handler runs again and removes a token that is already gone, which must change
    // nothing. Only the observer added by the first post is called; the one added during this post
    // has to wait for another.
    center.post("N");
    EXPECT_EQ(added, 1);
}

TEST(NotificationCenter, DeliversOnThePostingThread)
{
    NotificationCenter center;
    QObject context;
    // A plain pointer is enough, since it is read only after wait has returned.
    QThread *deliveredOn = nullptr;
    center.addObserver("N", nullptr, &context, [&](const Notification &) { deliveredOn = QThread::currentThread(); });
    QThread *poster = QThread::create([&] { center.post("N"); });
    poster->start();
    poster->wait();
    // context belongs to the main thread, yet the handler ran on the poster. The context sets how
    // long an observer lives, not where it is called.
    EXPECT_EQ(deliveredOn, poster);
    delete poster;
}

TEST(NotificationCenter, DefaultAndWorkspaceCentresAreSeparate)
{
    // Both centers are shared beyond this test. Tying the observers to a local context removes
    // them on return, before a later post could reach counters that no longer exist.
    QObject context;
    int onDefault = 0, onWorkspace = 0;
    NotificationCenter::defaultCenter().addObserver("NSWorkspaceDidMountNotification", nullptr, &context,
                                                    [&](const Notification &) { ++onDefault; });
    NotificationCenter::workspaceCenter().addObserver("NSWorkspaceDidMountNotification", nullptr, &context,
                                                      [&](const Notification &) { ++onWorkspace; });
    NotificationCenter::workspaceCenter().post("NSWorkspaceDidMountNotification");
    EXPECT_EQ(onDefault, 0);
    EXPECT_EQ(onWorkspace, 1);
    EXPECT_NE(&NotificationCenter::defaultCenter(), &NotificationCenter::workspaceCenter());
}
