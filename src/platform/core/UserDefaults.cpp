/*
 * Answers lookups from two maps, the persistent one hiding the registered one, and keeps the
 * persistent one in a file. A change is made under mutex_ and sets dirty_; valueChanged goes out
 * only after the lock is released. scheduleSave() then wakes the saver thread, which waits
 * SaveDelay and calls writePending(), and that copies the map under mutex_ and writes the copy
 * without it. writeMutex_ is taken before mutex_, and saverMutex_ is not held during a write.
 */
#include "UserDefaults.h"

#include "PropertyList.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtDebug>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace plenar {

namespace {

struct Change {
    QString key;
    QVariant newValue;
    QVariant oldValue;
};

// Presence decides, not content: a stored empty string still hides the registered default.
QVariant effective(const QVariantMap &persistent, const QVariantMap &registration, const QString &key)
{
    auto it = persistent.constFind(key);
    if (it != persistent.cend())
        return it.value();
    return registration.value(key);
}

// Keys whose effective value differs between two states of the two domains.
std::vector<Change> diff(const QVariantMap &oldPersistent, const QVariantMap &oldRegistration,
                         const QVariantMap &newPersistent, const QVariantMap &newRegistration)
{
    // Every map's keys come sorted: their union is one merge after another.
    QStringList keys;
    // set_union needs both ranges sorted and yields a shared key once: {a, c} and {b, c} give a,
    // b, c, so no key is reported twice.
    for (const QVariantMap *map : {&oldPersistent, &oldRegistration, &newPersistent, &newRegistration}) {
        QStringList merged;
        merged.reserve(keys.size() + map->size());
        std::set_union(keys.cbegin(), keys.cend(), map->keyBegin(), map->keyEnd(), std::back_inserter(merged));
        keys = std::move(merged);
    }
    std::vector<Change> changes;
    for (const QString &key : std::as_const(keys)) {
        QVariant before = effective(oldPersistent, oldRegistration, key);
        // Types are compared besides values, because QVariant finds a qint64 1 equal to a double
        // 1.0.
        QVariant after = effective(newPersistent, newRegistration, key);
        if (before != after || before.typeId() != after.typeId())
            changes.push_back({key, after, before});
    }
    return changes;
}

// Beside the file: its name with ".unreadable-" and the time before the
// extension, and a count when that is taken.
QString setAsideName(const QString &path, int attempt)
{
    // Only the last extension is split off: a.b.plist on attempt 2 becomes
    // a.b.unreadable-TIME-2.plist.
    const QFileInfo info(path);
    QString name = info.completeBaseName() + QStringLiteral(".unreadable-")
                   + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    if (attempt > 1)
        name += QStringLiteral("-%1").arg(attempt);
    if (!info.suffix().isEmpty())
        name += QLatin1Char('.') + info.suffix();
    return info.dir().filePath(name);
}

} // namespace

UserDefaults &UserDefaults::standard()
{
    // Never destroyed: code running at exit may still read settings. What is
    // pending is written when the application object goes.
    static UserDefaults *defaults = [] {
        auto *d = new UserDefaults(standardFilePath());
        // Runs when the application object is destroyed. The store is built by then, so standard()
        // in the lambda just returns it; changes made later are written at once by scheduleSave().
        qAddPostRoutine([] { standard().stopSaver(); });
        return d;
    }();
    return *defaults;
}

QString UserDefaults::standardFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/org.plenar.Plenar.plist");
}

// When load() gives nothing, persistent_ stays empty and dirty_ false, so no new file appears
// before the first change.
UserDefaults::UserDefaults(const QString &filePath, QObject *parent) : QObject(parent), path_(filePath)
{
    // Nobody listens yet: no change to signal.
    if (std::optional<QVariantMap> loaded = load())
        persistent_ = std::move(*loaded);
}

UserDefaults::~UserDefaults()
{
    // The saver thread uses this object's members, so it has to be joined before they are
    // destroyed.
    stopSaver();
}

// Call it without holding mutex_, which setAside() takes and which is not recursive. A missing
// file counts as success with an empty map; any other state than a readable dictionary ends in
// setAside().
std::optional<QVariantMap> UserDefaults::load()
{
    PropertyListLimits limits;
    limits.maxBytes = MaxFileBytes;
    const PropertyListFile file = readPropertyListFile(path_, limits);
    if (file.state == PropertyListFile::Missing)
        return QVariantMap();
    QString error = file.error;
    if (file.state == PropertyListFile::Read) {
        if (file.value.typeId() != QMetaType::QVariantMap) {
            error = QStringLiteral("%1: it holds no dictionary").arg(path_);
        } else {
            // What is read is written back: a value the file cannot keep (a
            // NUL in a string of a binary list) would stop every later write.
            QString why;
            const QVariant settings = normalizedPropertyListValue(file.value, &why);
            if (settings.isValid())
                return settings.toMap();
            error = QStringLiteral("%1: %2").arg(path_, why);
        }
    }
    setAside(error);
    return std::nullopt;
}

