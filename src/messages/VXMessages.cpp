/*
 * Runs the news check as a round: a timer that runs out leads to a reachability test, a download,
 * the choice of one entry, an alert and then the next timer. The methods that end a round put the
 * state back to idle, store a new starting date in the user defaults and, where a further check is
 * due, arm a timer. The manual check has its own download and its own flag, but joins the same
 * path once its dictionary has arrived; from there a flag decides whether a failure or an empty
 * result is reported to the user or only leads to another check. While an alert is up or waiting
 * for its turn, the presenting state keeps timers from starting another round.
 */
#include "VXMessages.h"

#include "messages/Reachability.h"
#include "messages/VXSimpleBaton.h"

#include "kit/AppPreferences.h"
#include "kit/ApplicationXtras.h"
#include "kit/DebugLog.h"
#include "kit/Localized.h"
#include "kit/MainThread.h"
#include "kit/NotificationCenter.h"
#include "kit/VXVersionUtilities.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace plenar {

const QString VXMessages::UnblockNotification = QStringLiteral("VXMessagesUnblockNotification");
const QString VXMessages::LastVersionViewedKey = QStringLiteral("VXMessages.LastVersionViewed");
const QString VXMessages::TrackingStartedKey = QStringLiteral("VXMessages.TrackingStarted");
const QString VXMessages::ReminderKey = QStringLiteral("VXMessages.Reminder");
const QString VXMessages::MessagesViewedKey = QStringLiteral("VXMessages.MessagesViewed");
const QString VXMessages::CheckAutomaticallyKey = QStringLiteral("VXMessages_CheckAutomatically");

namespace {

const QString DidFinishLaunching = QStringLiteral("NSApplicationDidFinishLaunchingNotification");
const QString WillTerminate = QStringLiteral("NSApplicationWillTerminateNotification");
const QString DidBecomeActive = QStringLiteral("NSApplicationDidBecomeActiveNotification");

QMutex clockMutex;
// Built on first use, so it does not depend on the order in which static objects are set up. Hold
// clockMutex while touching it.
std::function<QDateTime()> &clock()
{
    static std::function<QDateTime()> c;
    return c;
}

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// A link from the network is shown in the log only in part.
QString shortened(const QString &text)
{
    return text.size() > 200 ? text.left(200) + QStringLiteral("…") : text;
}

} // namespace

QString messagesLocalizedString(const QString &key)
{
    return appLocalizedString(key, QStringLiteral("VXMessages"));
}

void VXMessages::setClock(std::function<QDateTime()> c)
{
    QMutexLocker lock(&clockMutex);
    clock() = std::move(c);
}

QDateTime VXMessages::now()
{
    // The clock is copied under the lock and called after it is released, so a clock function that
    // itself calls setClock() does not deadlock on the mutex.
    std::function<QDateTime()> c;
    {
        QMutexLocker lock(&clockMutex);
        c = clock();
    }
    return c ? c() : QDateTime::currentDateTimeUtc();
}

VXMessages *VXMessages::sharedInstance()
{
    // The application object owns the checker and deletes it. The QPointer then turns null, so a
    // later call makes a new one and does not return a dangling pointer.
    static QPointer<VXMessages> shared;
    if (!shared)
        shared = new VXMessages(QCoreApplication::instance());
    return shared;
}

VXMessages::VXMessages(QObject *parent)
    : QObject(parent), applicationName_(plenar::applicationName()), applicationVersion_(QStringLiteral(PLENAR_VERSION))
{
    setupMessagesURL();
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.addObserver(DidFinishLaunching, nullptr, this, [this](const Notification &) { applicationLaunched(); });
    center.addObserver(WillTerminate, nullptr, this, [this](const Notification &) { applicationWillTerminate(); });
    // The server's host is a setting too.
    connect(&defaults(), &UserDefaults::valueChanged, this, [this](const QString &key) {
        if (key == MessagesSettings::ServerHostKey)
            setupMessagesURL();
    });
}

VXMessages::~VXMessages()
{
    // Both downloads were given this object as their callback, so they are cancelled before it
    // goes away.
    cancelTimer();
    if (downloader_)
        downloader_->cancel();
    if (manualDownloader_)
        manualDownloader_->cancel();
}

void VXMessages::setMessageID(const QString &messageID)
{
    messageID_ = messageID;
    setupMessagesURL();
}

