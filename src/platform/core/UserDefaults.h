#pragma once
// User defaults: a registration domain in memory and a persistent domain kept
// as an XML property list, written atomically. Reads are safe from any thread.
//
// Changes are written a moment after they are made, a burst of them in one
// write, on a thread of the store's own; at once by synchronize() and the
// destructor, and for the standard store when the application object goes.
// A file that cannot be read is never written over: it is moved aside under
// a name that says so, and the settings start again from the defaults.
#include <QMutex>
#include <QObject>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace plenar {

class UserDefaults : public QObject {
    Q_OBJECT
public:
    // A settings file found unreadable in this run, and where it went.
    struct UnreadableFile {
        QString path;
        // Empty when it could not be moved: nothing is written over it then.
        QString keptAs;
        // Names the file and what is wrong with it.
        QString error;
    };

    // $XDG_CONFIG_HOME/org.plenar.Plenar.plist
    static UserDefaults &standard();
    static QString standardFilePath();

    // A larger settings file is not read (well over 100,000 keys fit).
    static constexpr qsizetype MaxFileBytes = 8 * 1024 * 1024;
    // How long a change waits for others to share its write.
    static constexpr std::chrono::milliseconds SaveDelay{200};

    explicit UserDefaults(const QString &filePath, QObject *parent = nullptr);
    ~UserDefaults() override;

    void registerDefaults(const QVariantMap &defaults);
    QVariantMap registeredDefaults() const;

    // The persistent value, else the registered one; invalid when neither.
    QVariant object(const QString &key) const;
    QVariant persistentObject(const QString &key) const;
    // An invalid value removes the key. A value the file cannot keep as itself
    // (see normalizedPropertyListValue) is refused: false with *error, and
    // nothing changes.
    bool setObject(const QString &key, const QVariant &value, QString *error = nullptr);
    void removeObject(const QString &key);
    QVariantMap persistentDomain() const;

    // Writes pending changes now; false when they cannot be written.
    bool synchronize();
    // Reads the file again (for another process's changes), after writing
    // this one's; false when it cannot be read, and it is set aside then.
    bool reload();
    QString filePath() const;
    std::optional<UnreadableFile> unreadableFile() const;

Q_SIGNALS:
    void valueChanged(const QString &key, const QVariant &newValue, const QVariant &oldValue);

private:
    // The file's settings (none when there is no file); nullopt when it
    // cannot be read, and it has been set aside then.
    std::optional<QVariantMap> load();
    void setAside(const QString &error);
    void scheduleSave();
    void saverLoop();
    void stopSaver();
    bool writePending();
    bool write(const QVariantMap &settings);

    const QString path_;
    mutable QMutex mutex_; // guards the five below
    QVariantMap registration_;
    QVariantMap persistent_;
    bool dirty_ = false;
    bool writable_ = true;
    std::optional<UnreadableFile> unreadable_;

    QMutex writeMutex_; // one write at a time, each of the settings as they are then

    std::mutex saverMutex_; // guards the three below
    std::condition_variable saverWake_;
    bool saveRequested_ = false;
    bool saverStopped_ = false;
    std::thread saver_;
};

} // namespace plenar