void UserDefaults::setAside(const QString &error)
{
    QString keptAs;
    // A taken name leads to the next attempt, up to 99; a failed rename ends the loop with keptAs
    // empty.
    for (int attempt = 1; attempt < 100 && keptAs.isEmpty(); ++attempt) {
        const QString name = setAsideName(path_, attempt);
        if (QFileInfo::exists(name))
            continue;
        // Never over another file.
        if (!QDir().rename(path_, name))
            break;
        keptAs = name;
    }
    if (keptAs.isEmpty())
        qWarning("UserDefaults: %s; it cannot be moved aside, and the settings are not written",
                 qPrintable(error));
    else
        qWarning("UserDefaults: %s; kept as %s", qPrintable(error), qPrintable(keptAs));
    QMutexLocker lock(&mutex_);
    unreadable_ = UnreadableFile{path_, keptAs, error};
    // From here on writePending() refuses, so the file that could not be moved keeps its content.
    if (keptAs.isEmpty())
        writable_ = false;
}

// Merges into what is registered already: a key given again takes the new value, the others stay.
// dirty_ is untouched, as registered values are not saved.
void UserDefaults::registerDefaults(const QVariantMap &defaults)
{
    std::vector<Change> changes;
    {
        QMutexLocker lock(&mutex_);
        QVariantMap registration = registration_;
        for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
            QString why;
            QVariant v = normalizedPropertyListValue(it.value(), &why);
            if (v.isValid())
                registration.insert(it.key(), v);
            else
                qWarning("UserDefaults: default for %s not taken: %s", qPrintable(it.key()), qPrintable(why));
        }
        // The same persistent_ stands on both sides, so a default hidden by a stored value signals
        // nothing: registering 12 for a key stored as 14 is silent.
        changes = diff(persistent_, registration_, persistent_, registration);
        registration_ = registration;
    }
    // Emitted with mutex_ released, since a directly connected slot that calls object() would
    // otherwise deadlock.
    for (const Change &c : changes)
        Q_EMIT valueChanged(c.key, c.newValue, c.oldValue);
}

QVariantMap UserDefaults::registeredDefaults() const
{
    QMutexLocker lock(&mutex_);
    return registration_;
}

QVariant UserDefaults::object(const QString &key) const
{
    QMutexLocker lock(&mutex_);
    return effective(persistent_, registration_, key);
}

QVariant UserDefaults::persistentObject(const QString &key) const
{
    QMutexLocker lock(&mutex_);
    return persistent_.value(key);
}

bool UserDefaults::setObject(const QString &key, const QVariant &value, QString *error)
{
    QVariant stored;
    QString why;
    if (key.contains(QChar(0)))
        why = QStringLiteral("the key holds a NUL character, which an XML property list cannot keep");
    else if (value.isValid())
        stored = normalizedPropertyListValue(value, &why);
    // An invalid stored value with an empty reason means removal, not refusal, so the reason is
    // what is tested.
    if (!why.isEmpty()) {
        const QString message = QStringLiteral("the value for %1 is not stored: %2").arg(key, why);
        qWarning("UserDefaults: %s", qPrintable(message));
        if (error)
            *error = message;
        return false;
    }
    QVariant before, after;
    {
        QMutexLocker lock(&mutex_);
        before = effective(persistent_, registration_, key);
        // Removing a key that is not stored changes nothing, so it returns before dirty_ is set
        // and no write is scheduled.
        if (stored.isValid())
            persistent_.insert(key, stored);
        else if (!persistent_.remove(key))
            return true;
        // After a removal this is the registered default: with 14 stored over a default of 12, the
        // signal carries 12 as new and 14 as old.
        after = effective(persistent_, registration_, key);
        dirty_ = true;
    }
    // Outside mutex_, because this may call writePending(), which locks it. It is done even when
    // the effective value is the same, as storing a value equal to its default still changes the
    // file.
    scheduleSave();
    if (before != after || before.typeId() != after.typeId())
        Q_EMIT valueChanged(key, after, before);
    return true;
}