void VXMessages::setAppStoreID(quint64 appStoreID)
{
    appStoreID_ = appStoreID;
    setupMessagesURL();
}

// The message ID wins over the store ID, and the store ID over the application name: with no
// message ID and store ID 42 the path is /Messages/id42.plist. Needed again whenever one of the
// IDs or the server's host changes.
void VXMessages::setupMessagesURL()
{
    QString name;
    if (!messageID_.isEmpty())
        name = messageID_ + QStringLiteral(".plist");
    else if (appStoreID_ != 0)
        name = QStringLiteral("id%1.plist").arg(appStoreID_);
    else
        name = applicationName_ + QStringLiteral(".plist");
    // Encoding the whole name also covers a slash, so the name stays one path segment; "My
    // App.plist" becomes "My%20App.plist".
    messagesURL_ = serverURL(QStringLiteral("/Messages/") + QString::fromLatin1(QUrl::toPercentEncoding(name)));
}

void VXMessages::setBlockMessages(bool flag)
{
    if (flag == blockMessages_)
        return;
    // Written before the notification goes out, because a waiting displayMessages() runs again in
    // answer to it and reads this flag.
    blockMessages_ = flag;
    if (!flag)
        NotificationCenter::defaultCenter().post(UnblockNotification, this);
}

QString VXMessages::lastVersionViewed() const
{
    // A stored value of another type counts as no version at all and gives an empty string.
    const QVariant v = defaults().object(LastVersionViewedKey);
    return v.typeId() == QMetaType::QString ? v.toString() : QString();
}

void VXMessages::setLastVersionViewed(const QString &version)
{
    defaults().setObject(LastVersionViewedKey, version);
}

QDateTime VXMessages::trackingStarted() const
{
    // A missing or mistyped date comes back invalid, which setupTrigger() takes as "start counting
    // now".
    const QVariant v = defaults().object(TrackingStartedKey);
    return v.typeId() == QMetaType::QDateTime ? v.toDateTime() : QDateTime();
}

void VXMessages::setTrackingStarted(const QDateTime &date)
{
    defaults().setObject(TrackingStartedKey, date);
}

bool VXMessages::isReminder() const
{
    return AppPreferences::boolForKey(ReminderKey);
}

void VXMessages::setReminder(bool flag)
{
    defaults().setObject(ReminderKey, flag);
}

// The stored value may be a plain number, an archived set or absent. An empty optional means that
// no message has been seen; it is not the same as the default set at the end, which already holds
// index 0.
std::optional<IndexSet> VXMessages::messagesViewed() const
{
    const QVariant v = defaults().object(MessagesViewedKey);
    if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Double) {
        // The bounds come before the cast, because converting a double outside the range of
        // quint64 is undefined: -3 becomes 0, and from 1.8e19 up the largest quint64 is taken.
        const double n = std::max(0.0, v.toDouble());
        const quint64 count = n >= 1.8e19 ? std::numeric_limits<quint64>::max() : quint64(n);
        IndexSet set = IndexSet::withIndexesInRange(0, count);
        DebugLog::msgWithFormat("last %llu -> %s\n", static_cast<unsigned long long>(count),
                                qPrintable(set.description()));
        return set;
    }
    if (v.typeId() == QMetaType::QByteArray) {
        std::optional<IndexSet> set = IndexSet::unarchive(v.toByteArray());
        DebugLog::msgWithFormat("last data -> %s\n", qPrintable(describe(set)));
        return set;
    }
    IndexSet set;
    set.addIndex(0);
    DebugLog::msgWithFormat("no last -> %s\n", qPrintable(set.description()));
    return set;
}

void VXMessages::setMessagesViewed(const std::optional<IndexSet> &set)
{
    DebugLog::msgWithFormat("last <- %s\n", qPrintable(describe(set)));
    defaults().setObject(MessagesViewedKey, IndexSet::archive(set));
}

bool VXMessages::checkAutomatically() const
{
    return AppPreferences::boolForKey(CheckAutomaticallyKey);
}

// Timers

QList<double> VXMessages::pendingTimerIntervals() const
{
    QList<double> intervals;
    for (const Pending &p : timers_)
        intervals.append(p.interval);
    return intervals;
}

