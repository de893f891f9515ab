#pragma once
// The statistics hooks. While the user takes part ("VXStatistics_Collect"),
// the configuration is fetched from the project's server at launch and when
// the setting is switched on, and then dropped; the recording hooks called
// at fixed points of a job do nothing.
#include "messages/AsyncDownloadObject.h"

#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

namespace plenar {

class VXStatistics : public QObject, public AsyncDownloadObjectCallback {
    Q_OBJECT
public:
    // Made first thing in main, so it exists before launching finishes.
    static VXStatistics *sharedInstance();
    explicit VXStatistics(QObject *parent = nullptr);

    // A job has been started.
    void recordJobIncludeGeneral(bool includeGeneral, bool includeTM, const QStringList &selections, bool doPartial);
    // A job has failed with this error.
    void recordException(const Error &error);
    // A job has ended, whatever the outcome.
    void finishSession();
    void checkGlobalAndStart();
    void uninstallAndStop();

    void downloadObject(AsyncDownloadObject *object, const Error &didFailWithError) override;
    bool respondsToDidFinishWithDictionary() const override { return true; }
    void downloadObject(AsyncDownloadObject *object, const QVariantMap &didFinishWithDictionary) override;

    void applicationLaunched();

    QVariantMap globalConfig() const { return globalConfig_; }
    bool enabledThisRun() const { return enabledThisRun_; }
    // "/Statistics/Configuration.plist" on the project's server.
    static QUrl configurationURL();

    static const QString CollectKey;             // "VXStatistics_Collect"
    static const QString CollectNeedsInstallKey; // "VXStatistics_CollectNeedsInstall"

private:
    QVariantMap globalConfig_;
    bool enabledThisRun_ = false;
    bool observing_ = false;
};

} // namespace plenar
