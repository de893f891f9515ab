/*
 * Checks how a stopwatch formats, counts, locks and keeps its highest value. The fixture swaps the
 * watch's clock for a microsecond number that the tests move by hand, so elapsed time is exact. A
 * test moves that number with advance(), then has the watch read it through update() or stop(),
 * and then looks at the text or the counts. The free formatting functions are checked from tables,
 * and one test keeps the watch's own clock and shifts the time of day instead.
 */
#include "kit/ui/StopWatch.h"

#include "WallClockStep.h"

#include <QTimer>
#include <memory>

#include <gtest/gtest.h>

using namespace plenar;

TEST(StopWatchText, Forms)
{
    struct Case {
        // Microseconds when microSec is set, otherwise seconds: 3725 and 3725499999 both come out
        // as 01:02:05.
        quint64 count;
        // fixedWidth keeps hours, minutes and two digits each; without it leading zeros and empty
        // leading units go, so 65 gives 1:05 and 7 gives 7.
        bool microSec, fixedWidth;
        const char *text;
    } cases[] = {
        {0, false, true, "00:00:00"},
        {3725, false, true, "01:02:05"},
        {359999, false, true, "99:59:59"},
        {360000, false, true, "100:00:00"}, // past 99 hours: the true hours
        {1234567, false, true, "342:56:07"},
        {0, false, false, "0"},
        {7, false, false, "7"},
        {42, false, false, "42"},
        {60, false, false, "1:00"},
        {65, false, false, "1:05"},
        {3599, false, false, "59:59"},
        {3600, false, false, "1:00:00"},
        {3725, false, false, "1:02:05"},
        {36000, false, false, "10:00:00"},
        {360005, false, false, "100:00:05"},
        {1499999, true, false, "1"},
        {1500000, true, false, "2"},
        {3725499999, true, true, "01:02:05"},
        {3725500000, true, true, "01:02:06"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(elapsedTimeText(c.count, c.microSec, c.fixedWidth).toStdString(), c.text) << c.count;
}

TEST(StopWatchText, RoundingHalfUp)
{
    // The pairs sit on both sides of the half second: 1499999 stays at 1 and 1500000 goes up to 2,
    // where a plain division by 1000000 would give 1 for both.
    const std::pair<quint64, quint64> cases[] = {
        {0, 0}, {499999, 0}, {500000, 1}, {1499999, 1}, {1500000, 2}, {2000000, 2},
    };
    for (auto [micro, seconds] : cases)
        EXPECT_EQ(roundToSeconds(micro), seconds) << micro;
}

namespace {

class StopWatchTest : public ::testing::Test {
protected:
    // The lambda reads now afresh at each call, so changing the field is enough and the clock need
    // not be set again.
    void SetUp() override { watch.setClock([this] { return now; }); }
    // Moves the clock alone; the watch takes the new time in when update() or stop() is called.
    void advance(quint64 seconds) { now += seconds * 1000000; }
    std::string shown() const { return watch.value().toStdString(); }

    // Declared before watch and so destroyed after it, because the watch's clock reads this field.
    // The start is far from zero, so a count that left out subtracting the start time would be
    // plainly wrong.
    quint64 now = 1700000000ull * 1000000;
    StopWatch watch;
};

} // namespace

TEST_F(StopWatchTest, StartsOffAndRunsFromZero)
{
    EXPECT_FALSE(watch.isOn());
    EXPECT_FALSE(watch.isRunning());
    // An off watch shows an empty text, which tells it from a watch that is on at zero and shows
    // 00:00:00.
    EXPECT_EQ(shown(), "");
    EXPECT_TRUE(watch.fixedWidth());
    EXPECT_FALSE(watch.microSec());

    int runs = 0;
    QObject::connect(&watch, &StopWatch::startStopChanged, [&runs] { ++runs; });
    watch.start();
    EXPECT_TRUE(watch.isOn());
    EXPECT_TRUE(watch.isRunning());
    EXPECT_EQ(shown(), "00:00:00");
    ASSERT_NE(watch.timer(), nullptr);
    EXPECT_EQ(watch.timer()->interval(), 1000);
    EXPECT_TRUE(watch.timer()->isActive());
    EXPECT_EQ(runs, 1);

    const QTimer *timer = watch.timer();
    watch.start(); // twice: still one timer
    EXPECT_EQ(watch.timer(), timer);
    // Still 1: a start that changes nothing sends no signal either.
    EXPECT_EQ(runs, 1);

    advance(65);
    // No event loop runs in this test, so the one-second timer has no chance to fire and the
    // update is made by hand.
    watch.update();
    EXPECT_EQ(shown(), "00:01:05");
    EXPECT_EQ(watch.seconds(), 65u);
    EXPECT_EQ(watch.microseconds(), 65000000u);
}

TEST_F(StopWatchTest, StopKeepsTheCountAndStartContinues)
{
    watch.start();
    advance(65);
    // There is no update() before this: stop() itself has to count the 65 seconds since the start.
    watch.stop();
    EXPECT_TRUE(watch.isOn());
    EXPECT_FALSE(watch.isRunning());
    EXPECT_EQ(watch.timer(), nullptr);
    EXPECT_EQ(shown(), "00:01:05");

    // A second stop on a stopped watch that is on changes nothing.
    int values = 0;
    QObject::connect(&watch, &StopWatch::valueChanged, [&values] { ++values; });
    int runs = 0;
    QObject::connect(&watch, &StopWatch::startStopChanged, [&runs] { ++runs; });
    // Time that passes while the watch is stopped must not count. The total stays at 65, and the
    // 10 seconds after the next start make it 75, shown as 00:01:15.
    advance(100);
    watch.stop();
    EXPECT_EQ(values, 0);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(watch.rawValue(), 65u);

    watch.start();
    advance(10);
    watch.update();
    EXPECT_EQ(shown(), "00:01:15");
}

TEST_F(StopWatchTest, ResetWhileRunningRunsOnFromZero)
{
    watch.start();
    advance(30);
    // Both the count and the start of the running period must move to the present; if the old
    // start were kept, the display below would read 00:00:35 instead of 00:00:05.
    watch.reset();
    EXPECT_TRUE(watch.isRunning());
    EXPECT_EQ(shown(), "00:00:00");
    advance(5);
    watch.update();
    EXPECT_EQ(shown(), "00:00:05");
}

TEST_F(StopWatchTest, OffFromAnyStateAndBackOn)
{
    watch.start();
    watch.setIsLocked(true);
    int ons = 0;
    QObject::connect(&watch, &StopWatch::onOffChanged, [&ons] { ++ons; });
    // Locking has already stopped the watch, so off() meets a locked, stopped one and has to clear
    // the lock as well as the count.
    watch.off();
    EXPECT_FALSE(watch.isOn());
    EXPECT_FALSE(watch.isRunning());
    EXPECT_FALSE(watch.isLocked());
    EXPECT_EQ(watch.timer(), nullptr);
    EXPECT_EQ(shown(), "");
    EXPECT_EQ(ons, 1);

    // Stop on an off watch brings it on at zero.
    watch.stop();
    EXPECT_TRUE(watch.isOn());
    EXPECT_FALSE(watch.isRunning());
    EXPECT_EQ(shown(), "00:00:00");

    // The binding keys.
    watch.setOnOff(false);
    EXPECT_FALSE(watch.onOff());
    // Starting from off also switches the watch on, so one setter changes both properties.
    watch.setStartStop(true);
    EXPECT_TRUE(watch.startStop());
    EXPECT_TRUE(watch.onOff());
    watch.setStartStop(false);
    EXPECT_FALSE(watch.startStop());
    watch.setOnOff(true);
    EXPECT_TRUE(watch.onOff());
}

TEST_F(StopWatchTest, LockingStopsAndRefusesStarting)
{
    // Locking an off watch brings it on at zero.
    watch.setIsLocked(true);
    EXPECT_TRUE(watch.isOn());
    EXPECT_EQ(shown(), "00:00:00");
    // The refused start leaves the watch on and stopped; it is not remembered, and after unlocking
    // a new start() is needed.
    watch.start();
    EXPECT_FALSE(watch.isRunning());

    watch.setIsLocked(false);
    watch.start();
    advance(20);
    watch.setIsLocked(true); // stops, the period counted
    EXPECT_FALSE(watch.isRunning());
    EXPECT_EQ(watch.rawValue(), 20u);
    EXPECT_EQ(shown(), "00:00:20");
    // reset unlocks.
    watch.reset();
    EXPECT_FALSE(watch.isLocked());
}

TEST_F(StopWatchTest, DisplayOptions)
{
    watch.start();
    advance(3725);
    watch.update();
    // The text must change at once, without another update(), both here while running and below
    // while stopped.
    watch.setFixedWidth(false);
    EXPECT_EQ(shown(), "1:02:05");
    watch.stop();
    watch.setFixedWidth(true);
    EXPECT_EQ(shown(), "01:02:05");

    // Past 99 hours the display keeps counting hours.
    watch.start();
    // The 3725 seconds from before the stop are kept: 360000 + 3725 = 363725 seconds, or
    // 101:02:05.
    advance(100 * 3600);
    watch.update();
    EXPECT_EQ(shown(), "101:02:05");
}

TEST_F(StopWatchTest, TheTide)
{
    watch.setTrackTide(true);
    watch.start();
    advance(100);
    watch.update();
    watch.reset(); // the high mark stays while the watch is on
    // The new count of 40 is below the mark of 100, so the mark stays and the display still
    // follows the count.
    advance(40);
    watch.update();
    EXPECT_EQ(watch.rawHighValue(), 100u);
    EXPECT_EQ(watch.highSeconds(), 100u);
    EXPECT_EQ(shown(), "00:00:40");

    watch.setShowTide(true);
    EXPECT_EQ(shown(), "00:01:40");
    // The count is now 50, half the mark of 100.
    advance(10);
    watch.update(); // below the tide: the display stays on it
    EXPECT_EQ(shown(), "00:01:40");
    advance(60);
    watch.update(); // 110 s: a new high
    EXPECT_EQ(shown(), "00:01:50");

    watch.resetTide(); // showing the tide: it drops to zero, the watch runs on
    EXPECT_EQ(watch.rawHighValue(), 0u);
    EXPECT_TRUE(watch.isRunning());
    EXPECT_EQ(shown(), "00:00:00");

    watch.setShowTide(false);
    // The count was still 110 while the display showed the cleared tide, so switching back brings
    // 00:01:50.
    EXPECT_EQ(shown(), "00:01:50");
    // Unlike reset() above, this clears the high mark and the choice to show it along with the
    // count.
    watch.resetAll();
    EXPECT_FALSE(watch.showTide());
    EXPECT_EQ(watch.rawHighValue(), 0u);
    EXPECT_EQ(shown(), "00:00:00");
}

TEST_F(StopWatchTest, MicrosecondUnit)
{
    MicroStopWatch micro;
    // The fixture gave its clock to its own watch, so this one has to be given the same number to
    // read.
    micro.setClock([this] { return now; });
    EXPECT_TRUE(micro.microSec());
    micro.setFixedWidth(false);
    micro.start();
    now += 1499999;
    micro.update();
    EXPECT_EQ(micro.value().toStdString(), "1");
    // One microsecond more reaches 1500000, where rounding goes up to 2.
    now += 1;
    micro.update();
    EXPECT_EQ(micro.value().toStdString(), "2");
    // seconds() rounds, while microseconds() gives the exact count.
    EXPECT_EQ(micro.seconds(), 2u);
    EXPECT_EQ(micro.microseconds(), 1500000u);

    // Changing the unit converts the counts.
    micro.stop();
    // Going to seconds rounds 1500000 to 2, and going back gives 2000000: the half second is lost
    // for good.
    micro.setMicroSec(false);
    EXPECT_EQ(micro.rawValue(), 2u);
    micro.setMicroSec(true);
    EXPECT_EQ(micro.rawValue(), 2000000u);
}

TEST(StopWatchClock, AStepOfTheTimeOfDayDoesNotMoveTheCount)
{
    using namespace std::chrono_literals;
    // A time sync during a job: back an hour, or forward a day.
    for (const bool micro : {false, true}) {
        for (const std::chrono::seconds step : {-3600s, 86400s}) {
            // No clock is set here, since the watch's own default clock is what this test is
            // about.
            std::unique_ptr<StopWatch> watch(micro ? new MicroStopWatch : new StopWatch);
            watch->start();
            {
                test::WallClockStep sync(step);
                watch->update();
                // Allows for the real time the test takes, while a counted step of a day would be
                // far above the limit.
                EXPECT_LT(watch->seconds(), 60u) << micro << " " << step.count();
                EXPECT_TRUE(watch->value().startsWith(QStringLiteral("00:00:"))) << watch->value().toStdString();
            }
            watch->stop();
            EXPECT_LT(watch->seconds(), 60u) << micro << " " << step.count();
        }
    }
}

TEST_F(StopWatchTest, AClockThatGoesBackCountsNothingForIt)
{
    watch.start();
    advance(10);
    watch.stop();
    watch.start();
    // The period would be 10 - 15 = -5 seconds; in the unsigned type of now such a difference
    // wraps to an enormous number. The 10 seconds of the first period must survive both update()
    // and stop().
    now -= 5000000; // before the start: the period counts nothing, not a huge span
    watch.update();
    EXPECT_EQ(shown(), "00:00:10");
    EXPECT_EQ(watch.seconds(), 10u);
    watch.stop();
    EXPECT_EQ(watch.rawValue(), 10u);
}
