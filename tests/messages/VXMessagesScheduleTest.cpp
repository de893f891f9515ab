/*
 * Drives VXMessages through its scheduling, its stored bookkeeping and its title filling without
 * waiting for a real timer: a test calls a step or writes a setting, then reads the list of
 * pending intervals in seconds. The time comes from a clock function that returns the fixture's
 * own value, so remaining delays can be compared exactly. The settings in UserDefaults are shared
 * state, cleared around each fixture test, and several tests write them directly to stand for an
 * earlier run. One test also reads back the debug log file, and the title test needs no fixture at
 * all.
 */
#include "messages/VXMessages.h"

#include "MessagesTestSupport.h"

#include "kit/DebugLog.h"
#include "kit/NotificationCenter.h"
#include "platform/core/UserDefaults.h"

#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <memory>

using namespace plenar;

namespace {

const QDateTime T0 = QDateTime(QDate(2024, 3, 4), QTime(5, 6, 7), Qt::UTC);

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// The schedule by a clock that stands still at T0 unless a test moves it.
class VXMessagesScheduleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Settings are cleared and the clock replaced before the checker is made, so it starts
        // with neither leftovers nor real time. The clock reads the member at each call, which
        // lets a test move time by plain assignment.
        test::resetSettings();
        VXMessages::setClock([this] { return now; });
        checker = std::make_unique<VXMessages>();
        checker->setTimeBetweenChecks(604800.0);
        checker->setTimeBetweenReminders(14400.0);
    }
    void TearDown() override
    {
        // The checker goes first, while the clock it was given still works. The clock holds a
        // pointer to this fixture, so it has to be replaced before the fixture is destroyed.
        checker.reset();
        VXMessages::setClock({});
        test::resetSettings();
    }
    // Writes only the stored setting. A checker that has been launched reacts to the change by
    // itself, as the switching test below relies on.
    void setAutomatic(bool on) { defaults().setObject(VXMessages::CheckAutomaticallyKey, on); }

    QDateTime now = T0;
    std::unique_ptr<VXMessages> checker;
};

TEST_F(VXMessagesScheduleTest, EachStepSetsItsBookkeepingAndInterval)
{
    // One step with the state before it and the state expected after it. An empty interval list
    // means that the step must schedule nothing.
    struct Row {
        const char *name;
        bool automatic;
        bool storedReminder;
        int retriesBefore;
        std::function<void(VXMessages &)> step;
        QList<double> intervals;
        bool reminderAfter;
        qint64 retriesAfter;
    };
    // The retry rows walk the counter: none before gives 1, four before gives 5, and with five
    // before the sixth failure falls back to the 14400 s reminder, sets the reminder flag and
    // returns the counter to 0.
    const Row rows[] = {
        {"startup after a first launch", true, false, 0, [](VXMessages &m) { m.setupStartupCheck(true); }, {30.0}, false, 0},
        {"startup with a reminder pending", true, true, 0, [](VXMessages &m) { m.setupStartupCheck(false); }, {0.1}, true, 0},
        {"startup, regular", true, false, 0, [](VXMessages &m) { m.setupStartupCheck(false); }, {604800.0}, false, 0},
        {"next check", true, true, 3, [](VXMessages &m) { m.setupNextCheck(); }, {604800.0}, false, 0},
        {"next check, automatic checks off", false, true, 3, [](VXMessages &m) { m.setupNextCheck(); }, {}, false, 0},
        {"reminder, automatic checks off", false, false, 2, [](VXMessages &m) { m.setupReminder(); }, {14400.0}, true, 0},
        {"first retry", true, true, 0, [](VXMessages &m) { m.setupNetworkRetry(); }, {30.0}, false, 1},
        {"fifth retry", true, false, 4, [](VXMessages &m) { m.setupNetworkRetry(); }, {30.0}, false, 5},
        {"sixth failure", true, false, 5, [](VXMessages &m) { m.setupNetworkRetry(); }, {14400.0}, true, 0},
        {"as soon as possible", true, true, 2, [](VXMessages &m) { m.setupCheckASAP(); }, {0.1}, false, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        test::resetSettings();
        checker = std::make_unique<VXMessages>();
        checker->setTimeBetweenChecks(604800.0);
        checker->setTimeBetweenReminders(14400.0);
        setAutomatic(row.automatic);
        // The counter is brought to its starting value through real retries. The rows use at most
        // five, since a sixth would reset it.
        for (int i = 0; i < row.retriesBefore; ++i)
            checker->setupNetworkRetry();
        // Those retries left timers behind; without this they would appear in the list beside the
        // step's own.
        checker->cancelTimer();
        // Set after the retries because a retry clears the flag, as the "first retry" row shows.
        checker->setReminder(row.storedReminder);
        now = T0.addSecs(1000); // the steps that restart the clock start it here
        // With tracking starting at the current time, a regular startup check has the whole 604800
        // s left. Steps that leave the start alone and steps that restart it both end at this same
        // value.
        checker->setTrackingStarted(now);

        row.step(*checker);
        EXPECT_EQ(checker->pendingTimerIntervals(), row.intervals);
        EXPECT_EQ(checker->isReminder(), row.reminderAfter);
        EXPECT_EQ(checker->networkRetries(), row.retriesAfter);
        EXPECT_EQ(checker->trackingStarted(), now);
        EXPECT_EQ(checker->state(), VXMessages::MessagesStateIdle);
        EXPECT_FALSE(checker->timeLimitExpired());
        now = T0;
    }
}

TEST_F(VXMessagesScheduleTest, AStoredTrackingStartKeepsItsTime)
{
    setAutomatic(true);
    // 100 of the 604800 seconds have gone by, so 604700 remain.
    checker->setTrackingStarted(now.addSecs(-100));
    checker->setupStartupCheck(false);
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{604700.0});
    // A time already past gives an almost immediate check; pending timers stay.
    checker->setTrackingStarted(now.addDays(-30));
    // Thirty days are 2592000 s, more than the 604800 s interval, so the remainder would be
    // negative; 0.1 is used instead. The new timer is listed after the older one.
    checker->setupStartupCheck(false);
    EXPECT_EQ(checker->pendingTimerIntervals(), (QList<double>{604700.0, 0.1}));
    checker->cancelTimer();
    EXPECT_TRUE(checker->pendingTimerIntervals().isEmpty());
}

