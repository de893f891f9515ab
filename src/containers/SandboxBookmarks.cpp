/*
 * Keeps the granted locations in two maps held by one process-wide State: active ones as URLs in
 * urlCache, and locations that could not be opened as raw records in pendingStore. loadBookmarks()
 * fills both from the user defaults and, on later calls, moves pending entries over once their
 * path resolves. addToCache() adds a fresh grant in memory only, so it outlives the run only if
 * saveBookmarks() follows. A record is compact JSON holding a path and the identity of the object
 * found there; resolving it compares that identity with the one on disk now. Outside the sandbox,
 * loading, adding and saving return at once.
 */
#include "containers/SandboxBookmarks.h"

#include "kit/PathAccess.h"
#include "kit/DebugLog.h"
#include "kit/MacOSVersion.h"
#include "platform/core/UserDefaults.h"
#include "platform/volumes/VolumeInfo.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar {

namespace {

struct State {
    bool initialized = false;
    bool enabled = false;
    bool loaded = false;
    QMap<QString, QUrl> urlCache;
    QVariantMap pendingStore;
    // Used when an active location no longer yields bookmark data, so that its old record is
    // written back instead of being lost.
    std::optional<QVariantMap> storedStore; // what was stored, read once at the first save
};

State &state()
{
    static State s;
    return s;
}

// Entry point for the public methods that touch the state: it sets the state up on first use.
State &initialized()
{
    if (!state().initialized)
        SandboxBookmarks::initialize();
    return state();
}

// Map keys come from here, so "/media/disk/" and "/media/disk" end up as one entry. A URL that is
// not a local file gives an empty path.
QString pathOf(const QUrl &url)
{
    QString path = url.toLocalFile();
    stripTrailingSlash(path);
    return path;
}

QVariantMap readStore()
{
    // A value of the wrong shape reads as absent.
    const QVariantMap stored = UserDefaults::standard().object(SandboxBookmarks::DefaultsKey).toMap();
    QVariantMap store;
    for (auto it = stored.begin(); it != stored.end(); ++it)
        if (it.value().typeId() == QMetaType::QByteArray)
            store.insert(it.key(), it.value());
    return store;
}

QString describeCache(const QMap<QString, QUrl> &cache)
{
    QStringList lines;
    for (auto it = cache.begin(); it != cache.end(); ++it)
        lines << QStringLiteral("    %1 = %2").arg(it.key(), it.value().toString());
    return QStringLiteral("{\n%1\n}").arg(lines.join(QStringLiteral(";\n")));
}

void debugCache()
{
    if (DebugLog::debugMessagesOn())
        DebugLog::msg(QStringLiteral("URLCache:\n%1\n").arg(describeCache(state().urlCache)));
}

// Resolves and starts access; answers the URL when the location is active now.
std::optional<QUrl> activate(const QString &path, const QByteArray &data)
{
    bool stale = false;
    Error error;
    const std::optional<QUrl> url = SandboxBookmarks::resolveBookmarkData(data, &stale, &error);
    if ((stale || error) && DebugLog::debugMessagesOn())
        DebugLog::msg(QStringLiteral("isStale: %1, error: %2, path: %3, url: %4\n")
                          .arg(int(stale))
                          .arg(error ? error.fullDescription() : QStringLiteral("(null)"), path,
                               url ? url->toString() : QStringLiteral("(null)")));
    if (!url)
        return std::nullopt;
    // The identity matched, but the location must also be readable at this moment; otherwise the
    // caller treats it as pending.
    if (!SandboxBookmarks::startAccessingSecurityScopedResource(*url)) {
        if (DebugLog::debugMessagesOn())
            DebugLog::msg(QStringLiteral("StartAccessing failed: %1").arg(url->toString()));
        return std::nullopt;
    }
    return url;
}

// What tells one object from another under the same path: device and inode,
// and the birth time where the file system keeps one (an inode number may be
// handed out again to a folder made in place of a removed one). A disc that
// comes back under another device number is known by its file system's UUID.
struct Identity {
    quint64 dev = 0, ino = 0;
    QString birth; // empty when the file system keeps none
    QString fs;    // file-system UUID; empty when the device has none
};

// Inode and birth time must both match. After that the file-system UUID decides alone if both
// sides have one, and only otherwise does the device number count. A disc granted as device 8:17
// that returns as 8:33 with the same UUID, inode and birth time is therefore still the granted
// one.
bool sameObject(const Identity &granted, const Identity &now)
{
    if (now.ino != granted.ino || now.birth != granted.birth)
        return false;
    if (!granted.fs.isEmpty() && !now.fs.isEmpty())
        return now.fs == granted.fs;
    return now.dev == granted.dev;
}

std::optional<Identity> identityOf(const QString &path, Error *error)
{
    struct statx sx;
    // The flags are 0, so a symbolic link is followed and the identity is that of its target.
    if (statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_INO | STATX_BTIME, &sx) != 0) {
        if (error)
            *error = Error::fromErrno(errno, path);
        return std::nullopt;
    }
    Identity id;
    // Major number in the high half, minor in the low half: device 8:17 becomes (8 << 32) | 17 =
    // 34359738385.
    id.dev = (quint64(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    id.ino = sx.stx_ino;
    // The mask tells whether the file system really supplied a birth time; without this check an
    // unset value would be recorded as one. The nanoseconds are padded to nine digits, so 5 ns
    // after second 1700000000 reads "1700000000.000000005".
    if (sx.stx_mask & STATX_BTIME)
        id.birth = QStringLiteral("%1.%2").arg(sx.stx_btime.tv_sec).arg(sx.stx_btime.tv_nsec, 9, 10, QLatin1Char('0'));
    id.fs = volumes::fileSystemUUIDOfDevice(sx.stx_dev_major, sx.stx_dev_minor);
    return id;
}

} // namespace

const QString SandboxBookmarks::DefaultsKey = QStringLiteral("sandbox.bookmarks");

void SandboxBookmarks::initialize()
{
    // Must use state() and not initialized(): the flag is still false here, so initialized() would
    // call back into this method without end.
    State &s = state();
    // Calling this again later discards the active and pending maps, including grants that were
    // not saved yet.
    s = State();
    s.initialized = true;
    s.enabled = MacOSVersion::inSandbox() && !MacOSVersion::inEarlySandbox();
}

bool SandboxBookmarks::isEnabled() { return initialized().enabled; }

QMap<QString, QUrl> SandboxBookmarks::urlCache() { return initialized().urlCache; }

QVariantMap SandboxBookmarks::pendingStore() { return initialized().pendingStore; }

void SandboxBookmarks::loadBookmarks()
{
    State &s = initialized();
    if (!s.enabled)
        return;
    if (!s.loaded) {
        s.loaded = true;
        s.urlCache.clear();
        s.pendingStore.clear();
        const QVariantMap stored = readStore();
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const QByteArray data = it.value().toByteArray();
            // A path that does not exist, such as a disc that is not mounted, goes straight to
            // pending. So does one that exists but fails to resolve: its record is kept unchanged
            // and can match again once the granted object is back.
            const std::optional<QUrl> url = canAccessPath(it.key(), F_OK) ? activate(it.key(), data) : std::nullopt;
            if (url)
                s.urlCache.insert(it.key(), *url);
            else
                s.pendingStore.insert(it.key(), data);
        }
        DebugLog::log(QStringLiteral("loadBookmarks: %1, %2 active").arg(s.pendingStore.size()).arg(s.urlCache.size()));
    } else {
        // keys() returns a copy of the list, so entries can be removed from pendingStore inside
        // the loop.
        const QStringList pending = s.pendingStore.keys();
        for (const QString &path : pending) {
            if (!canAccessPath(path, F_OK))
                continue;
            if (const std::optional<QUrl> url = activate(path, s.pendingStore.value(path).toByteArray())) {
                s.urlCache.insert(path, *url);
                s.pendingStore.remove(path);
            }
        }
    }
    debugCache();
}