// Takes a due date and not a length, so that a wait done in steps can work out afresh what is
// left. A date already past gives a wait of 0 ms.
void VXMessages::armTimer(const QDateTime &due)
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    const qint64 ms = std::max<qint64>(0, now().msecsTo(due));
    // A timer counts in milliseconds of an int; a longer wait goes in steps.
    const bool stepped = ms > std::numeric_limits<int>::max();
    timer->setInterval(int(std::min<qint64>(ms, std::numeric_limits<int>::max())));
    connect(timer, &QTimer::timeout, this, [this, timer, due, stepped] {
        // 30 days are 2,592,000,000 ms, more than the 2,147,483,647 an int holds. The first timer
        // runs for about 24.8 days, then this branch arms another for the remaining 5.1 or so. The
        // entry leaves timers_ before its timer is deleted, so that cancelTimer() never meets a
        // dead pointer.
        if (stepped) {
            timers_.removeIf([timer](const Pending &p) { return p.timer == timer; });
            timer->deleteLater();
            armTimer(due);
            return;
        }
        timeExpired();
    });
    timer->start();
    timers_.append({timer, double(ms) / 1000.0});
}

// Counts the interval from the stored starting date, so time spent with the application closed
// counts too. A caller that wants the full interval from now must set the starting date first.
void VXMessages::setupTrigger(double interval)
{
    timeLimitExpired_ = false;
    QDateTime started = trackingStarted();
    if (!started.isValid())
        started = now();
    // With a start two days ago and an interval of 604800 s, -172800 + 604800 leaves 432000 s. An
    // overdue check gives zero or less and is raised to 0.1 s; the negated comparison catches NaN
    // as well.
    double delay = double(now().msecsTo(started)) / 1000.0 + interval;
    if (!(delay > 0))
        delay = 0.1;
    DebugLog::msgWithFormat("messages: next check in %.1f s\n", delay);
    // The cap keeps the milliseconds at 1e15 or below, well inside a qint64.
    armTimer(now().addMSecs(qint64(std::llround(std::min(delay, 1e12) * 1000.0))));
}

// A first launch or a new version checks after 30 s at most. A pending reminder comes back almost
// at once on launch, even if the time between reminders is not over. Otherwise the rest of the
// regular interval is waited out.
void VXMessages::setupStartupCheck(bool startup)
{
    if (startup)
        setupTrigger(30.0);
    else if (isReminder())
        setupTrigger(0.1);
    else
        setupTrigger(timeBetweenChecks_);
}

// Ends a round with nothing left to do. The date is stored even when automatic checks are off;
// only the timer depends on that setting.
void VXMessages::setupNextCheck()
{
    setState(MessagesStateIdle);
    setTrackingStarted(now());
    setReminder(false);
    networkRetries_ = 0;
    if (checkAutomatically())
        setupTrigger(timeBetweenChecks_);
}

// The stored reminder flag lets setupStartupCheck() bring the message back at the next launch.
// Within this run the timer does it, after a day by default.
void VXMessages::setupReminder()
{
    setState(MessagesStateIdle);
    setTrackingStarted(now());
    setReminder(true);
    networkRetries_ = 0;
    setupTrigger(timeBetweenReminders_);
}

// The first five failures in a row each lead to a new try after 30 s. The sixth goes to
// setupReminder(), which sets the count back to 0 and waits much longer.
void VXMessages::setupNetworkRetry()
{
    if (networkRetries_ >= 5) {
        setupReminder();
        return;
    }
    setState(MessagesStateIdle);
    setTrackingStarted(now());
    setReminder(false);
    ++networkRetries_;
    setupTrigger(30.0);
}

// Used to go on to the next unseen message and when automatic checks are switched on. The new
// starting date makes setupTrigger() arrive at 0.1 s.
void VXMessages::setupCheckASAP()
{
    setState(MessagesStateIdle);
    setTrackingStarted(now());
    setReminder(false);
    setupTrigger(0.1);
}

void VXMessages::timeExpired()
{
    // One expired timer clears the others too, so several pending timers lead to a single check.
    cancelTimer();
    timeLimitExpired_ = true;
    messageCheckIfNeeded();
}

