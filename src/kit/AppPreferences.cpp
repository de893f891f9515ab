/*
 * Reads and writes settings through the one UserDefaults object and checks the shape of stored
 * collections before handing them out. The getters for arrays and dictionaries pass the raw
 * QVariant through the validated functions, which accept or refuse a value as a whole, so a caller
 * gets a well-formed collection or nullopt. updateRecentSrc keeps two settings in step: the
 * ordered list of recent destinations and, for each of them, a list of recent sources.
 * firstRunOfVersion carries settings over from an earlier property list, and setup registers the
 * built-in defaults from two resources.
 */
#include "AppPreferences.h"
#include "DebugLog.h"
#include "Extensions.h"

#include "VXVersionUtilities.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Resources.h"
#include "platform/core/UserDefaults.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <limits>

namespace plenar {

namespace {

// Destination UUIDs, the most recently used first.
const QString RecentDst = QStringLiteral("RecentDst");
// Maps a destination UUID to its entries, newest first; an entry holds src, incgen, inctm and,
// when backups were selected, seltm.
const QString RecentSrc = QStringLiteral("RecentSrc");
const QString DazadiStatus = QStringLiteral("DazadiStatus");
// Caps the list of destinations and, separately, the source list of the destination being updated.
constexpr qsizetype RecentMaximum = 10;

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

bool isString(const QVariant &v)
{
    return v.typeId() == QMetaType::QString;
}

bool isBooleanNumber(const QVariant &v)
{
    return v.typeId() == QMetaType::Bool;
}


bool isList(const QVariant &v)
{
    // updateRecentSrc stores QStringList values, which have a type id of their own, so a check for
    // QVariantList alone would refuse them.
    return v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList;
}

bool isMap(const QVariant &v)
{
    return v.typeId() == QMetaType::QVariantMap;
}

QVariantMap resourceDictionary(const QString &name)
{
    const QVariant v = resourcePropertyList(QStringLiteral(":/defaults/%1.plist").arg(name));
    return isMap(v) ? v.toMap() : QVariantMap();
}

QString pointString(double v)
{
    // Gives the shortest text that reads back as the same double, so 0.1 stays "0.1".
    // QString::number ignores the locale, so the decimal sign is a point, as the pattern in
    // pointForKey expects.
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// ---- shape checks ----

namespace {

// The list when every element passes the check, else nullopt.
template <typename Check>
std::optional<QVariantList> listWhere(const QVariant &value, Check check)
{
    // The type is checked first because toList gives an empty list for a value of another type,
    // and an empty list passes every check below.
    if (!isList(value))
        return std::nullopt;
    const QVariantList list = value.toList();
    for (const QVariant &v : list)
        if (!check(v))
            return std::nullopt;
    return list;
}

// The dictionary when every value passes the check, else nullopt.
template <typename Check>
std::optional<QVariantMap> mapWhere(const QVariant &value, Check check)
{
    if (!isMap(value))
        return std::nullopt;
    const QVariantMap map = value.toMap();
    for (const QVariant &v : map)
        if (!check(v))
            return std::nullopt;
    return map;
}

} // namespace

std::optional<QVariantList> validatedStringArray(const QVariant &value)
{
    return listWhere(value, isString);
}

std::optional<QVariantMap> validatedStringArrayDictionary(const QVariant &value)
{
    return mapWhere(value, [](const QVariant &v) { return validatedStringArray(v).has_value(); });
}

std::optional<QVariantMap> validatedNumberDictionary(const QVariant &value)
{
    return mapWhere(value, isPropertyListNumber);
}

std::optional<QVariantMap> validatedRecentEntry(const QVariant &value)
{
    // An entry has exactly src, incgen and inctm, or these and seltm. A missing key yields an
    // invalid QVariant, which fails its type check, so with four keys the fourth can only be
    // seltm. An empty seltm list passes.
    if (!isMap(value))
        return std::nullopt;
    const QVariantMap entry = value.toMap();
    if (entry.size() != 3 && entry.size() != 4)
        return std::nullopt;
    if (!isString(entry.value(QStringLiteral("src"))) || !isBooleanNumber(entry.value(QStringLiteral("incgen")))
        || !isBooleanNumber(entry.value(QStringLiteral("inctm"))))
        return std::nullopt;
    if (entry.size() == 4 && !validatedStringArray(entry.value(QStringLiteral("seltm"))))
        return std::nullopt;
    return entry;
}

std::optional<QVariantList> validatedRecentEntryArray(const QVariant &value)
{
    // One bad entry makes the whole array count as absent; validatedRecentDictionary carries this
    // one level further, to all destinations.
    return listWhere(value, [](const QVariant &v) { return validatedRecentEntry(v).has_value(); });
}

std::optional<QVariantMap> validatedRecentDictionary(const QVariant &value)
{
    return mapWhere(value, [](const QVariant &v) { return validatedRecentEntryArray(v).has_value(); });
}

// ---- the recent lists ----

QStringList moveToFrontList(const QString &string, const QStringList &list, qsizetype maximum)
{
    if (list.isEmpty())
        return {string};
    QStringList result = list;
    if (list.contains(string)) {
        // The string is already the only element, so the order cannot change.
        if (list.size() == 1)
            return list;
        // All copies go, so a duplicate in the stored list disappears as well. With maximum 10,
        // moving B to the front of A, B, C gives B, A, C.
        result.removeAll(string);
    } else {
        // A list already at or over the maximum (an older or damaged setting)
        // is cut back so the new one fits.
        while (!result.isEmpty() && result.size() >= maximum)
            result.removeLast();
    }
    // With maximum 3, adding D to A, B, C first drops C and then gives D, A, B. The loop after
    // this covers the case where the string was already in an overlong list, and it stops at one
    // element, so the string stays even when maximum is 0.
    result.prepend(string);
    while (result.size() > maximum && result.size() > 1)
        result.removeLast();
    return result;
}

QVariantList pushRecentEntry(const QVariantMap &entry, const QVariantList &list, qsizetype maximum)
{
    // Entries are the same when their src is equal, whatever their flags, so a repeated job
    // replaces the old choice for that source.
    const QVariant src = entry.value(QStringLiteral("src"));
    QVariantList result;
    for (const QVariant &v : list)
        if (v.toMap().value(QStringLiteral("src")) != src)
            result.append(v);
    // Cutting comes after the old entry of this src is gone; the other way round, a full list
    // could lose one entry more than needed. Cutting to below maximum leaves room for the new
    // entry.
    while (!result.isEmpty() && result.size() >= maximum)
        result.removeLast();
    result.prepend(entry);
    return result;
}

// ---- AppPreferences ----

QVariantMap AppPreferences::combinedDefaults(const QVariantMap &defaultValues, const QVariantMap &resettable)
{
    QVariantMap combined = defaultValues;
    // insert replaces an existing value, so {a: 1, b: 2} with resettable {b: 3} gives {a: 1, b:
    // 3}.
    for (auto it = resettable.cbegin(); it != resettable.cend(); ++it)
        combined.insert(it.key(), it.value());
    return combined;
}

QVariantMap AppPreferences::resettableDefaults()
{
    return resourceDictionary(QStringLiteral("ResettablePreferences"));
}

void AppPreferences::setup()
{
    defaults().registerDefaults(
        combinedDefaults(resourceDictionary(QStringLiteral("DefaultPreferences")), resettableDefaults()));
}

QStringList AppPreferences::earlierPreferencesFolders()
{
    // The user's own folder comes before the system-wide ones, and firstRunOfVersion stops at the
    // first usable file, so the user's settings win.
    return QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
}

void AppPreferences::firstRunOfVersion(const QString &version, const QString &lastVersion)
{
    static const QString V151 = QStringLiteral("1.5.1");
    static const QString V18 = QStringLiteral("1.8");
    // True only when the update crosses 1.5.1. Going from 1.4 to 1.9 runs this block and the one
    // for 1.8; going from 1.6 to 1.9 runs only the latter.
    if (isOlderVersionString(lastVersion, V151) && !isOlderVersionString(version, V151)) {
        static const QStringList skipped{QStringLiteral("VXMessages.LastVersionViewed"),
                                         QStringLiteral("VXMessages.MessagesViewed"),
                                         QStringLiteral("VXMessages.Reminder"),
                                         QStringLiteral("VXMessages.TrackingStarted")};
        // The bundle identifier has no edition suffix to strip.
        const QString fileName = QStringLiteral("Preferences/org.plenar.Plenar.plist");
        PropertyListLimits limits;
        limits.maxBytes = UserDefaults::MaxFileBytes;
        for (const QString &folder : earlierPreferencesFolders()) {
            const QString path = folder + QLatin1Char('/') + fileName;
            const PropertyListFile old = readPropertyListFile(path, limits);
            // A file that is absent is passed over silently; one that cannot be used is logged.
            // Either way the search goes on with the next folder.
            if (!isMap(old.value)) {
                if (old.state != PropertyListFile::Missing)
                    DebugLog::logWithFormat("Earlier settings not taken over: %s",
                                            qPrintable(old.state == PropertyListFile::Read
                                                           ? path + QStringLiteral(": it holds no dictionary")
                                                           : old.error));
                continue;
            }
            const QVariantMap oldSettings = old.value.toMap();
            for (auto it = oldSettings.cbegin(); it != oldSettings.cend(); ++it) {
                if (it.key().startsWith(QStringLiteral("VXRatePrompter")) || skipped.contains(it.key()))
                    continue;
                QString key = it.key();
                // A key such as "Window.Plenar.Main" is taken over as "Window.Main".
                key.replace(QStringLiteral(".Plenar."), QStringLiteral("."));
                QString error;
                // A value that is refused is logged and the rest are still taken over.
                if (!defaults().setObject(key, it.value(), &error))
                    DebugLog::logWithFormat("Earlier settings: %s", qPrintable(error));
            }
            // Only the first folder with a dictionary counts; settings of several folders are not
            // mixed.
            break;
        }
    }
    // Stands after the takeover, so these two keys go even when the earlier file has just brought
    // them in.
    if (isOlderVersionString(lastVersion, V18) && !isOlderVersionString(version, V18)) {
        defaults().removeObject(QStringLiteral("ApplePersistenceIgnoreState"));
        defaults().removeObject(QStringLiteral("NSQuitAlwaysKeepsWindows"));
    }
}

bool AppPreferences::hasKey(const QString &key)
{
    return defaults().object(key).isValid();
}

bool AppPreferences::boolForKey(const QString &key)
{
    return boolValue(defaults().object(key));
}

void AppPreferences::setBool(bool value, const QString &key)
{
    defaults().setObject(key, QVariant(value));
}

qint64 AppPreferences::integerForKey(const QString &key)
{
    const QVariant v = defaults().object(key);
    // Converting a double outside the range of qint64 is undefined in C++, so NaN gives 0 and
    // values too large or too small give the nearest limit. Others lose their fraction: -2.7
    // becomes -2.
    if (v.typeId() == QMetaType::Double) {
        const double d = v.toDouble();
        if (d != d)
            return 0;
        // The bound is 2^63, one more than the largest qint64, since that largest value has no
        // exact double. The comparison therefore has to include equality.
        if (d >= 9.2233720368547758e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2233720368547758e18)
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(d);
    }
    if (isPropertyListNumber(v))
        return v.toLongLong();
    // Text that is not wholly a decimal integer gives 0: " 42 " is 42, but "42px" is 0.
    if (isString(v))
        return v.toString().trimmed().toLongLong();
    return 0;
}

void AppPreferences::setInteger(qint64 value, const QString &key)
{
    defaults().setObject(key, QVariant(value));
}

QPointF AppPreferences::pointForKey(const QString &key)
{
    const QVariant v = defaults().object(key);
    if (!isString(v)) {
        // A point of two largest doubles tells the caller that no point is stored, as (0, 0) is a
        // valid one.
        constexpr double far = std::numeric_limits<double>::max();
        return {far, far};
    }
    // "{x, y}": the first two numbers in the text; missing ones are 0.
    static const QRegularExpression number(QStringLiteral("[-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?"));
    // "{12.5, -3}" gives (12.5, -3), and "{7}" gives (7, 0). Further numbers are ignored.
    double coords[2] = {0, 0};
    int n = 0;
    auto it = number.globalMatch(v.toString());
    while (n < 2 && it.hasNext())
        coords[n++] = it.next().captured().toDouble();
    return {coords[0], coords[1]};
}

void AppPreferences::setPoint(const QPointF &point, const QString &key)
{
    // Writes the form that pointForKey reads, such as "{12.5, -3}".
    defaults().setObject(key, QStringLiteral("{%1, %2}").arg(pointString(point.x()), pointString(point.y())));
}

std::optional<QStringList> AppPreferences::stringArrayForKey(const QString &key)
{
    const auto list = validatedStringArray(defaults().object(key));
    if (!list)
        return std::nullopt;
    QStringList strings;
    strings.reserve(list->size());
    for (const QVariant &v : *list)
        strings.append(v.toString());
    return strings;
}

std::optional<QVariantMap> AppPreferences::dictionaryOfStringArrayForKey(const QString &key)
{
    return validatedStringArrayDictionary(defaults().object(key));
}

std::optional<QVariantMap> AppPreferences::dictionaryOfNumbersForKey(const QString &key)
{
    return validatedNumberDictionary(defaults().object(key));
}

std::optional<QVariantMap> AppPreferences::dictionaryOfRecentDictionaryArrayForKey(const QString &key)
{
    return validatedRecentDictionary(defaults().object(key));
}

void AppPreferences::addObserver(QObject *observer, const QString &key,
                                 std::function<void(const QVariant &, const QVariant &)> handler)
{
    // valueChanged reports changes of all keys, so the lambda filters by name. observer is the
    // context of the connection: Qt runs the handler in its thread and disconnects when it is
    // destroyed.
    QObject::connect(&defaults(), &UserDefaults::valueChanged, observer,
                     [key, handler = std::move(handler)](const QString &changed, const QVariant &newValue,
                                                         const QVariant &oldValue) {
                         if (changed == key)
                             handler(newValue, oldValue);
                     });
}

std::optional<bool> AppPreferences::tardisStatusForDisc(const QString &discUUID)
{
    // nullopt means that nothing is known about the disc, which callers must keep apart from a
    // stored false.
    const auto statuses = dictionaryOfNumbersForKey(DazadiStatus);
    if (!statuses)
        return std::nullopt;
    const auto it = statuses->constFind(discUUID);
    if (it == statuses->cend())
        return std::nullopt;
    return it.value().toDouble() != 0;
}

void AppPreferences::setTardisStatus(bool status, const QString &discUUID)
{
    // The dictionary is read, changed and written back whole. If the stored one fails the check,
    // the new one starts empty and holds only this disc.
    QVariantMap statuses = dictionaryOfNumbersForKey(DazadiStatus).value_or(QVariantMap());
    statuses.insert(discUUID, QVariant(status));
    defaults().setObject(DazadiStatus, statuses);
}

void AppPreferences::clearDazadiStatus()
{
    // Stores an empty dictionary, after which each disc reads as nullopt.
    defaults().setObject(DazadiStatus, QVariantMap());
}

void AppPreferences::updateRecentSrc(const QString &srcUUID, const QString &dstUUID, bool timeMachine,
                                     bool generalFiles, const std::optional<QStringList> &selectedBackups)
{
    // A missing or damaged list counts as empty. The result decides below which destinations keep
    // their sources.
    const QStringList destinations =
        moveToFrontList(dstUUID, stringArrayForKey(RecentDst).value_or(QStringList()), RecentMaximum);
    defaults().setObject(RecentDst, destinations);

    QVariantMap entry{{QStringLiteral("src"), srcUUID},
                      {QStringLiteral("incgen"), generalFiles},
                      {QStringLiteral("inctm"), timeMachine}};
    // An empty selection is left out like an absent one, so the entry then has three keys.
    if (selectedBackups && !selectedBackups->isEmpty())
        entry.insert(QStringLiteral("seltm"), *selectedBackups);

    const QVariant current = defaults().object(RecentSrc);
    // Without a usable dictionary there is nothing to carry over, so only this destination is
    // written.
    if (!isMap(current)) {
        defaults().setObject(RecentSrc, QVariantMap{{dstUUID, QVariantList{entry}}});
        return;
    }
    const QVariantMap old = current.toMap();
    // Built anew from destinations and not changed in place, so a destination that has just
    // dropped off the list of ten loses its sources too, and RecentSrc cannot grow without limit.
    QVariantMap updated;
    for (const QString &dst : destinations) {
        // Only the job's destination gets the new entry; another destination
        // keeps its list, or an empty one when it has none (or a damaged one).
        const QVariantList list = old.contains(dst) ? validatedRecentEntryArray(old.value(dst)).value_or(QVariantList())
                                                    : QVariantList();
        updated.insert(dst, dst == dstUUID ? pushRecentEntry(entry, list, RecentMaximum) : list);
    }
    defaults().setObject(RecentSrc, updated);
}

} // namespace plenar
