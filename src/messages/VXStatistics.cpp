/*
 * Keeps a fetched configuration going through two asynchronous steps and then lets it drop. The
 * constructor only subscribes to the launch notification; applicationLaunched then registers the
 * settings observer and starts a check if the setting is already on. A check looks up whether the
 * host can be reached and, if so, starts a download that reports to one of the two downloadObject
 * overloads. The recording hooks have empty bodies.
 */
#include "VXStatistics.h"

#include "messages/MessagesInterface.h"
#include "messages/Reachability.h"

#include "kit/AppPreferences.h"
#include "kit/DebugLog.h"
#include "kit/NotificationCenter.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>

namespace plenar {

const QString VXStatistics::CollectKey = QStringLiteral("VXStatistics_Collect");
const QString VXStatistics::CollectNeedsInstallKey = QStringLiteral("VXStatistics_CollectNeedsInstall");

namespace {
// One lock for every caller ("checkGlobalAndStart lock").
QMutex checkGlobalAndStartLock;
} // namespace

VXStatistics *VXStatistics::sharedInstance()
{
    // The application object owns the instance. The guarded pointer turns null when that owner
    // deletes it, so a later call makes a new one instead of returning a dead address.
    static QPointer<VXStatistics> shared;
    if (!shared)
        shared = new VXStatistics(QCoreApplication::instance());
    return shared;
}

VXStatistics::VXStatistics(QObject *parent) : QObject(parent)
{
    NotificationCenter::defaultCenter().addObserver(QStringLiteral("NSApplicationDidFinishLaunchingNotification"),
                                                    nullptr, this,
                                                    [this](const Notification &) { applicationLaunched(); });
}

QUrl VXStatistics::configurationURL()
{
    return serverURL(QStringLiteral("/Statistics/Configuration.plist"));
}

void VXStatistics::applicationLaunched()
{
    // This method is public and can run more than once; the flag keeps a second run from
    // registering a second observer, which would queue every check twice.
    if (!observing_) {
        observing_ = true;
        AppPreferences::addObserver(this, CollectKey, [this](const QVariant &, const QVariant &) {
            // Served on the main thread, whichever thread changed the setting.
            if (AppPreferences::boolForKey(CollectKey)) {
                // Marked before the test below, so the mark is set even when no check gets queued.
                AppPreferences::setBool(true, CollectNeedsInstallKey);
                if (!enabledThisRun_)
                    QMetaObject::invokeMethod(this, &VXStatistics::checkGlobalAndStart, Qt::QueuedConnection);
            } else {
                QMetaObject::invokeMethod(this, &VXStatistics::uninstallAndStop, Qt::QueuedConnection);
            }
        });
    }
    if (AppPreferences::boolForKey(CollectKey))
        checkGlobalAndStart();
}

void VXStatistics::checkGlobalAndStart()
{
    // QMutex is not recursive and the callback below takes this same lock, so the callback must
    // run after this function has returned.
    QMutexLocker lock(&checkGlobalAndStartLock);
    if (enabledThisRun_)
        return;
    const QUrl url = configurationURL();
    // The look-up runs on a worker; the download starts back here, under the lock again.
    Reachability::isHostSilentlyReachable(url.host(), this, [this, url](bool reachable) {
        QMutexLocker lock(&checkGlobalAndStartLock);
        if (!reachable) {
            DebugLog::logWithFormat("statistics: %s is not reachable\n", qPrintable(url.host()));
            return;
        }
        AsyncDownloadObject::dictionaryFromURL(url, this);
    });
}

void VXStatistics::uninstallAndStop() {}

void VXStatistics::recordJobIncludeGeneral(bool, bool, const QStringList &, bool) {}

void VXStatistics::recordException(const Error &) {}

void VXStatistics::finishSession() {}

void VXStatistics::downloadObject(AsyncDownloadObject *, const Error &error)
{
    // A failure ends the attempt: nothing is retried here, and the next check comes from a launch
    // or from switching the setting on.
    DebugLog::msgWithFormat("statistics: no configuration: %s\n", qPrintable(error.fullDescription()));
}

void VXStatistics::downloadObject(AsyncDownloadObject *, const QVariantMap &)
{
    // The configuration is not used.
}

} // namespace plenar