void VXMessages::cancelTimer()
{
    // Possibly from inside one of them: stopped now, deleted later.
    for (const Pending &p : std::as_const(timers_)) {
        // Iterating over the const list avoids detaching it; the list is cleared only after the
        // loop, as the timers are still reached through it.
        p.timer->stop();
        p.timer->disconnect(this);
        p.timer->deleteLater();
    }
    timers_.clear();
}

void VXMessages::messageCheckIfNeeded()
{
    if (messageShouldCheckNow()) {
        cancelTimer();
        messageIfNetworkAvailable();
    }
}

bool VXMessages::messageShouldCheckNow() const
{
    // The expired flag stays set while a message is presented; the next setupTrigger() clears it.
    return state_ != MessagesStatePresenting && timeLimitExpired_;
}

// Decides whether this launch is special, then starts the schedule. A missing starting date marks
// the very first launch, so that key must be written here or every launch would look like the
// first.
void VXMessages::applicationLaunched()
{
    bool startup = false;
    if (!defaults().object(TrackingStartedKey).isValid()) {
        // The very first launch: nothing counts as seen, and the running
        // version needs no announcement.
        setState(MessagesStateIdle);
        setLastVersionViewed(applicationVersion_);
        setMessagesViewed(std::nullopt);
        setTrackingStarted(now());
        setReminder(false);
        networkRetries_ = 0;
        startup = true;
    } else if (isNewerVersionString(applicationVersion_, lastVersionViewed())) {
        // A user who already runs the new version need not be told of it. When an older version is
        // started the stored value stays, so the newer one already seen is not announced again.
        setLastVersionViewed(applicationVersion_);
        startup = true;
    }
    // The observer is added once, even if this method runs again.
    if (!applicationStarted_) {
        AppPreferences::addObserver(this, CheckAutomaticallyKey, [this](const QVariant &, const QVariant &) {
            if (!checkAutomatically())
                cancelTimer();
            else if (applicationStarted_)
                setupCheckASAP();
        });
    }
    applicationStarted_ = true;
    if (checkAutomatically())
        setupStartupCheck(startup);
}

void VXMessages::applicationWillTerminate()
{
    cancelTimer();
}

// Fetching

QNetworkRequest VXMessages::messagesRequest() const
{
    QNetworkRequest request(messagesURL_);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Qt takes a transfer time-out of 0 as none at all, so the lower bound of 1 ms keeps some
    // limit in force. The default of 10 s gives 10000.
    request.setTransferTimeout(int(std::clamp(fetchTimeout_ * 1000.0, 1.0, double(std::numeric_limits<int>::max()))));
    return request;
}

void VXMessages::messageIfNetworkAvailable()
{
    // One fetch at a time: the one on its way answers for this one too.
    if (fetching_)
        return;
    // Set before the reachability test and not only for the download, so that a second timer
    // cannot slip in between the two.
    fetching_ = true;
    Reachability::isHostSilentlyReachable(messagesURL_.host(), this, [this](bool reachable) {
        if (!reachable) {
            // Cleared before the retry is set up; otherwise the retry's own call would return at
            // the check above.
            fetching_ = false;
            DebugLog::logWithFormat("messages: %s is not reachable\n", qPrintable(messagesURL_.host()));
            setupNetworkRetry();
            return;
        }
        downloader_ = AsyncDownloadObject::dictionaryFromURLRequest(messagesRequest(), this);
        if (!downloader_)
            fetching_ = false;
    });
}

void VXMessages::downloadObject(AsyncDownloadObject *object, const Error &error)
{
    // Both kinds of download report here, and the object tells them apart. A failed manual check
    // is shown to the user, a failed automatic one is logged and tried again.
    if (object == manualDownloader_) {
        manualDownloader_ = nullptr;
        manualCheckFailed(error.fullDescription());
        return;
    }
    downloader_ = nullptr;
    fetching_ = false;
    DebugLog::logWithFormat("messages: fetching %s failed: %s\n", qPrintable(object->url().toDisplayString()),
                            qPrintable(error.fullDescription()));
    setupNetworkRetry();
}

void VXMessages::downloadObject(AsyncDownloadObject *object, const QVariantMap &dictionary)
{
    // Must be read before the pointer is cleared, as the comparison is the only sign of which
    // check this answers.
    const bool manual = object == manualDownloader_;
    if (manual)
        manualDownloader_ = nullptr;
    else {
        downloader_ = nullptr;
        fetching_ = false;
    }
    checkHaveMessageToDisplay(dictionary, manual);
}

