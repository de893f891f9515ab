/*
 * Finds SMB shares that the desktop's gvfs has mounted, by reading the folder names in its FUSE
 * folder rather than asking servers, and reports their coming and going. A small record file in a
 * mount-point folder ties a share to the volume and server names the application uses;
 * shareFromFolder merges the two sources, and the lookups and the watcher build on it. The watcher
 * needs the GLib main context to run, so its constructor arranges that before connecting to GIO's
 * signals. Two mutexes guard process-wide state: the folders recorded by this process, and the
 * remembered folder and name of each share.
 */
#include "DesktopMounts.h"

#include "kit/ApplicationXtras.h"
#include "kit/NotificationCenter.h"
#include "platform/volumes/MountWatcher.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QSet>
#include <QTimer>
#include <QUrl>

#include <gio/gio.h>

#include <dirent.h>
#include <sys/statvfs.h>

namespace plenar::netfs {

static const QString RecordName = QStringLiteral(".plenar-desktop-mount");

QString desktopShareDisplayName(const QString &share, const QString &server)
{
    return QStringLiteral("%1 on %2").arg(share, server);
}

// Splits a gvfs folder name: "smb-share:server=nas,share=My%20Docs" gives type "smb-share", server
// "nas" and share "My Docs". Pairs are separated before values are decoded, so an encoded comma
// (%2C) stays inside its value. A pair without a key or "=" rejects the whole name; by then type
// and keys may already have been changed.
bool parseDesktopMountFolderName(const QString &name, QString *type, QMap<QString, QString> *keys)
{
    const qsizetype colon = name.indexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    *type = name.left(colon);
    keys->clear();
    for (const QString &pair : name.mid(colon + 1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return false;
        keys->insert(pair.left(eq), QUrl::fromPercentEncoding(pair.mid(eq + 1).toUtf8()));
    }
    return !keys->isEmpty();
}

static QString fuseFolderPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return QDir::cleanPath(runtime + QStringLiteral("/gvfs"));
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.gvfs"));
}

std::optional<volumes::MountEntry> desktopFuseMount()
{
    const auto entry = volumes::findMount(volumes::readMountTable(), fuseFolderPath());
    if (!entry || entry->fsType != QLatin1String("fuse.gvfsd-fuse"))
        return std::nullopt;
    return entry;
}

namespace {

// folder is the mount-point folder that holds the record file; path is the share's folder inside
// the FUSE mount.
struct Record {
    QString folder, path, uri, server, volume;
};

QString recordFile(const QString &folder) { return folder + QLatin1Char('/') + RecordName; }

std::optional<Record> readRecord(const QString &folder)
{
    QFile f(recordFile(folder));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    Record r;
    r.folder = folder;
    // Lines without a key are skipped and unknown keys ignored; only path is required, since it is
    // what ties a record to a mount.
    for (const QByteArray &line : f.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq <= 0)
            continue;
        const QByteArray key = line.left(eq);
        const QString value = QUrl::fromPercentEncoding(line.mid(eq + 1));
        if (key == "path")
            r.path = QDir::cleanPath(value);
        else if (key == "uri")
            r.uri = value;
        else if (key == "server")
            r.server = value;
        else if (key == "volume")
            r.volume = value;
    }
    if (r.path.isEmpty())
        return std::nullopt;
    return r;
}

// The records in the mount-point folder. Folders with something mounted on
// them are kernel mounts: never looked into (their server may hang).
QList<Record> readRecords()
{
    QList<Record> records;
    const QString base = applicationUserSupportDirectory();
    if (base.isEmpty())
        return records;
    QSet<QString> mountPoints;
    for (const volumes::MountEntry &m : volumes::readMountTable())
        mountPoints.insert(m.mountPoint);
    DIR *dir = ::opendir(QFile::encodeName(base).constData());
    if (!dir)
        return records;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_type != DT_DIR || e->d_name[0] == '.')
            continue;
        const QString folder = QDir::cleanPath(base + QLatin1Char('/') + QFile::decodeName(e->d_name));
        if (mountPoints.contains(folder))
            continue;
        if (auto r = readRecord(folder))
            records.append(*r);
    }
    ::closedir(dir);
    return records;
}