void SandboxBookmarks::addToCache(const QUrl &url)
{
    State &s = initialized();
    if (!s.enabled)
        return;
    // The first load clears urlCache, so it has to happen before the insert or it would later
    // throw this grant away.
    if (!s.loaded)
        loadBookmarks();
    s.urlCache.insert(pathOf(url), url);
    if (DebugLog::debugMessagesOn())
        DebugLog::msg(QStringLiteral("Add URLCache: %1 items, %2\n").arg(s.urlCache.size()).arg(url.toString()));
}

// Builds the new store inside pendingStore itself, by adding a record for each active location to
// the pending ones. Active paths thus stay in pendingStore after a save, until a later
// loadBookmarks() resolves them and takes them out again.
void SandboxBookmarks::saveBookmarks()
{
    State &s = initialized();
    if (!s.enabled)
        return;
    // Saving what was never loaded would write an empty store over the user's grants.
    if (!s.loaded)
        loadBookmarks();
    for (auto it = s.urlCache.begin(); it != s.urlCache.end(); ++it) {
        Error error;
        // The record is made anew from the object now at the path, so a changed device number is
        // brought up to date at each save.
        const QByteArray data = bookmarkDataForURL(it.value(), &error);
        if (error && DebugLog::debugMessagesOn())
            DebugLog::msg(QStringLiteral("saveBookmarks error: %1\n").arg(error.fullDescription()));
        if (!data.isEmpty()) {
            s.pendingStore.insert(it.key(), data);
            continue;
        }
        // Read when a location first fails to give data, not before. Later failures use this same
        // copy, whatever has been saved in between.
        if (!s.storedStore)
            s.storedStore = readStore();
        const QByteArray original = s.storedStore->value(it.key()).toByteArray();
        if (!original.isEmpty()) {
            s.pendingStore.insert(it.key(), original);
            DebugLog::log(QStringLiteral("saveBookmarks: using original data for %1").arg(it.key()));
        } else {
            // Nothing is inserted here, so the path reaches the store only if pendingStore already
            // had an entry for it.
            DebugLog::log(QStringLiteral("saveBookmarks: no error but data nil for path %1 and no existing data to use")
                              .arg(it.key()));
        }
    }
    DebugLog::log(QStringLiteral("saveBookmarks: %1\n").arg(s.pendingStore.size()));
    // The settings file follows in a moment; at once when the application goes.
    UserDefaults::standard().setObject(DefaultsKey, s.pendingStore);
}