// A file that cannot be read as messages is treated like a network failure in an automatic check,
// so it uses up the same five retries.
void VXMessages::checkHaveMessageToDisplay(const QVariantMap &dictionary, bool isManualCheck)
{
    Error error;
    const std::optional<MessagesFile> file = MessagesFile::fromDictionary(dictionary, &error);
    if (!file) {
        if (isManualCheck) {
            manualCheckFailed(error.fullDescription());
            return;
        }
        DebugLog::logWithFormat("messages: the file from %s is refused: %s\n", qPrintable(messagesURL_.toDisplayString()),
                                qPrintable(error.fullDescription()));
        setupNetworkRetry();
        return;
    }
    // The manual check stays marked as running until its file has been accepted;
    // manualCheckFailed() clears the mark on the other way out.
    if (isManualCheck)
        manualChecking_ = false;
    checkHaveMessageToDisplay(*file, isManualCheck);
}

// Picks what to show. A version newer than the last one viewed comes first; otherwise it is the
// first entry in file order that is unseen and whose limits include the running version. With
// minVers 1.2 and maxVers 1.4, version 1.4 still gets the message and 1.5 does not.
void VXMessages::checkHaveMessageToDisplay(const MessagesFile &file, bool isManualCheck)
{
    const std::optional<IndexSet> seen = messagesViewed();
    const MessageEntry *first = nullptr;
    quint64 applicable = 0;
    for (const MessageEntry &entry : file.messages) {
        if (seen && seen->contains(entry.newsID()))
            continue;
        if (entry.maxVers && isNewerVersionString(applicationVersion_, *entry.maxVers))
            continue;
        if (entry.minVers && isOlderVersionString(applicationVersion_, *entry.minVers))
            continue;
        if (!first)
            first = &entry;
        // Counting goes on after the first match, because the number still waiting decides how
        // soon the next check comes.
        ++applicable;
    }
    if (file.version && isNewerVersionString(file.version->idText(), lastVersionViewed())) {
        // The version is not among the counted entries, so with three that apply all three remain.
        // When a news entry is shown it is taken off, and two remain.
        displayMessages(*file.version, true, applicable, isManualCheck);
    } else if (applicable > 0) {
        displayMessages(*first, false, applicable - 1, isManualCheck);
    } else if (isManualCheck) {
        manualReportNoUpdate();
    } else {
        setupNextCheck();
    }
}

// Goes through the template once and never looks again at what it has inserted, so a percent sign
// inside a value stays as it is. With the values App, 1.2 and 1.3, "%1$@ %3$@" gives "App 1.3".
QString VXMessages::fillTitleTemplate(const QString &titleTemplate, const QStringList &values)
{
    QString out;
    qsizetype next = 0;
    const qsizetype n = titleTemplate.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = titleTemplate[i];
        if (c != QLatin1Char('%') || i + 1 >= n) {
            out += c;
            continue;
        }
        const QChar c1 = titleTemplate[i + 1];
        if (c1 == QLatin1Char('%')) {
            out += QLatin1Char('%');
            ++i;
        } else if (c1 == QLatin1Char('@') && next < values.size()) {
            // Only the plain form moves on to the next value; the numbered form leaves that
            // position alone.
            out += values[next++];
            ++i;
        } else if (c1 >= QLatin1Char('1') && c1 <= QLatin1Char('3') && i + 3 < n &&
                   titleTemplate[i + 2] == QLatin1Char('$') && titleTemplate[i + 3] == QLatin1Char('@') &&
                   c1.digitValue() <= values.size()) {
            out += values[c1.digitValue() - 1];
            i += 3;
        } else {
            // Only the percent sign is copied here and the next character gets its own turn, so
            // "%d", or a "%@" with no value left, comes out unchanged.
            out += c;
        }
    }
    return out;
}

