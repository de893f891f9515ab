#pragma once
// The message checker: on a schedule kept across launches it fetches the
// project's news from its server, picks the next message that applies to the
// running version and has not been seen (a new version first), shows it,
// carries out the chosen button and remembers what was seen. Main thread only.
#include "messages/AsyncDownloadObject.h"
#include "messages/IndexSet.h"
#include "messages/MessagesFile.h"
#include "messages/MessagesInterface.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <optional>

class QTimer;

namespace plenar {

class VXMessages : public QObject, public AsyncDownloadObjectCallback {
    Q_OBJECT
public:
    enum MessagesState { MessagesStateIdle = 0, MessagesStatePresenting = 1 };

    // The application's one checker, made on first use.
    static VXMessages *sharedInstance();
    // A checker of its own (the application uses only the shared one).
    explicit VXMessages(QObject *parent = nullptr);
    ~VXMessages() override;

    QString applicationName() const { return applicationName_; }
    void setApplicationName(const QString &name) { applicationName_ = name; }
    QString applicationVersion() const { return applicationVersion_; }
    void setApplicationVersion(const QString &version) { applicationVersion_ = version; }
    QString messageID() const { return messageID_; }
    void setMessageID(const QString &messageID);
    quint64 appStoreID() const { return appStoreID_; }
    void setAppStoreID(quint64 appStoreID);
    QUrl messagesURL() const { return messagesURL_; }
    double timeBetweenChecks() const { return timeBetweenChecks_; }
    void setTimeBetweenChecks(double seconds) { timeBetweenChecks_ = seconds; }
    double timeBetweenReminders() const { return timeBetweenReminders_; }
    void setTimeBetweenReminders(double seconds) { timeBetweenReminders_ = seconds; }
    bool messageOnlyWhenActive() const { return messageOnlyWhenActive_; }
    void setMessageOnlyWhenActive(bool flag) { messageOnlyWhenActive_ = flag; }
    bool modalMessaging() const { return modalMessaging_; }
    void setModalMessaging(bool flag) { modalMessaging_ = flag; }
    bool useBaton() const { return useBaton_; }
    void setUseBaton(bool flag) { useBaton_ = flag; }
    bool blockMessages() const { return blockMessages_; }
    // A change to false posts "VXMessagesUnblockNotification" (object: this).
    void setBlockMessages(bool flag);
    MessagesState state() const { return state_; }
    bool timeLimitExpired() const { return timeLimitExpired_; }
    void setTimeLimitExpired(bool flag) { timeLimitExpired_ = flag; }
    qint64 networkRetries() const { return networkRetries_; }
    bool applicationStarted() const { return applicationStarted_; }
    // The last message alert shown; kept after it ends.
    const std::optional<MessagesInterface::AlertContent> &alert() const { return alert_; }
    bool batonAcquired() const { return batonAcquired_; }
    quint64 moreCount() const { return moreCount_; }

    // Kept in the user defaults.
    QString lastVersionViewed() const;
    void setLastVersionViewed(const QString &version);
    QDateTime trackingStarted() const;
    void setTrackingStarted(const QDateTime &date);
    bool isReminder() const;
    void setReminder(bool flag);
    std::optional<IndexSet> messagesViewed() const;
    void setMessagesViewed(const std::optional<IndexSet> &set);
    bool checkAutomatically() const;

    // The menu's manual check.
    void checkNow();
    // The store page of kind 2: the project's download page here.
    void openAppPageInMAS(quint64 identifier);

    void downloadObject(AsyncDownloadObject *object, const Error &didFailWithError) override;
    bool respondsToDidFinishWithDictionary() const override { return true; }
    void downloadObject(AsyncDownloadObject *object, const QVariantMap &didFinishWithDictionary) override;

    void alertDidEnd(qint64 returnCode);

    void applicationLaunched();
    void applicationWillTerminate();

    // Timer and check steps.
    void setupTrigger(double interval);
    void setupStartupCheck(bool startup);
    void setupNextCheck();
    void setupReminder();
    void setupNetworkRetry();
    void setupCheckASAP();
    void timeExpired();
    void cancelTimer();
    void messageCheckIfNeeded();
    bool messageShouldCheckNow() const;
    void messageIfNetworkAvailable();
    void checkHaveMessageToDisplay(const QVariantMap &dictionary, bool isManualCheck);
    void checkHaveMessageToDisplay(const MessagesFile &file, bool isManualCheck);
    void displayMessages(const MessageEntry &entry, bool isVersion, quint64 remaining, bool isManualCheck);
    void manualReportNoUpdate();

    // The title template: "%@" takes the next value, "%N$@" (N from 1 to 3)
    // the Nth, "%%" gives "%"; everything else stays as it is.
    static QString fillTitleTemplate(const QString &titleTemplate, const QStringList &values);

    // The clock the schedule is kept by (tests set their own); none restores the system's.
    static void setClock(std::function<QDateTime()> clock);
    static QDateTime now();
    // The delays of the pending timers, in seconds, in the order they were set.
    QList<double> pendingTimerIntervals() const;
    // The time-out of a fetch, 10 seconds.
    void setFetchTimeout(double seconds) { fetchTimeout_ = seconds; }
    // A fetch (automatic or manual) is on its way.
    bool isFetching() const { return fetching_ || manualChecking_; }

    static const QString UnblockNotification; // "VXMessagesUnblockNotification"
    static const QString LastVersionViewedKey, TrackingStartedKey, ReminderKey, MessagesViewedKey,
        CheckAutomaticallyKey;

private:
    void setupMessagesURL();
    void setState(MessagesState state) { state_ = state; }
    void armTimer(const QDateTime &due);
    void openMessageLink(const std::optional<QString> &link);
    void manualCheckFailed(const QString &why);
    QNetworkRequest messagesRequest() const;

    QString applicationName_;
    QString applicationVersion_;
    QString messageID_;
    quint64 appStoreID_ = 0;
    QUrl messagesURL_;
    double timeBetweenChecks_ = 604800.0;
    double timeBetweenReminders_ = 86400.0;
    bool messageOnlyWhenActive_ = true;
    bool modalMessaging_ = false;
    bool useBaton_ = true;
    bool blockMessages_ = false;
    MessagesState state_ = MessagesStateIdle;
    bool timeLimitExpired_ = false;
    qint64 networkRetries_ = 0;
    bool applicationStarted_ = false;
    QPointer<AsyncDownloadObject> downloader_;
    QPointer<AsyncDownloadObject> manualDownloader_;
    std::optional<MessagesInterface::AlertContent> alert_;
    bool batonAcquired_ = false;
    std::optional<MessageEntry> infoDict_;
    bool showingVersion_ = false;
    quint64 moreCount_ = 0;

    struct Pending {
        QTimer *timer;
        double interval;
    };
    QList<Pending> timers_;
    double fetchTimeout_ = 10.0;
    bool fetching_ = false;
    bool manualChecking_ = false;
};

QString messagesLocalizedString(const QString &key);

} // namespace plenar
