/*
 * Keeps settings in two layers: a persistent map backed by a property-list file, and registered
 * defaults that answer where the persistent map has no entry. Values are normalized on the way in,
 * so memory holds the types a reload would give. Changes are made under the mutex; valueChanged
 * goes out after it is released, and just for keys whose effective value changed. A change through
 * setObject rewrites the whole file.
 */
#include "UserDefaults.h"

#include "PropertyList.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtDebug>

#include <utility>
#include <vector>

namespace plenar {

namespace {

// An invalid value on either side means that the key had no value in that state.
struct Change {
    QString key;
    QVariant newValue;
    QVariant oldValue;
};

// The result is invalid when neither map has the key.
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
    // A key may occur in several of the four maps; without this it would be reported more than
    // once.
    QStringList keys = oldPersistent.keys() + oldRegistration.keys() + newPersistent.keys() + newRegistration.keys();
    keys.removeDuplicates();
    std::vector<Change> changes;
    for (const QString &key : std::as_const(keys)) {
        QVariant before = effective(oldPersistent, oldRegistration, key);
        QVariant after = effective(newPersistent, newRegistration, key);
        // QVariant compares numbers by value, so integer 1 equals real 1.0; the type test makes
        // that a change as well.
        if (before != after || before.typeId() != after.typeId())
            changes.push_back({key, after, before});
    }
    return changes;
}

} // namespace

UserDefaults &UserDefaults::standard()
{
    // Never destroyed: code running at exit may still read settings.
    static UserDefaults *defaults = new UserDefaults(standardFilePath());
    return *defaults;
}

QString UserDefaults::standardFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/org.plenar.Plenar.plist");
}

UserDefaults::UserDefaults(const QString &filePath, QObject *parent) : QObject(parent), path_(filePath)
{
    reload();
}

void UserDefaults::registerDefaults(const QVariantMap &defaults)
{
    std::vector<Change> changes;
    {
        QMutexLocker lock(&mutex_);
        // Merges into a copy, so that the diff can still see the old defaults. Defaults registered
        // earlier stay unless the same key comes again.
        QVariantMap registration = registration_;
        for (auto it = defaults.cbegin(); it != defaults.cend(); ++it) {
            QVariant v = normalizedPropertyListValue(it.value());
            if (v.isValid())
                registration.insert(it.key(), v);
            else
                qWarning("UserDefaults: default for %s has no property-list form", qPrintable(it.key()));
        }
        // A persistent entry hides its default: with 5 stored, moving the default from 1 to 2
        // reports nothing.
        changes = diff(persistent_, registration_, persistent_, registration);
        registration_ = registration;
    }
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

void UserDefaults::setObject(const QString &key, const QVariant &value)
{
    // Stays invalid when the caller passes an invalid value, which below means removal.
    QVariant stored;
    if (value.isValid()) {
        stored = normalizedPropertyListValue(value);
        if (!stored.isValid()) {
            qWarning("UserDefaults: value for %s has no property-list form; not stored", qPrintable(key));
            return;
        }
    }
    QVariant before, after;
    {
        QMutexLocker lock(&mutex_);
        before = effective(persistent_, registration_, key);
        // Removing a key that has no persistent entry returns early, with no write and no signal.
        if (stored.isValid())
            persistent_.insert(key, stored);
        else if (!persistent_.remove(key))
            return;
        // After a removal the default shows through: 5 stored over a default of 3 reports 5 to 3,
        // while 3 stored over 3 rewrites the file without a signal.
        after = effective(persistent_, registration_, key);
        // Saving under the lock keeps file writes in the same order as the changes to the map.
        save();
    }
    if (before != after || before.typeId() != after.typeId())
        Q_EMIT valueChanged(key, after, before);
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

bool UserDefaults::reload()
{
    QVariantMap loaded;
    // A missing file counts as empty settings and clears the persistent map, whereas an unreadable
    // one leaves it as it was.
    if (QFileInfo::exists(path_)) {
        QString error;
        QVariant root = readPropertyListFile(path_, &error);
        // The error text is still empty when the file parsed but its root is not a dictionary.
        if (root.typeId() != QMetaType::QVariantMap) {
            qWarning("UserDefaults: %s cannot be read (%s); keeping the settings in memory",
                     qPrintable(path_), qPrintable(error.isEmpty() ? QStringLiteral("not a dictionary") : error));
            return false;
        }
        loaded = root.toMap();
    }
    std::vector<Change> changes;
    {
        QMutexLocker lock(&mutex_);
        changes = diff(persistent_, registration_, loaded, registration_);
        persistent_ = loaded;
    }
    for (const Change &c : changes)
        Q_EMIT valueChanged(c.key, c.newValue, c.oldValue);
    return true;
}

QString UserDefaults::filePath() const
{
    return path_;
}

// Called with the mutex held.
bool UserDefaults::save()
{
    const QByteArray xml = xmlPropertyListData(QVariant(persistent_));
    // Even an empty map yields an XML document, so empty output means failure.
    if (xml.isEmpty()) {
        qWarning("UserDefaults: the settings have no property-list form; %s not written", qPrintable(path_));
        return false;
    }
    QDir().mkpath(QFileInfo(path_).absolutePath());
    // QSaveFile writes to a temporary file and replaces the target on commit, so a failure before
    // that leaves the previous settings file intact.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size() || !file.commit()) {
        qWarning("UserDefaults: cannot write %s: %s", qPrintable(path_), qPrintable(file.errorString()));
        return false;
    }
    return true;
}

} // namespace plenar