// Works from the folder name, the mount entry and the records alone, so it never reaches the
// server. Names of another type, or lacking server or share, give nothing.
std::optional<DesktopShareMount> shareFromFolder(const volumes::MountEntry &fuse, const QString &name,
                                                 const QList<Record> &records)
{
    QString type;
    QMap<QString, QString> keys;
    if (!parseDesktopMountFolderName(name, &type, &keys) || type != QLatin1String("smb-share"))
        return std::nullopt;
    DesktopShareMount m;
    m.server = keys.value(QStringLiteral("server"));
    m.share = keys.value(QStringLiteral("share"));
    if (m.server.isEmpty() || m.share.isEmpty())
        return std::nullopt;
    m.port = keys.value(QStringLiteral("port")).toUShort();
    m.path = QDir::cleanPath(fuse.mountPoint + QLatin1Char('/') + name);
    const QString host = m.server.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(m.server) : m.server;
    m.uri = QStringLiteral("smb://%1%2/%3/")
                .arg(host, m.port ? QStringLiteral(":%1").arg(m.port) : QString(),
                     QString::fromUtf8(QUrl::toPercentEncoding(m.share)));
    m.fuseMount = fuse;
    for (const Record &r : records)
        if (r.path == m.path) {
            m.ours = true;
            m.serverName = r.server;
            m.volumeName = r.volume;
            m.recordFolder = r.folder;
        }
    const bool named = m.ours && !m.serverName.isEmpty() && !m.volumeName.isEmpty();
    m.displayName = desktopShareDisplayName(named ? m.volumeName : m.share, named ? m.serverName : m.server);
    return m;
}

} // namespace

// The names in the FUSE folder: one per mount. Names only: a look at a
// share's folder would reach its server.
static QStringList fuseFolderNames(const volumes::MountEntry &fuse)
{
    QStringList names;
    DIR *dir = ::opendir(QFile::encodeName(fuse.mountPoint).constData());
    if (!dir)
        return names;
    while (const dirent *e = ::readdir(dir))
        if (e->d_name[0] != '.')
            names.append(QFile::decodeName(e->d_name));
    ::closedir(dir);
    return names;
}

QList<DesktopShareMount> desktopShareMounts()
{
    QList<DesktopShareMount> mounts;
    const auto fuse = desktopFuseMount();
    if (!fuse)
        return mounts;
    const QStringList names = fuseFolderNames(*fuse);
    const QList<Record> records = readRecords();
    for (const QString &name : std::as_const(names))
        if (auto m = shareFromFolder(*fuse, name, records))
            mounts.append(*m);
    return mounts;
}

std::optional<DesktopShareMount> desktopShareMountAt(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    const auto fuse = desktopFuseMount();
    // Only a direct child of the FUSE folder qualifies. The test compares text, and the name is
    // then looked up in the folder's listing, so no share is touched.
    if (!fuse || QFileInfo(clean).path() != fuse->mountPoint)
        return std::nullopt;
    const QString name = QFileInfo(clean).fileName();
    if (!fuseFolderNames(*fuse).contains(name))
        return std::nullopt; // not mounted (any more)
    return shareFromFolder(*fuse, name, readRecords());
}

// Guards recordedHere, the cleaned paths of folders recorded by this process. It separates them
// from records left on disk by another process or an earlier run.
static QMutex recordedLock;
static QSet<QString> recordedHere;

bool desktopMountRecordedHere(const QString &folder)
{
    QMutexLocker lock(&recordedLock);
    return recordedHere.contains(QDir::cleanPath(folder));
}

bool writeDesktopMountRecord(const QString &folder, const DesktopShareMount &m)
{
    {
        // The folder is marked before the file appears, so whoever finds this process's record
        // file also finds the mark. It stays until removeDesktopMountRecord.
        QMutexLocker lock(&recordedLock);
        recordedHere.insert(QDir::cleanPath(folder));
    }
    // QSaveFile replaces the record only at commit(), so a reader sees a whole record or the
    // previous state, never half of one.
    QSaveFile f(recordFile(folder));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // Percent-encoding keeps line breaks and "=" in a value from breaking the line format that
    // readRecord splits.
    auto line = [&](const char *key, const QString &value) {
        f.write(QByteArray(key) + '=' + QUrl::toPercentEncoding(value) + '\n');
    };
    line("path", m.path);
    line("uri", m.uri);
    line("server", m.serverName);
    line("volume", m.volumeName);
    return f.commit();
}

void removeDesktopMountRecord(const QString &folder)
{
    // An empty folder would make recordFile name a file in the root directory.
    if (folder.isEmpty())
        return;
    QFile::remove(recordFile(folder));
    QMutexLocker lock(&recordedLock);
    recordedHere.remove(QDir::cleanPath(folder));
}

QList<DesktopMountRecord> desktopMountRecords()
{
    QList<DesktopMountRecord> list;
    for (const Record &r : readRecords())
        list.append({r.folder, r.path});
    return list;
}

