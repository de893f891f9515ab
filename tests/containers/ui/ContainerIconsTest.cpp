/*
 * Checks that icons for servers, volumes and folders come from a globally installed provider. The
 * first check must precede installShared(), since it expects an invalid icon; afterwards all three
 * must be non-null QIcons. The provider is removed at the end for later tests.
 */
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "containers/ui/ContainerIcons.h"

#include <QDir>
#include <QIcon>
#include <gtest/gtest.h>

using namespace plenar;

TEST(ContainerIcons, ServersVolumesAndFoldersHaveIcons)
{
    EXPECT_FALSE(TimeMachineServer::newWithName(QStringLiteral("Capsule"), {})->icon().isValid());
    ContainerIcons::installShared();
    auto server = TimeMachineServer::newWithName(QStringLiteral("Capsule"), QStringLiteral("tc.local."));
    server->addVolume(QStringLiteral("Backups"));
    for (const QVariant &icon : {server->icon(), server->child(0)->icon(),
                                 ContainerIconProvider::installed()->iconForFile(QDir::tempPath())}) {
        ASSERT_TRUE(icon.canConvert<QIcon>());
        EXPECT_FALSE(icon.value<QIcon>().isNull());
    }
    ContainerIconProvider::install(nullptr);
}
