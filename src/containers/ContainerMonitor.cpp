/*
 * Keeps a list of mounted volumes and a list of backup servers, and links each mounted share to
 * the server volume it came from. Mount and unmount notices both end in followMountAt, which goes
 * by what is mounted at the path now; services come in through addServers, updateServer and
 * removeServer. A link has two ends, one on the DiscVolume and one on the TimeMachineVolume, which
 * cross_link sets and the unlink methods clear. As either side may appear first, new servers are
 * matched against listed volumes and new volumes against listed servers. VolumesDidChange and
 * ServersDidChange tell observers to read the lists again.
 */
#include "ContainerMonitor.h"

#include "NetServiceTXTRecord.h"
#include "SandboxBookmarks.h"
#include "TimeMachineVolume.h"
#include "kit/DebugLog.h"
#include "kit/DebugMountInfo.h"
#include "kit/MountRelay.h"
#include "platform/bonjour/Bonjour.h"
#include "platform/netfs/DesktopMounts.h"
#include "platform/volumes/MountWatcher.h"

#include <QDir>
#include <QMutex>
#include <algorithm>
#include <atomic>

namespace plenar {

// Splits a value such as "adVF=0x81,adVN=Back\,up" into adVF "0x81" and adVN "Back,up". A
// backslash makes the next character literal; one at the very end is kept as it is. A repeated key
// keeps its last value.
QMap<QString, QString> parseAdiskTXTValue(const QByteArray &data)
{
    const QString text = QString::fromUtf8(data);
    QMap<QString, QString> pairs;
    int i = 0;
    // Reads up to the given separator and leaves i behind it. When the text ends first, i becomes
    // size + 1, which is how the loop below tells a missing separator from one that is the last
    // character.
    auto token = [&](QChar end) {
        QString t;
        while (i < text.size() && text.at(i) != end) {
            if (text.at(i) == QLatin1Char('\\') && i + 1 < text.size())
                ++i;
            t.append(text.at(i++));
        }
        ++i; // the separator, or past the end
        return t;
    };
    while (i < text.size()) {
        // An empty key ends the parsing, and the pairs read so far are kept. "adVN=" at the end of
        // the text is still a pair, with an empty value.
        const QString key = token(QLatin1Char('='));
        if (key.isEmpty())
            break;
        if (i > text.size())
            break; // a key without its value
        pairs.insert(key, token(QLatin1Char(',')));
    }
    return pairs;
}

// The platform scanner's hexadecimal reading: an optional "0x", then hex digits.
static bool scanHex(const QString &s, quint32 *value)
{
    QString t = s.trimmed();
    if (t.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    int n = 0;
    while (n < t.size() && isxdigit(t.at(n).toLatin1()))
        ++n;
    if (n == 0)
        return false;
    // More than 32 bits of digits make toUInt fail, so an overflowing number is refused, not cut
    // short. Characters after the digits are ignored: "0x81 x" reads as 129.
    bool ok = false;
    *value = t.left(n).toUInt(&ok, 16);
    return ok;
}

// Each record entry may describe one disk. It counts when it has both adVF and adVN and both bits
// of 0x81 are set in its flags: 0xA1 passes, 0x80 and 0x01 do not. Entries without these keys are
// passed over.
QStringList backupVolumeNamesFromTXTRecordData(const QByteArray &txt)
{
    QStringList names;
    const QMap<QString, QByteArray> record = NetService::dictionaryFromTXTRecordData(txt);
    for (const QByteArray &value : record) {
        const QMap<QString, QString> disk = parseAdiskTXTValue(value);
        quint32 flags = 0;
        if (disk.contains(QStringLiteral("adVF")) && disk.contains(QStringLiteral("adVN")) &&
            scanHex(disk.value(QStringLiteral("adVF")), &flags) && (flags & 0x81) == 0x81)
            names.append(disk.value(QStringLiteral("adVN")));
    }
    return names;
}

// Only a null string becomes "(null)"; an empty one stays empty. The returned bytes are a
// temporary, so constData() on them is good just until the end of the logging statement.
static QByteArray utf8OrNull(const QString &s)
{
    return s.isNull() ? QByteArrayLiteral("(null)") : s.toUtf8();
}

// A host name without its ".local." or ".local" ending (any letter case);
// null when it has neither.
static QString withoutLocalEnding(const QString &name)
{
    for (const QLatin1String ending : {QLatin1String(".local."), QLatin1String(".local")})
        if (name.endsWith(ending, Qt::CaseInsensitive))
            return name.chopped(ending.size());
    return {};
}

// Tries three matches in turn: the exact service name, the host name without its local ending in
// any letter case, and one of the server's addresses. For the second, "tower.local" matches a
// server at "Tower.local."; a plain "tower" does not, because the mount's name must carry the
// ending.
bool serverMatchesAfpServer(const TimeMachineServer &server, const QString &afpServer)
{
    if (afpServer == server.TMS_name())
        return true;
    // A server address without a local ending is compared as it stands.
    QString host = withoutLocalEnding(server.TMS_address());
    if (host.isNull())
        host = server.TMS_address();
    const QString afpHost = withoutLocalEnding(afpServer);
    // An empty host names no server, however the names end.
    if (!afpHost.isEmpty() && afpHost.compare(host, Qt::CaseInsensitive) == 0)
        return true;
    // A share mounted by the server's address (the desktop mounts that way).
    return !afpServer.isEmpty() && server.TMS_addresses().contains(afpServer);
}

// Sets both ends of the link for the server's volume whose name equals the mounted share's. When
// no child matches, nothing changes and the volume stays unlinked, so a later attempt can still
// link it.
void cross_link(const DiscVolumePtr &volume, const TimeMachineServerPtr &server)
{
    for (const FileContainerPtr &child : server->childEnumerator()) {
        auto serverVolume = std::dynamic_pointer_cast<TimeMachineVolume>(child);
        // SMB share names do not tell letter case apart (the desktop keeps them in lower case).
        if (!serverVolume || serverVolume->TMS_volume().compare(volume->afpVolumeName(), Qt::CaseInsensitive) != 0)
            continue;
        volume->setAfpServerVolume(serverVolume);
        const DiscVolumePtr before = serverVolume->afpMountedVolume();
        serverVolume->setAfpMountedVolume(volume);
        // Read back, not assumed, so that the log shows what the server volume really holds after
        // the call.
        const DiscVolumePtr after = serverVolume->afpMountedVolume();
        DebugLog::msgWithFormat("cross_link: %s <=> %s (%s => %s)", volume->rootPath().toUtf8().constData(),
                                serverVolume->TMS_volume().toUtf8().constData(),
                                utf8OrNull(before ? before->rootPath() : QString()).constData(),
                                utf8OrNull(after ? after->rootPath() : QString()).constData());
    }
}

// The first two are posted without a sender; ServerVolumeDidChange carries the server volume
// concerned as its sender.
const QString ContainerMonitor::VolumesDidChange = QStringLiteral("VolumesDidChange");
const QString ContainerMonitor::ServersDidChange = QStringLiteral("ServersDidChange");
const QString ContainerMonitor::ServerVolumeDidChange = QStringLiteral("ServerVolumeDidChange");

static std::atomic<ContainerMonitor *> sharedMonitor{nullptr};

ContainerMonitor *ContainerMonitor::sharedInstance() { return init(); }

// Makes the one monitor on first use, from whichever thread asks first. The release store pairs
// with the acquire load, so a thread that sees the pointer also sees the finished object. The
// second load, under the lock, catches a monitor made while this thread waited.
ContainerMonitor *ContainerMonitor::init()
{
    if (ContainerMonitor *monitor = sharedMonitor.load(std::memory_order_acquire))
        return monitor;
    static QMutex creation;
    QMutexLocker lock(&creation);
    if (ContainerMonitor *monitor = sharedMonitor.load(std::memory_order_acquire))
        return monitor;
    // The constructor runs with the lock held and the pointer not yet stored, so nothing it calls
    // may ask for sharedInstance(): the mutex is not recursive and the thread would wait for
    // itself.
    auto *monitor = new ContainerMonitor;
    sharedMonitor.store(monitor, std::memory_order_release);
    return monitor;
}

ContainerMonitor::ContainerMonitor() : resolver_(NetResolver::new_(this)) {}

ContainerMonitor::~ContainerMonitor() = default;

void ContainerMonitor::start()
{
    auto &workspace = NotificationCenter::workspaceCenter();
    // A second start without a stop must not add the observers again, or each notice would be
    // handled twice.
    if (observers_.isEmpty()) {
        observers_.append(workspace.addObserver(volumes::MountWatcher::DidMountNotification, nullptr, this,
                                                [this](const Notification &n) { mountNotify(n); }));
        observers_.append(workspace.addObserver(volumes::MountWatcher::DidUnmountNotification, nullptr, this,
                                                [this](const Notification &n) { unmountNotify(n); }));
    }
    // Watching before the scan: a mount in between is then both scanned and
    // announced, and the announcement finds it listed.
    MountRelay::shared();
    netfs::DesktopMountWatcher::startIfDesktopRuns();
    initVolumes();
    // Comes before the resolver starts, because it empties the server list and would throw away
    // servers already reported.
    initServers();
    resolver_->start();
}

// The lists are left as they were, so they no longer follow mounts or services until start() fills
// them again. Clearing the tokens is what lets start() register anew.
void ContainerMonitor::stop()
{
    auto &workspace = NotificationCenter::workspaceCenter();
    for (NotificationCenter::Token token : std::as_const(observers_))
        workspace.removeObserver(token);
    observers_.clear();
    resolver_->stop();
}

void ContainerMonitor::initVolumes()
{
    volumes_ = DiscVolume::scanVolumes();
    NotificationCenter::defaultCenter().post(VolumesDidChange);
}

// The first call has no servers to dismiss and posts nothing. Later calls, on a restart, tell each
// server that it has gone before dropping it, and then announce the empty list.
void ContainerMonitor::initServers()
{
    if (!serversMade_) {
        serversMade_ = true;
        servers_.clear();
        return;
    }
    for (const TimeMachineServerPtr &server : std::as_const(servers_))
        server->goneAway();
    servers_.clear();
    NotificationCenter::defaultCenter().post(ServersDidChange);
}

struct MountNames {
    QString path;
    QString name;
};

// A key missing from the notification gives an empty string. Without a path both handlers give up;
// a missing name is merely logged as "(null)".
static MountNames mountNames(const Notification &n)
{
    return {n.userInfo.value(volumes::MountWatcher::DevicePathKey).toString(),
            n.userInfo.value(QStringLiteral("NSWorkspaceVolumeLocalizedNameKey")).toString()};
}

void ContainerMonitor::mountNotify(const Notification &notification)
{
    SandboxBookmarks::loadBookmarks();
    const MountNames m = mountNames(notification);
    if (m.path.isEmpty())
        return;
    DebugLog::logWithFormat("mount: %s (%s)", m.path.toUtf8().constData(), utf8OrNull(m.name).constData());
    DebugMountInfo::msgMountInfo();
    followMountAt(m.path, m.name);
}

void ContainerMonitor::unmountNotify(const Notification &notification)
{
    const MountNames m = mountNames(notification);
    if (m.path.isEmpty())
        return;
    DebugLog::logWithFormat("unmount: %s (%s)", m.path.toUtf8().constData(), utf8OrNull(m.name).constData());
    DebugMountInfo::msgMountInfo();
    followMountAt(m.path, m.name);
}

// Brings the list into line with the mount now at the path, whichever kind of notice came. If an
// unmount uncovers an older mount, the listed volume is replaced by that one; if nothing is left
// there, it is just removed.
void ContainerMonitor::followMountAt(const QString &path, const QString &name)
{
    // A notice may come late, after more mounts and unmounts at the place:
    // what counts is what is mounted there now (in the mount table, or the
    // desktop's mount of a share), and of several mounts stacked there the
    // top one.
    const auto current = DiscVolume::currentMountAt(path);
    bool changed = false;
    quint64 index = 0;
    if (DiscVolume::findVolume(path, {}, volumes_, &index)) {
        // Held by its own pointer, since the volume is still needed after it leaves the list.
        const DiscVolumePtr listed = volumes_.at(qsizetype(index));
        if (current && listed->volumeInfo().mount == *current) {
            // The very mount already listed, as when a notice repeats what the scan found: the
            // entry stays and no change is announced, but its link may need restoring.
            relinkVolume(listed);
            return;
        }
        volumes_.removeAt(qsizetype(index));
        unlinkVolume(listed);
        changed = true;
    }
    DiscVolumePtr added;
    // The root is never added from a notice. The volume is linked before the announcement below,
    // so observers find it already tied to its server.
    if (current && QDir::cleanPath(path) != QLatin1String("/") &&
        DiscVolume::addVolume(path, name, volumes_, &added) && added) {
        linkVolumeToServer(added);
        changed = true;
    }
    if (changed)
        NotificationCenter::defaultCenter().post(VolumesDidChange);
}

// A server volume that already holds some mount is left alone, so a repeated notice cannot push
// out a different mount of the same share.
void ContainerMonitor::relinkVolume(const DiscVolumePtr &volume)
{
    // Its server volume may have let it go when it unmounted the share and
    // then mounted it again at the same folder, as the very same mount.
    const std::shared_ptr<TimeMachineVolume> serverVolume = volume->afpServerVolume();
    if (!serverVolume)
        linkVolumeToServer(volume);
    else if (!serverVolume->afpMountedVolume())
        serverVolume->setAfpMountedVolume(volume);
}

// The first server, in list order, of that name and host name.
static TimeMachineServerPtr findServer(const TimeMachineServerList &servers, const QString &name, const QString &host)
{
    for (const TimeMachineServerPtr &server : servers)
        if (server->TMS_name() == name && server->TMS_address() == host)
            return server;
    return nullptr;
}

QStringList ContainerMonitor::mountableVolumeNames(NetService *service)
{
    QStringList names = backupVolumeNamesFromTXTRecordData(trackedTXTRecordData(service));
    // Offering a volume that can never be mounted would only end in a refusal.
    names.removeIf([&](const QString &volume) {
        if (TimeMachineVolume::isMountableVolumeName(volume))
            return false;
        // The line break keeps the two names apart in the key, so "a" with "bc" differs from "ab"
        // with "c". Each pair is logged once, although the record is read again at every update.
        const QString key = service->name() + QLatin1Char('\n') + volume;
        if (!unmountableLogged_.contains(key)) {
            unmountableLogged_.insert(key);
            DebugLog::logWithFormat("server: %s, volume name \"%s\" cannot be mounted: left out",
                                    service->name().toUtf8().constData(), volume.toUtf8().constData());
        }
        return true;
    });
    return names;
}

// Listeners get serversWillChange before the list is touched, and serversChanged once it is
// complete and sorted. The notification follows last.
void ContainerMonitor::addServers(const QList<NetService *> &services)
{
    Q_EMIT serversWillChange();
    for (NetService *service : services) {
        QStringList names = mountableVolumeNames(service);
        // The same service reported again (another interface or protocol) is
        // the server already listed: its volumes are brought up to date.
        if (const TimeMachineServerPtr known = findServer(servers_, service->name(), service->hostName())) {
            known->setTMS_addresses(service->addresses());
            known->updateVolumes(names);
            continue;
        }
        const TimeMachineServerPtr server = TimeMachineServer::newWithName(service->name(), service->hostName());
        server->setTMS_addresses(service->addresses());
        for (const QString &volume : std::as_const(names)) {
            server->addVolume(volume);
            DebugLog::logWithFormat("server: %s, %s", server->TMS_name().toUtf8().constData(),
                                    volume.toUtf8().constData());
        }
        servers_.append(server);
        // The volumes must have been added by now, since linking goes through the server's
        // children.
        linkServerToVolumes(server);
    }
    FileContainer::sort(servers_);
    Q_EMIT serversChanged();
    NotificationCenter::defaultCenter().post(ServersDidChange);
}

// Matches by name and host name and changes just the volumes, not the addresses. When
// updateVolumes returns false, neither links nor observers are touched.
void ContainerMonitor::updateServer(NetService *service)
{
    QStringList names = mountableVolumeNames(service);
    const TimeMachineServerPtr server = findServer(servers_, service->name(), service->hostName());
    if (!server) {
        DebugLog::log(QStringLiteral("updateServer - server doesn't exist!"));
        return;
    }
    // New volumes are linked when a matching volume is next mounted.
    if (!server->updateVolumes(names))
        return;
    // A mount of a volume no longer advertised belongs to nothing now.
    unlinkVolumesWhere([&](const TimeMachineVolume &serverVolume) {
        const FileContainerList &children = server->childEnumerator();
        return serverVolume.TMS_parent() == server &&
               std::none_of(children.begin(), children.end(),
                            [&](const FileContainerPtr &c) { return c.get() == &serverVolume; });
    });
    NotificationCenter::defaultCenter().post(ServersDidChange);
}

// A service that is going away may have no host name; then the name alone decides. The search runs
// from the end of the list and removes one server at most.
void ContainerMonitor::removeServer(NetService *service)
{
    const QString host = service->hostName();
    for (qsizetype i = servers_.size() - 1; i >= 0; --i) {
        const TimeMachineServerPtr server = servers_.at(i);
        if (server->TMS_name() != service->name() || (!host.isEmpty() && server->TMS_address() != host))
            continue;
        servers_.removeAt(i);
        // The links go before goneAway(), and the notification comes last, when no listed volume
        // points to the removed server any more.
        unlinkServer(server);
        server->goneAway();
        NotificationCenter::defaultCenter().post(ServersDidChange);
        return;
    }
}

// Counterpart of linkVolumeToServer, for shares mounted before their server was found. Volumes
// that already have a server volume keep it.
void ContainerMonitor::linkServerToVolumes(const TimeMachineServerPtr &server)
{
    for (const DiscVolumePtr &volume : std::as_const(volumes_))
        if (volume->isAFPMount() && !volume->afpServerVolume() &&
            serverMatchesAfpServer(*server, volume->afpServerName()))
            cross_link(volume, server);
}

void ContainerMonitor::linkVolumeToServer(const DiscVolumePtr &volume)
{
    if (!volume->isAFPMount() || volume->afpServerVolume())
        return;
    for (const TimeMachineServerPtr &server : std::as_const(servers_))
        if (serverMatchesAfpServer(*server, volume->afpServerName()))
            cross_link(volume, server);
}

// Clears both ends of every link whose server volume meets the condition. It posts nothing: the
// callers announce the change when they are done.
void ContainerMonitor::unlinkVolumesWhere(const std::function<bool(const TimeMachineVolume &)> &belongs)
{
    for (const DiscVolumePtr &volume : std::as_const(volumes_)) {
        const std::shared_ptr<TimeMachineVolume> serverVolume = volume->afpServerVolume();
        if (!serverVolume || !belongs(*serverVolume))
            continue;
        volume->setAfpServerVolume(nullptr);
        serverVolume->setAfpMountedVolume(nullptr);
    }
}

void ContainerMonitor::unlinkServer(const TimeMachineServerPtr &server)
{
    unlinkVolumesWhere([&](const TimeMachineVolume &serverVolume) { return serverVolume.TMS_parent() == server; });
}

// Undoes the link of one volume that has left the list. If another listed mount of the same share
// remains, the server volume is handed that one, so it still counts as mounted.
void ContainerMonitor::unlinkVolume(const DiscVolumePtr &volume)
{
    const std::shared_ptr<TimeMachineVolume> serverVolume = volume->afpServerVolume();
    if (!serverVolume)
        return;
    // Cleared before the search below, so that this volume cannot be chosen as its own
    // replacement.
    volume->setAfpServerVolume(nullptr);
    // Its own mount it has let go of already when it unmounted itself.
    if (!serverVolume->usedMount(volume))
        return;
    if (serverVolume->afpMountedVolume() == volume)
        serverVolume->setAfpMountedVolume(nullptr);
    // The loop does not stop at a match, so of several remaining mounts the last in the list is
    // set last.
    for (const DiscVolumePtr &other : std::as_const(volumes_))
        if (other->isAFPMount() && other->afpServerVolume() == serverVolume)
            serverVolume->setAfpMountedVolume(other);
    NotificationCenter::defaultCenter().post(ServerVolumeDidChange, serverVolume.get());
}

} // namespace plenar
