#pragma once
// The live lists of what can be copied from and to: every mounted volume (the
// destination candidates) and every network backup server found by Bonjour
// with its backup volumes (the source candidates). Changes are announced on
// the default notification centre. Main thread only.
#include "containers/DiscVolume.h"
#include "containers/NetResolver.h"
#include "containers/TimeMachineServer.h"
#include "kit/NotificationCenter.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

namespace plenar {

class TimeMachineVolume;

using TimeMachineServerList = QList<TimeMachineServerPtr>;

// One value of an "_adisk._tcp." TXT record: "key=value,key=value" with a
// backslash making the next character literal.
QMap<QString, QString> parseAdiskTXTValue(const QByteArray &data);

// The backup volumes a TXT record advertises, in the record's order: every
// value that names a disk ("adVN") whose flags ("adVF", hexadecimal) have
// both bits of 0x81 set.
QStringList backupVolumeNamesFromTXTRecordData(const QByteArray &txt);

// Whether an AFP mount's server name names this server: its Bonjour name
// exactly, or its host name with a ".local" or ".local." ending, in any case.
bool serverMatchesAfpServer(const TimeMachineServer &server, const QString &afpServer);

// Links the mount with every child of the server that bears its volume name;
// each child decides whether to use the mount.
void cross_link(const DiscVolumePtr &volume, const TimeMachineServerPtr &server);

class ContainerMonitor : public QObject, public NetResolverDelegate {
    Q_OBJECT
public:
    static const QString VolumesDidChange;      // "VolumesDidChange"
    static const QString ServersDidChange;      // "ServersDidChange"
    static const QString ServerVolumeDidChange; // "ServerVolumeDidChange", object: the server volume

    // The one shared monitor, made on first use (safely against two first uses).
    static ContainerMonitor *sharedInstance();
    static ContainerMonitor *init();
    static ContainerMonitor *new_() { return init(); }

    // Follows mounts, unmounts and Bonjour; the first start scans the volumes.
    void start();
    // Stops following; the lists keep their content.
    void stop();

    // The live lists, in container order; empty until the first start.
    const DiscVolumeList &Volumes() const { return volumes_; }
    const TimeMachineServerList &Servers() const { return servers_; }
    NetResolver *resolver() const { return resolver_; }

    // NetResolverDelegate.
    void addServers(const QList<NetService *> &services) override;
    void updateServer(NetService *service) override;
    void removeServer(NetService *service) override;
    void resolveStopped() override {}

    // Workspace observers.
    void mountNotify(const Notification &notification);
    void unmountNotify(const Notification &notification);

    void initVolumes();
    void initServers();

    void linkServerToVolumes(const TimeMachineServerPtr &server);
    void linkVolumeToServer(const DiscVolumePtr &volume);
    void unlinkServer(const TimeMachineServerPtr &server);
    // The volume has been taken out of Volumes already.
    void unlinkVolume(const DiscVolumePtr &volume);

Q_SIGNALS:
    // Key-value announcements of Servers around an added batch.
    void serversWillChange();
    void serversChanged();

private:
    ContainerMonitor();
    ~ContainerMonitor() override;
    // The backup volumes the service advertises that can be mounted.
    QStringList mountableVolumeNames(NetService *service);
    // Brings the list's entry for the place in line with the mount there now.
    void followMountAt(const QString &path, const QString &name);
    // A volume still listed as the mount at its place is offered again.
    void relinkVolume(const DiscVolumePtr &volume);
    // Every mount linked to a server volume for which belongs holds is unlinked.
    void unlinkVolumesWhere(const std::function<bool(const TimeMachineVolume &)> &belongs);

    DiscVolumeList volumes_;
    TimeMachineServerList servers_;
    bool serversMade_ = false;
    NetResolver *resolver_ = nullptr;
    QList<NotificationCenter::Token> observers_;
    QSet<QString> unmountableLogged_; // server and volume names logged as left out
};

} // namespace plenar