bool desktopMountingAvailable(QString *why)
{
    // GIO falls back to a local-only implementation when gvfs cannot be loaded, and that one is
    // active too, so the type name decides.
    GVfs *vfs = g_vfs_get_default();
    if (!vfs || !g_vfs_is_active(vfs) || qstrcmp(G_OBJECT_TYPE_NAME(vfs), "GDaemonVfs") != 0) {
        if (why)
            *why = QStringLiteral("the desktop's file-sharing service (gvfs) cannot be reached: no session bus, "
                                  "or gvfs is not installed");
        return false;
    }
    for (const gchar *const *s = g_vfs_get_supported_uri_schemes(vfs); s && *s; ++s)
        if (qstrcmp(*s, "smb") == 0)
            return true;
    if (why)
        *why = QStringLiteral("the desktop's file-sharing service has no SMB support (gvfs-backends is missing)");
    return false;
}

bool qtDispatchesGlibMainContext()
{
    QCoreApplication *app = QCoreApplication::instance();
    QAbstractEventDispatcher *d = app ? QAbstractEventDispatcher::instance(app->thread()) : nullptr;
    return d && d->inherits("QEventDispatcherGlib");
}

void ensureGlibMainContextRuns()
{
    static bool done = false;
    // Without an application there is nothing to own the timer; done stays false so a later call
    // can still succeed.
    if (done || !QCoreApplication::instance())
        return;
    done = true;
    if (qtDispatchesGlibMainContext())
        return;
    auto *timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [] {
        // At most 100 iterations per 20 ms tick, without blocking, so a steady stream of GLib
        // events cannot hold up Qt's own loop.
        for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i)
            g_main_context_iteration(nullptr, FALSE);
    });
    timer->start();
}

// --- the watcher

struct DesktopMountWatcher::Private {
    GVolumeMonitor *monitor = nullptr;
    struct Seen {
        QString path, name;
    };
    // Each key holds one GObject reference, taken on insertion and dropped in the removal handler
    // or the destructor; this keeps the address from being reused while it is a key.
    QMap<GMount *, Seen> paths;
    gulong added = 0, removed = 0;
};

namespace {

// A share as gvfs tells them apart: server, port and name, in lower case.
QString shareKey(const QString &uri)
{
    const QUrl url(uri);
    return QStringLiteral("%1:%2/%3")
        .arg(url.host().toLower())
        .arg(url.port(445))
        .arg(QUrl::fromPercentEncoding(url.path().section(QLatin1Char('/'), 1, 1).toUtf8()).toLower());
}

QMutex foldersLock;
struct Known {
    QString path, name;
};
// Guarded by foldersLock. Entries are replaced but not removed here, so a late signal for a share
// that has gone can still be given its folder.
QMap<QString, Known> ourMounts; // share key -> its folder and name

} // namespace

void rememberDesktopShareFolder(const QString &uri, const QString &folder, const QString &displayName)
{
    QMutexLocker lock(&foldersLock);
    ourMounts.insert(shareKey(uri), {folder, displayName});
}

// The folder of an SMB share that GIO reports, and its volume's name. GIO's
// signals come when the main loop runs, perhaps after the share has gone or
// been mounted anew at the same folder, and GIO does not always know the
// path: a mount of ours is known; others are looked for in the FUSE folder
// by server, port and name.
static bool shareOf(GMount *mount, QString *path, QString *name)
{
    GFile *root = g_mount_get_root(mount);
    // Three sources in turn: the mounted folders, which carry the current names, then the
    // remembered mounts, then the path GIO gives. A mount that is not SMB leaves path empty and is
    // refused.
    path->clear();
    if (root && g_file_has_uri_scheme(root, "smb")) {
        char *uri = g_file_get_uri(root);
        const QString key = shareKey(QString::fromUtf8(uri));
        g_free(uri);
        for (const DesktopShareMount &m : desktopShareMounts())
            if (shareKey(m.uri) == key) {
                *path = m.path;
                *name = m.displayName;
            }
        if (path->isEmpty()) {
            QMutexLocker lock(&foldersLock);
            const Known known = ourMounts.value(key);
            *path = known.path;
            *name = known.name;
        }
        if (path->isEmpty())
            if (char *p = g_file_get_path(root)) {
                *path = QDir::cleanPath(QFile::decodeName(p));
                *name = QFileInfo(*path).fileName();
                g_free(p);
            }
    }
    if (root)
        g_object_unref(root);
    return !path->isEmpty();
}

const QString DesktopMountWatcher::VolumeNameKey = QStringLiteral("NSWorkspaceVolumeLocalizedNameKey");