// Shows the entry now or puts it off. Each obstacle registers a one-time observer and returns; the
// observer calls this method again from the top, so all conditions are tested afresh.
void VXMessages::displayMessages(const MessageEntry &entry, bool isVersion, quint64 remaining, bool isManualCheck)
{
    setState(MessagesStatePresenting);
    infoDict_ = entry;
    showingVersion_ = isVersion;
    moreCount_ = remaining;

    MessagesInterface *ui = MessagesInterface::shared();
    const QPointer<VXMessages> self(this);
    // Captures the entry by value, because the file it came from may be gone when the notification
    // arrives. The QPointer covers the checker itself.
    const auto again = [self, entry, isVersion, remaining, isManualCheck](const Notification &) {
        if (self)
            self->displayMessages(entry, isVersion, remaining, isManualCheck);
    };
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // Tested before the baton is requested, as is the block below, so that the baton is not held
    // while waiting for the user or for the unblocking.
    if (!isAccessory() && messageOnlyWhenActive_ && ui && !ui->applicationIsActive()) {
        observeOnce(center, DidBecomeActive, QCoreApplication::instance(), again);
        return;
    }
    if (blockMessages_) {
        observeOnce(center, UnblockNotification, this, again);
        return;
    }
    // The flag keeps a repeated call from requesting a baton this checker already holds, which
    // would be refused.
    if (useBaton_ && !batonAcquired_) {
        VXSimpleBaton *baton = VXSimpleBaton::sharedInstance();
        if (!baton->request()) {
            observeOnce(center, VXSimpleBaton::AvailableNotification, baton, again);
            return;
        }
        batonAcquired_ = true;
    }

    QString title;
    if (entry.title)
        title = *entry.title;
    else
        title = messagesLocalizedString(QStringLiteral("VXMessages.NewVersion"));
    title = fillTitleTemplate(title, {applicationName_, applicationVersion_, entry.idText()});

    MessagesInterface::AlertContent content;
    content.messageText = title;
    content.informativeText = entry.info;
    const qsizetype actions = entry.actions.size();
    // With no actions, or more than three, the alert gets a single OK button.
    if (actions >= 1 && actions <= 3) {
        for (const MessageAction &a : entry.actions)
            content.buttons.append(a.label);
    } else {
        content.buttons.append(messagesLocalizedString(QStringLiteral("VXMessages.OK")));
    }
    alert_ = content;

    if (!ui) {
        // Nothing to show it in: it stays unseen for the next regular check.
        DebugLog::log(QStringLiteral("messages: no window to show a message in\n"));
        infoDict_.reset();
        // The flag is cleared together with the hand-back, because handing back a baton that is
        // not in use throws.
        if (std::exchange(batonAcquired_, false))
            VXSimpleBaton::sharedInstance()->handback();
        setupNextCheck();
        return;
    }
    const MessagesInterface::Presentation how = isManualCheck ? MessagesInterface::PresentApplicationModal
                                                : modalMessaging_ ? MessagesInterface::PresentSheet
                                                                  : MessagesInterface::PresentModeless;
    // infoDict_, showingVersion_ and moreCount_ are all set by now, so alertDidEnd() finds them
    // even if the answer comes before this call returns.
    ui->presentAlert(content, how, [self](qint64 code) {
        if (self)
            self->alertDidEnd(code);
    });
}

// Carries out the chosen button, records the entry as seen, sets up the next check and gives back
// the baton.
void VXMessages::alertDidEnd(qint64 returnCode)
{
    if (!infoDict_)
        return;
    // Taking the entry out makes a second call for the same alert do nothing.
    const MessageEntry entry = *std::exchange(infoDict_, std::nullopt);
    // The second action answers to AlertOtherReturn and the third to AlertAlternateReturn; any
    // other code means the first.
    const qsizetype index = returnCode == MessagesInterface::AlertOtherReturn       ? 1
                            : returnCode == MessagesInterface::AlertAlternateReturn ? 2
                                                                                    : 0;
    // Stays at dismiss when the entry has no action for the button. The pointer below is therefore
    // set whenever the switch reaches a case that uses it.
    MessageActionKind kind = MessageActionDismiss;
    const MessageAction *action = nullptr;
    if (index < entry.actions.size()) {
        action = &entry.actions[index];
        kind = clampMessageAction(action->action);
    }
    switch (kind) {
    case MessageActionOpenURL:
        openMessageLink(action->url);
        break;
    case MessageActionOpenAppStorePage:
        openAppPageInMAS(action->storeID.value_or(appStoreID_));
        break;
    default:
        break;
    }
    // The entry is not marked as seen here, so the reminder finds it again.
    if (kind == MessageActionRemindLater) {
        setupReminder();
    } else {
        // Versions and news are remembered apart: a version by its text, a news entry by adding
        // its ID to the set. An empty optional starts a new set.
        if (showingVersion_) {
            setLastVersionViewed(entry.idText());
        } else {
            IndexSet seen = messagesViewed().value_or(IndexSet());
            seen.addIndex(entry.newsID());
            setMessagesViewed(seen);
        }
        // After a plain dismissal the next message follows in 0.1 s. After another action, such as
        // opening a page, the rest wait for the reminder, so that no alert comes up over what was
        // just opened.
        if (moreCount_ > 0) {
            if (kind == MessageActionDismiss)
                setupCheckASAP();
            else
                setupReminder();
        } else {
            setupNextCheck();
        }
    }
    if (batonAcquired_) {
        VXSimpleBaton::sharedInstance()->handback();
        batonAcquired_ = false;
    }
}