TEST_F(VXMessagesScheduleTest, SixFailedFetchesGiveFiveRetriesThenTheReminderInterval)
{
    QList<double> delays;
    // Seven rounds, one more than the limit needs, show that the counter starts afresh: the sixth
    // delay is 14400 and the seventh is 30 again. If no timer were pending, value(0) would yield 0
    // and fail the comparison.
    for (int i = 0; i < 7; ++i) {
        checker->setupNetworkRetry();
        delays.append(checker->pendingTimerIntervals().value(0));
        checker->cancelTimer();
    }
    EXPECT_EQ(delays, (QList<double>{30, 30, 30, 30, 30, 14400, 30}));
}

TEST_F(VXMessagesScheduleTest, FirstLaunchChecksAfterThirtySecondsWithNothingSeen)
{
    setAutomatic(true);
    checker->applicationLaunched();
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{30.0});
    EXPECT_EQ(checker->lastVersionViewed(), QStringLiteral(PLENAR_VERSION));
    EXPECT_EQ(checker->trackingStarted(), T0);
    // Nothing seen may be reported either as no set or as an empty one; both are accepted.
    const std::optional<IndexSet> seen = checker->messagesViewed();
    EXPECT_TRUE(!seen || seen->isEmpty());
    EXPECT_FALSE(checker->isReminder());
    EXPECT_TRUE(checker->applicationStarted());
}

TEST_F(VXMessagesScheduleTest, LaunchesAfterTheFirst)
{
    // Each interval is what is left of seven days: one day gone leaves 6 * 86400, three days gone
    // leave 4 * 86400. An upgrade or a pending reminder overrides that with 0.1, and a stored
    // version newer than the running one is kept.
    const struct {
        const char *name;
        const char *lastViewed;
        qint64 trackingAgo;
        bool reminder;
        double interval;
        const char *lastViewedAfter;
    } rows[] = {
        {"upgrade", "1.9.3", 3 * 86400, false, 0.1, PLENAR_VERSION},
        {"same version, regular check pending", PLENAR_VERSION, 86400, false, 6 * 86400.0, PLENAR_VERSION},
        {"same version, reminder pending", PLENAR_VERSION, 60, true, 0.1, PLENAR_VERSION},
        {"an older version runs", "9.0.0", 3 * 86400, false, 4 * 86400.0, "9.0.0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::resetSettings();
        setAutomatic(true);
        // The stored values are in place before the checker is made and launched, so it meets them
        // as leftovers of an earlier run.
        defaults().setObject(VXMessages::LastVersionViewedKey, QString::fromLatin1(row.lastViewed));
        defaults().setObject(VXMessages::TrackingStartedKey, T0.addSecs(-row.trackingAgo));
        defaults().setObject(VXMessages::ReminderKey, row.reminder);
        checker = std::make_unique<VXMessages>();
        checker->setTimeBetweenChecks(604800.0);
        checker->applicationLaunched();
        EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{row.interval});
        EXPECT_EQ(checker->lastVersionViewed(), QString::fromLatin1(row.lastViewedAfter));
    }
}

TEST_F(VXMessagesScheduleTest, SwitchingAutomaticChecksOffCancelsAndOnChecksAtOnce)
{
    setAutomatic(false);
    checker->applicationLaunched();
    EXPECT_TRUE(checker->pendingTimerIntervals().isEmpty());
    // No method of the checker is called here; the changed setting alone has to bring about the
    // check.
    setAutomatic(true);
    EXPECT_EQ(checker->pendingTimerIntervals(), QList<double>{0.1});
    checker->setupReminder();
    setAutomatic(false);
    EXPECT_TRUE(checker->pendingTimerIntervals().isEmpty()) << "a pending reminder ends too";

    // Before launching has finished a switch-on schedules nothing.
    auto early = std::make_unique<VXMessages>();
    // The setting was off until now, so this is a real change to on, and only the checker that was
    // never launched is examined.
    setAutomatic(true);
    EXPECT_TRUE(early->pendingTimerIntervals().isEmpty());
}