void DesktopMountWatcher::startIfDesktopRuns()
{
    // Asking the bus whether the name has an owner does not start gvfs, whereas building the
    // watcher could. The call waits at most 2000 ms, and a failed one counts as not running.
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.gtk.vfs.Daemon"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        nullptr);
    g_object_unref(bus);
    gboolean running = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &running);
        g_variant_unref(reply);
    }
    if (running)
        shared();
}

DesktopMountWatcher *DesktopMountWatcher::shared()
{
    static DesktopMountWatcher *watcher = new DesktopMountWatcher;
    return watcher;
}

DesktopMountWatcher::DesktopMountWatcher() : QObject(QCoreApplication::instance()), d(new Private)
{
    ensureGlibMainContextRuns();
    d->monitor = g_volume_monitor_get();
    // Shares mounted already are entered without an announcement, so that their later removal can
    // be reported; only those added afterwards are announced.
    GList *mounts = g_volume_monitor_get_mounts(d->monitor);
    for (GList *l = mounts; l; l = l->next) {
        auto *m = G_MOUNT(l->data);
        QString path, name;
        if (shareOf(m, &path, &name))
            d->paths.insert(G_MOUNT(g_object_ref(m)), {path, name});
    }
    g_list_free_full(mounts, g_object_unref);
    // The plus turns the lambda into a plain function pointer, which G_CALLBACK needs; the watcher
    // comes in as user data because nothing can be captured.
    auto onAdded = +[](GVolumeMonitor *, GMount *m, gpointer self) {
        auto *w = static_cast<DesktopMountWatcher *>(self);
        QString path, name;
        if (w->d->paths.contains(m) || !shareOf(m, &path, &name))
            return;
        w->d->paths.insert(G_MOUNT(g_object_ref(m)), {path, name});
        w->announceWhenAnswering(m, 0);
    };
    auto onRemoved = +[](GVolumeMonitor *, GMount *m, gpointer self) {
        auto *w = static_cast<DesktopMountWatcher *>(self);
        const auto it = w->d->paths.find(m);
        if (it == w->d->paths.end())
            return;
        // Named as well as placed: the same folder may hold a new mount of the share by now.
        const Private::Seen seen = it.value();
        // The copy in seen outlives the erased entry. With the entry gone, an announcement still
        // waiting for this mount finds nothing and stops, so a share is not announced after its
        // removal.
        w->d->paths.erase(it);
        g_object_unref(m);
        NotificationCenter::workspaceCenter().post(volumes::MountWatcher::DidUnmountNotification, nullptr,
                                                   {{volumes::MountWatcher::DevicePathKey, seen.path},
                                                    {DesktopMountWatcher::VolumeNameKey, seen.name}});
        Q_EMIT w->unmounted(seen.path);
    };
    d->added = g_signal_connect(d->monitor, "mount-added", G_CALLBACK(onAdded), this);
    d->removed = g_signal_connect(d->monitor, "mount-removed", G_CALLBACK(onRemoved), this);
}

// mount serves only as a lookup key and is not dereferenced. Retries come 100 ms apart, up to 30
// of them; after about 3 seconds of waiting the share is announced even if statvfs still fails.
void DesktopMountWatcher::announceWhenAnswering(void *mount, int attempt)
{
    const auto it = d->paths.constFind(static_cast<GMount *>(mount));
    if (it == d->paths.constEnd())
        return; // gone before it answered
    const Private::Seen seen = it.value();
    // A share mounted again at the folder it had a moment ago answers with
    // errors until the kernel's cached entry for the folder runs out.
    struct statvfs sv;
    if (::statvfs(QFile::encodeName(seen.path).constData(), &sv) != 0 && attempt < 30) {
        QTimer::singleShot(100, this, [this, mount, attempt] { announceWhenAnswering(mount, attempt + 1); });
        return;
    }
    NotificationCenter::workspaceCenter().post(volumes::MountWatcher::DidMountNotification, nullptr,
                                               {{volumes::MountWatcher::DevicePathKey, seen.path},
                                                {VolumeNameKey, seen.name}});
    Q_EMIT mounted(seen.path);
}

DesktopMountWatcher::~DesktopMountWatcher()
{
    // The handlers hold a bare pointer to this object, so they are disconnected before anything is
    // released.
    if (d->monitor) {
        g_signal_handler_disconnect(d->monitor, d->added);
        g_signal_handler_disconnect(d->monitor, d->removed);
        g_object_unref(d->monitor);
    }
    for (auto it = d->paths.begin(); it != d->paths.end(); ++it)
        g_object_unref(it.key());
    delete d;
}

} // namespace plenar::netfs
