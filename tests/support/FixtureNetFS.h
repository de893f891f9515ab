#pragma once
// A stand-in server for mounting tests: "mounts" a share by mounting a
// read-only view of a fixture folder at the mount point, after checking the
// name and password against what the test set up. The mount table shows each
// such mount as the SMB share "//SERVER/VOLUME". Needs root. What it mounted
// and is still mounted goes when it is destroyed.
#include "TestSupport.h"
#include "platform/netfs/NetFS.h"
#include "platform/volumes/MountTable.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <string>

namespace plenar::test {

class FixtureNetFS : public NetFSBackend {
public:
    struct Server {
        bool guestAllowed = false;
        QString user;
        QString password;
        QMap<QString, std::string> shares; // volume → folder
    };
    QMap<QString, Server> servers;
    QList<NetFSMountRequest> requests; // every request, in order
    int mount(const NetFSMountRequest &request, NetFSMountReply *reply) override;
    ~FixtureNetFS() override;

private:
    TempDir layers_;
    QList<volumes::MountEntry> made_;
};

} // namespace plenar::test