TEST_F(VXMessagesScheduleTest, TerminationCancelsEveryTimer)
{
    // Two timers are pending side by side, so cancelling just the latest would not pass.
    checker->setupReminder();
    checker->setupCheckASAP();
    ASSERT_EQ(checker->pendingTimerIntervals().size(), 2);
    NotificationCenter::defaultCenter().post(QStringLiteral("NSApplicationWillTerminateNotification"), nullptr);
    EXPECT_TRUE(checker->pendingTimerIntervals().isEmpty());
}

TEST_F(VXMessagesScheduleTest, ATimerFiringWhileAMessageIsPresentedDoesNotFetch)
{
    MessageEntry entry;
    entry.id = quint64(1);
    entry.title = QStringLiteral("Held back");
    // With messages blocked the entry stays in the presenting state, which is what the expiry
    // called by hand below has to meet.
    checker->setBlockMessages(true);
    checker->displayMessages(entry, false, 0, false);
    ASSERT_EQ(checker->state(), VXMessages::MessagesStatePresenting);
    checker->timeExpired();
    EXPECT_FALSE(checker->isFetching());
    EXPECT_TRUE(checker->pendingTimerIntervals().isEmpty());
}

TEST_F(VXMessagesScheduleTest, SeenMessagesAreReadFromEveryStoredForm)
{
    DebugLog::logAllMessages(true);
    QFile log(DebugLog::getLogFile());
    // The log may already hold text from other tests, so its size is noted and only what is added
    // from here on is searched.
    const qint64 start = QFileInfo(log).size();
    IndexSet twoFive;
    twoFive.addIndex(2);
    twoFive.addIndex(5);
    // A stored number is a count: 3 means indexes 0 to 2 are seen. An archive yields its own set,
    // unreadable data yields no set, and a missing value or a string, even "7", is read as index 0
    // alone.
    const struct {
        QVariant stored;
        std::optional<IndexSet> read;
        const char *line;
    } rows[] = {
        {QVariant(), IndexSet::withIndexesInRange(0, 1), "no last -> (0)"},
        {QVariant(qint64(3)), IndexSet::withIndexesInRange(0, 3), "last 3 -> (0-2)"},
        {QVariant(IndexSet::archive(twoFive)), twoFive, "last data -> (2 5)"},
        {QVariant(IndexSet::archive(std::nullopt)), std::nullopt, "last data -> (null)"},
        {QVariant(QByteArray("\x01garbage")), std::nullopt, "last data -> (null)"},
        {QVariant(QStringLiteral("7")), IndexSet::withIndexesInRange(0, 1), "no last -> (0)"},
    };
    for (const auto &row : rows) {
        defaults().setObject(VXMessages::MessagesViewedKey, row.stored);
        EXPECT_EQ(checker->messagesViewed(), row.read) << row.line;
    }
    checker->setMessagesViewed(twoFive);
    EXPECT_EQ(checker->messagesViewed(), twoFive);
    DebugLog::logAllMessages(false);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    log.seek(start);
    // The search ignores order and repetition, so the two rows that expect the same line can be
    // satisfied by one occurrence.
    const QByteArray text = log.readAll();
    for (const auto &row : rows)
        EXPECT_TRUE(text.contains(row.line)) << row.line;
    EXPECT_TRUE(text.contains("last <- (2 5)"));
}

TEST(VXMessagesTitle, TheTemplateIsFilledBySubstitutionAlone)
{
    // A plain %@ takes the next value, while a numbered one picks by position from 1 and does not
    // advance that order: "%2$@ then %@" gives the second value, then the first. Placeholders
    // beyond the three values stay as written. In "%%@" the pair is consumed first, leaving a
    // literal "%@".
    const QStringList values{"Plenar", "2.0.0", "17"};
    const struct {
        const char *in;
        const char *out;
    } rows[] = {
        {"News", "News"},
        {"%@ %@ %@", "Plenar 2.0.0 17"},
        {"%3$@ for %1$@", "17 for Plenar"},
        {"%2$@ then %@", "2.0.0 then Plenar"},
        {"100%% sure", "100% sure"},
        {"50% off", "50% off"},
        {"%d %s %x %4$@ %0$@", "%d %s %x %4$@ %0$@"},
        {"trailing %", "trailing %"},
        {"%@%@%@%@", "Plenar2.0.017%@"},
        {"%%@", "%@"},
        {"%1$", "%1$"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(VXMessages::fillTitleTemplate(QString::fromUtf8(row.in), values), QString::fromUtf8(row.out)) << row.in;
}

} // namespace