QByteArray SandboxBookmarks::bookmarkDataForURL(const QUrl &url, Error *error)
{
    const QString path = pathOf(url);
    if (!url.isLocalFile() || path.isEmpty()) {
        if (error)
            *error = Error::fromErrno(EINVAL, path);
        return {};
    }
    // On failure identityOf() has already filled in the error, for instance when the path does not
    // exist.
    const std::optional<Identity> id = identityOf(path, error);
    if (!id)
        return {};
    QJsonObject record;
    record.insert(QStringLiteral("path"), path);
    // Written as text because JSON numbers are doubles in common use and would lose digits of
    // 64-bit values above 2^53.
    record.insert(QStringLiteral("dev"), QString::number(id->dev));
    record.insert(QStringLiteral("ino"), QString::number(id->ino));
    if (!id->birth.isEmpty())
        record.insert(QStringLiteral("birth"), id->birth);
    if (!id->fs.isEmpty())
        record.insert(QStringLiteral("fs"), id->fs);
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

std::optional<QUrl> SandboxBookmarks::resolveBookmarkData(const QByteArray &data, bool *isStale, Error *error)
{
    // The flag is only ever cleared here. A replaced object is reported as ESTALE with no URL
    // instead.
    if (isStale)
        *isStale = false;
    // Data that is not valid JSON gives an empty object, hence an empty path, and ends in the
    // EINVAL branch below.
    const QJsonObject record = QJsonDocument::fromJson(data).object();
    const QString path = record.value(QStringLiteral("path")).toString();
    bool devOk = false, inoOk = false;
    Identity granted;
    granted.dev = record.value(QStringLiteral("dev")).toString().toULongLong(&devOk);
    granted.ino = record.value(QStringLiteral("ino")).toString().toULongLong(&inoOk);
    granted.birth = record.value(QStringLiteral("birth")).toString();
    granted.fs = record.value(QStringLiteral("fs")).toString();
    if (path.isEmpty() || !devOk || !inoOk) {
        if (error)
            *error = Error::fromErrno(EINVAL);
        return std::nullopt;
    }
    const std::optional<Identity> now = identityOf(path, error);
    if (!now)
        return std::nullopt;
    // Another object under the same path (moved away and replaced, or another
    // volume mounted there) is not what the user granted.
    if (!sameObject(granted, *now)) {
        if (error)
            *error = Error::fromErrno(ESTALE, path);
        return std::nullopt;
    }
    return QUrl::fromLocalFile(path);
}

// Only a test of readability: no handle is opened, so there is nothing to release afterwards.
bool SandboxBookmarks::startAccessingSecurityScopedResource(const QUrl &url)
{
    return canAccessPath(pathOf(url), R_OK);
}

} // namespace plenar