void VXMessages::openMessageLink(const std::optional<QString> &link)
{
    MessagesInterface *ui = MessagesInterface::shared();
    // A button without a link of its own leads to the project's home page, if one is set.
    if (!link) {
        const QUrl home = settingURL(MessagesSettings::HomePageKey);
        if (ui && home.isValid())
            ui->openURL(home);
        return;
    }
    // A link from the network opens only as https: nothing else may start
    // another program or reach a local file.
    const QUrl url(*link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        DebugLog::logWithFormat("messages: link refused, not an https URL: \"%s\"\n", qPrintable(shortened(*link)));
        return;
    }
    if (ui)
        ui->openURL(url);
}

void VXMessages::openAppPageInMAS(quint64 identifier)
{
    // There is no store application: the project's download page stands in.
    const QUrl page = settingURL(MessagesSettings::DownloadPageKey);
    // The identifier is only logged; the page opened is the same for all of them.
    DebugLog::logWithFormat("messages: store page %llu, opening %s\n", static_cast<unsigned long long>(identifier),
                            qPrintable(page.toDisplayString()));
    if (page.isValid() && page.scheme() == QLatin1String("https"))
        if (MessagesInterface *ui = MessagesInterface::shared())
            ui->openURL(page);
}

// The manual check

void VXMessages::checkNow()
{
    MessagesInterface *ui = MessagesInterface::shared();
    // An open modeless alert is closed even if a manual check is already running and this call
    // does nothing more.
    if (ui)
        ui->dismissModeless();
    if (manualChecking_)
        return;
    // Separate from fetching_, so a manual check can start while an automatic fetch is on its way.
    manualChecking_ = true;
    Reachability::isHostSilentlyReachable(messagesURL_.host(), this, [this](bool reachable) {
        if (!reachable) {
            manualChecking_ = false;
            DebugLog::logWithFormat("messages: %s is not reachable\n", qPrintable(messagesURL_.host()));
            if (MessagesInterface *ui = MessagesInterface::shared())
                ui->runReport(messagesLocalizedString(QStringLiteral("VXMessages.NoCheckPossible")),
                              messagesLocalizedString(QStringLiteral("VXMessages.NoNetwork")));
            return;
        }
        manualDownloader_ = AsyncDownloadObject::dictionaryFromURLRequest(messagesRequest(), this);
        if (!manualDownloader_)
            manualCheckFailed(QStringLiteral("no download could be started"));
    });
}

// The common end of a manual check that reached the network stage but got no usable file. The
// reason goes to the log, the user sees a general text.
void VXMessages::manualCheckFailed(const QString &why)
{
    manualChecking_ = false;
    DebugLog::logWithFormat("messages: the manual check of %s failed: %s\n", qPrintable(messagesURL_.toDisplayString()),
                            qPrintable(why));
    if (MessagesInterface *ui = MessagesInterface::shared())
        ui->runReport(messagesLocalizedString(QStringLiteral("VXMessages.NoCheckPossible")),
                      messagesLocalizedString(QStringLiteral("VXMessages.NoServer")));
}

void VXMessages::manualReportNoUpdate()
{
    // Holds off scheduled checks while the report runs. setupNextCheck() then returns to idle and
    // counts the regular interval from now.
    setState(MessagesStatePresenting);
    if (MessagesInterface *ui = MessagesInterface::shared())
        ui->runReport(messagesLocalizedString(QStringLiteral("VXMessages.NoMessages")), std::nullopt);
    setupNextCheck();
}

} // namespace plenar
