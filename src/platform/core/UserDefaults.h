#pragma once
// User defaults: a registration domain in memory and a persistent domain kept
// as an XML property list, written atomically. Reads are safe from any thread.
#include <QMutex>
#include <QObject>
#include <QVariant>
#include <QVariantMap>

namespace plenar {

class UserDefaults : public QObject {
    Q_OBJECT
public:
    // $XDG_CONFIG_HOME/org.plenar.Plenar.plist
    static UserDefaults &standard();
    static QString standardFilePath();

    explicit UserDefaults(const QString &filePath, QObject *parent = nullptr);

    void registerDefaults(const QVariantMap &defaults);
    QVariantMap registeredDefaults() const;

    // The persistent value, else the registered one; invalid when neither.
    QVariant object(const QString &key) const;
    QVariant persistentObject(const QString &key) const;
    // An invalid value removes the key. The file is written at once.
    void setObject(const QString &key, const QVariant &value);
    void removeObject(const QString &key);
    QVariantMap persistentDomain() const;

    // Reads the file again (for another process's changes); false when it cannot be parsed.
    bool reload();
    QString filePath() const;

Q_SIGNALS:
    void valueChanged(const QString &key, const QVariant &newValue, const QVariant &oldValue);

private:
    bool save();
    QString path_;
    mutable QMutex mutex_;
    QVariantMap registration_;
    QVariantMap persistent_;
};

} // namespace plenar
