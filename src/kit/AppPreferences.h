#pragma once
// Typed access to the application's settings over the standard user defaults.
#include <QObject>
#include <QPointF>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace plenar {

class AppPreferences {
public:
    static void setup();
    static void firstRunOfVersion(const QString &version, const QString &lastVersion);

    static bool hasKey(const QString &key);
    static bool boolForKey(const QString &key);
    static void setBool(bool value, const QString &key);
    static qint64 integerForKey(const QString &key);
    static void setInteger(qint64 value, const QString &key);
    static QPointF pointForKey(const QString &key);
    static void setPoint(const QPointF &point, const QString &key);
    // Absent (nullopt) when missing or of the wrong shape.
    static std::optional<QStringList> stringArrayForKey(const QString &key);
    static std::optional<QVariantMap> dictionaryOfStringArrayForKey(const QString &key);
    static std::optional<QVariantMap> dictionaryOfNumbersForKey(const QString &key);
    static std::optional<QVariantMap> dictionaryOfRecentDictionaryArrayForKey(const QString &key);

    // Calls handler(new, old) on every change of the key, until observer is destroyed.
    static void addObserver(QObject *observer, const QString &key,
                            std::function<void(const QVariant &newValue, const QVariant &oldValue)> handler);

    static std::optional<bool> tardisStatusForDisc(const QString &discUUID);
    static void setTardisStatus(bool status, const QString &discUUID);
    static void clearDazadiStatus();

    static void updateRecentSrc(const QString &srcUUID, const QString &dstUUID, bool timeMachine,
                                bool generalFiles, const std::optional<QStringList> &selectedBackups);

    // The defaults a reset goes back to ("ResettablePreferences").
    static QVariantMap resettableDefaults();
    // "DefaultPreferences" with "ResettablePreferences" over it.
    static QVariantMap combinedDefaults(const QVariantMap &defaults, const QVariantMap &resettable);
    // The folders searched for the preferences file of an earlier version, in order.
    static QStringList earlierPreferencesFolders();
};

// Shape checks of stored values: the value when it has the shape, else nullopt.
std::optional<QVariantList> validatedStringArray(const QVariant &value);
std::optional<QVariantMap> validatedStringArrayDictionary(const QVariant &value);
std::optional<QVariantMap> validatedNumberDictionary(const QVariant &value);
std::optional<QVariantMap> validatedRecentEntry(const QVariant &value);
std::optional<QVariantList> validatedRecentEntryArray(const QVariant &value);
std::optional<QVariantMap> validatedRecentDictionary(const QVariant &value);

// The list with the string at its front, at most maximum long.
QStringList moveToFrontList(const QString &string, const QStringList &list, qsizetype maximum);
// The list with the entry at its front, no other entry of its "src", at most maximum long.
QVariantList pushRecentEntry(const QVariantMap &entry, const QVariantList &list, qsizetype maximum);

} // namespace plenar