void UserDefaults::removeObject(const QString &key)
{
    setObject(key, QVariant());
}

QVariantMap UserDefaults::persistentDomain() const
{
    QMutexLocker lock(&mutex_);
    return persistent_;
}

bool UserDefaults::synchronize()
{
    return writePending();
}

bool UserDefaults::reload()
{
    // Written first, so that this process's pending changes are in the file when it is read back.
    writePending();
    std::optional<QVariantMap> loaded = load();
    if (!loaded) {
        // What is in memory goes into the place the damaged file left.
        {
            QMutexLocker lock(&mutex_);
            // Without this writePending() would find nothing to do. The settings in memory stay as
            // they are, so no change is signalled.
            dirty_ = true;
        }
        scheduleSave();
        return false;
    }
    std::vector<Change> changes;
    {
        QMutexLocker lock(&mutex_);
        // A key gone from the file falls back to its default, and is signalled only if that
        // differs from the old value.
        changes = diff(persistent_, registration_, *loaded, registration_);
        persistent_ = std::move(*loaded);
    }
    for (const Change &c : changes)
        Q_EMIT valueChanged(c.key, c.newValue, c.oldValue);
    return true;
}

QString UserDefaults::filePath() const
{
    return path_;
}

std::optional<UserDefaults::UnreadableFile> UserDefaults::unreadableFile() const
{
    QMutexLocker lock(&mutex_);
    return unreadable_;
}

void UserDefaults::scheduleSave()
{
    {
        std::lock_guard lock(saverMutex_);
        if (!saverStopped_) {
            // Set under saverMutex_, so the thread's wait condition sees the request even if the
            // notification comes before it waits. The thread itself starts with the first change.
            saveRequested_ = true;
            if (!saver_.joinable())
                saver_ = std::thread([this] { saverLoop(); });
            saverWake_.notify_one();
            return;
        }
    }
    // The store's thread has ended: written at once.
    writePending();
}

void UserDefaults::saverLoop()
{
    std::unique_lock lock(saverMutex_);
    for (;;) {
        // The second wait heeds only saverStopped_, so later changes do not prolong it: changes at
        // 0 ms and 150 ms share the write at 200 ms.
        saverWake_.wait(lock, [this] { return saveRequested_ || saverStopped_; });
        // Later changes of the burst join this write.
        if (saverStopped_ || saverWake_.wait_for(lock, SaveDelay, [this] { return saverStopped_; }))
            return; // the one who stopped it writes
        // Cleared before the write, so a change made during it asks for another round. The lock is
        // released so that scheduleSave() need not wait for the disk.
        saveRequested_ = false;
        lock.unlock();
        writePending();
        lock.lock();
    }
}

void UserDefaults::stopSaver()
{
    {
        std::lock_guard lock(saverMutex_);
        saverStopped_ = true;
    }
    saverWake_.notify_all();
    // Not joinable when no change ever started the thread or an earlier call joined it, so
    // repeated calls work. A thread cannot join itself, hence the id check.
    if (saver_.joinable() && saver_.get_id() != std::this_thread::get_id())
        saver_.join();
    writePending();
}

bool UserDefaults::writePending()
{
    // Held from copy to commit, so an older copy cannot land after a newer one. A synchronize()
    // that arrives during a write waits for it, and tries again itself if that write failed.
    QMutexLocker writeLock(&writeMutex_);
    QVariantMap settings;
    {
        QMutexLocker lock(&mutex_);
        if (!dirty_)
            return true;
        if (!writable_)
            return false;
        // The copy and the cleared flag belong under one lock: a change made during the write sets
        // dirty_ again and is not lost.
        settings = persistent_;
        dirty_ = false;
    }
    if (write(settings))
        return true;
    // Tried again with the next change, and at the end.
    QMutexLocker lock(&mutex_);
    dirty_ = true;
    return false;
}

bool UserDefaults::write(const QVariantMap &settings)
{
    // Every value was normalized when it came in, so it has a form.
    const QByteArray xml = xmlPropertyListData(QVariant(settings));
    if (xml.isEmpty()) {
        qWarning("UserDefaults: the settings have no property-list form; %s not written", qPrintable(path_));
        return false;
    }
    QDir().mkpath(QFileInfo(path_).absolutePath());
    // The text goes to a temporary file that replaces the real one at commit(), so a failed or
    // short write leaves the old settings whole.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size() || !file.commit()) {
        qWarning("UserDefaults: cannot write %s: %s", qPrintable(path_), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

} // namespace plenar
