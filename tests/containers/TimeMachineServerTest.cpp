/*
 * Checks how a Time Machine server container keeps its child volumes in step with a list of
 * advertised names, and what it answers as a container. A helper builds the server and gives each
 * child a plain folder as its mount, so a mount given up can be seen as a folder that vanished.
 * The first test runs a table of name lists through updateVolumes and compares the children, the
 * result and the folders lost. The second reads the container's properties and then sends the
 * whole server away.
 */
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"

#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace plenar;

namespace {

// A child that "mounted" at a plain folder: giving up its mount removes the
// folder, which shows that it was sent goneAway.
struct Server {
    test::TempDir dir;
    // Declared after dir, so it is destroyed first, while the folders its children point to still
    // exist.
    TimeMachineServerPtr server = TimeMachineServer::newWithName(QStringLiteral("Capsule"), QStringLiteral("tc.local."));
    QMap<QString, QString> folders;

    explicit Server(const QStringList &volumes)
    {
        for (const QString &v : volumes)
            server->addVolume(v);
        // Children are read back by index because the server sorts them: "Beta", "Alpha" gives
        // Alpha at 0.
        for (quint64 i = 0; i < server->childCount(); ++i) {
            auto *v = static_cast<TimeMachineVolume *>(server->child(i));
            const QString folder = dir.qpath() + QStringLiteral("/m%1").arg(i);
            QDir().mkpath(folder);
            v->setMountKind(MountKindInternal);
            v->setMountPath(folder);
            // The index keeps the keys apart even when two volumes have the same name.
            folders.insert(v->TMS_volume() + QString::number(i), folder);
        }
    }
    QStringList names() const
    {
        QStringList n;
        for (quint64 i = 0; i < server->childCount(); ++i)
            n.append(server->child(i)->displayName());
        return n;
    }
    int foldersLeft() const
    {
        int n = 0;
        for (const QString &f : folders)
            n += QFileInfo(f).isDir();
        return n;
    }
};

TEST(TimeMachineServer, MergesAdvertisedVolumeNames)
{
    // In the first row only the order differs, which is no change. In the fourth Alpha and Gamma
    // both go and Beta comes, so two folders vanish. The last row shows that equal names are not
    // merged.
    const struct {
        QStringList children, advertised, after;
        bool changed;
        int goneAway;
    } cases[] = {
        {{"Alpha", "Beta"}, {"Beta", "Alpha"}, {"Alpha", "Beta"}, false, 0},
        {{"Alpha", "Beta"}, {}, {}, true, 2},
        {{}, {"Gamma", "Alpha"}, {"Alpha", "Gamma"}, true, 0},
        {{"Alpha", "Gamma"}, {"Beta"}, {"Beta"}, true, 2},
        {{"Alpha"}, {"Alpha", "Delta", "Beta"}, {"Alpha", "Beta", "Delta"}, true, 0},
        {{}, {"Same", "Same"}, {"Same", "Same"}, true, 0},
    };
    for (const auto &c : cases) {
        Server s(c.children);
        // A copy that can be changed, since updateVolumes sorts the list it is given, as checked
        // at the end of the loop.
        QStringList advertised = c.advertised;
        EXPECT_EQ(s.server->updateVolumes(advertised), c.changed) << c.children.join(',').toStdString();
        EXPECT_EQ(s.names(), c.after) << c.children.join(',').toStdString();
        // Volumes that were added have no folder, so the difference counts only old children sent
        // away: 2 - 0 = 2 when both go.
        EXPECT_EQ(int(c.children.size()) - s.foldersLeft(), c.goneAway) << c.children.join(',').toStdString();
        EXPECT_TRUE(std::is_sorted(advertised.begin(), advertised.end(),
                                   [](const QString &a, const QString &b) { return localizedCompare(a, b) < 0; }));
    }
}

TEST(TimeMachineServer, AnswersAsAContainerAndLetsGoOfEveryMountWhenGone)
{
    Server s({"Beta", "Alpha"});
    EXPECT_EQ(s.server->kind(), ContainerKindServer);
    EXPECT_FALSE(s.server->isSelectable());
    EXPECT_EQ(s.server->UUID(), QStringLiteral("Capsule"));
    EXPECT_EQ(s.server->displayName(), QStringLiteral("Capsule"));
    ASSERT_NE(s.server->TMS_credentials(), nullptr);
    // The plain pointer stays usable after goneAway() because the server keeps its children.
    auto *alpha = static_cast<TimeMachineVolume *>(s.server->child(0));
    EXPECT_EQ(alpha->UUID(), QStringLiteral("Capsule:Alpha"));
    EXPECT_EQ(alpha->TMS_parent(), s.server);
    EXPECT_EQ(alpha->kind(), ContainerKindServerVolume);
    s.server->goneAway();
    EXPECT_EQ(s.foldersLeft(), 0);
    EXPECT_EQ(s.server->childCount(), 2u); // the children stay
    EXPECT_FALSE(alpha->isMounted());
}

} // namespace
