/*
 * Exercises the manager that ties the message checker to the first-run questions, and the baton
 * that admits one presenter at a time. The fixture hands one checker and one first-run object to a
 * manager and counts the checker's unblock notifications. The first unblock made through the
 * manager runs the first-run check and is held back while the sheet is up; later ones pass
 * straight through. The baton tests need no fixture: a successful request is paired with a
 * handback, and availability is announced later from the event loop.
 */
#include "messages/VXFirstRun.h"
#include "messages/VXMessageManager.h"
#include "messages/VXMessages.h"
#include "messages/VXSimpleBaton.h"
#include "messages/ui/MessagesWidgets.h"

#include "MessagesTestSupport.h"

#include "kit/DebugLog.h"
#include "kit/NotificationCenter.h"
#include "platform/core/UserDefaults.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace plenar;

namespace {

class VXMessageManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = std::make_unique<test::MessagesEnvironment>();
        checker = std::make_unique<VXMessages>();
        firstRun = std::make_unique<VXFirstRun>();
        // The manager receives plain pointers; the fixture keeps ownership of both objects.
        manager = std::make_unique<VXMessageManager>(checker.get(), firstRun.get());
        // Filtered by sender, so only unblocks of this checker are counted.
        NotificationCenter::defaultCenter().addObserver(VXMessages::UnblockNotification, checker.get(), &observer,
                                                        [this](const Notification &) { ++unblocks; });
    }
    void TearDown() override
    {
        // The manager goes first because it was given pointers to the two objects destroyed after
        // it.
        manager.reset();
        firstRun.reset();
        checker.reset();
        env.reset();
    }
    // Answers both questions, since the dismiss button stays disabled until then. A failing ASSERT
    // here leaves only this helper, not the calling test.
    void answerSheet()
    {
        FirstRunSheet *sheet = env->widgets->firstRunSheet();
        ASSERT_TRUE(sheet);
        sheet->checkingOnOff()->button(VXFirstRun::TagNo)->click();
        sheet->statsOnOff()->button(VXFirstRun::TagNo)->click();
        sheet->dismissButton()->click();
        QCoreApplication::processEvents();
    }

    std::unique_ptr<test::MessagesEnvironment> env;
    std::unique_ptr<VXMessages> checker;
    std::unique_ptr<VXFirstRun> firstRun;
    std::unique_ptr<VXMessageManager> manager;
    QObject observer;
    int unblocks = 0;
};

TEST_F(VXMessageManagerTest, TheFirstUnblockWaitsForTheFirstRunSheet)
{
    // Blocking takes effect at once and does not use up the first call; only an unblock does.
    manager->setBlockMessages(true);
    EXPECT_TRUE(checker->blockMessages());
    EXPECT_TRUE(manager->firstCall()) << "blocking is not the first call";

    manager->setBlockMessages(false);
    EXPECT_FALSE(manager->firstCall());
    ASSERT_TRUE(env->widgets->firstRunSheet()) << "a new installation shows the sheet";
    // The manager has noted the request, but the checker learns of it only once the sheet has been
    // answered.
    EXPECT_TRUE(checker->blockMessages()) << "still blocked while the sheet is up";
    EXPECT_EQ(unblocks, 0);

    answerSheet();
    EXPECT_FALSE(checker->blockMessages());
    EXPECT_EQ(unblocks, 1);

    // Later unblocks go straight through; the check does not run again.
    manager->setBlockMessages(true);
    manager->setBlockMessages(false);
    EXPECT_FALSE(env->widgets->firstRunSheet() && env->widgets->firstRunSheet()->isVisible());
    EXPECT_FALSE(checker->blockMessages());
    // One notification came when the sheet was dismissed and one from the direct unblock.
    EXPECT_EQ(unblocks, 2);
}

TEST_F(VXMessageManagerTest, WithoutASheetTheFirstUnblockIsImmediate)
{
    // Has to be stored before the first unblock, which is when the check looks at it. With the
    // running version on record there is nothing to ask.
    UserDefaults::standard().setObject(VXFirstRun::LastVersionRunKey, QStringLiteral(PLENAR_VERSION));
    manager->setBlockMessages(true);
    manager->setBlockMessages(false);
    EXPECT_FALSE(env->widgets->firstRunSheet());
    EXPECT_FALSE(checker->blockMessages());
    EXPECT_EQ(unblocks, 1);
    EXPECT_TRUE(firstRun->doneCheck());
}

TEST_F(VXMessageManagerTest, SettingsGoToTheChecker)
{
    manager->setMessageID(QStringLiteral("OLPlenar"));
    manager->setAppStoreID(7);
    manager->setMessageOnlyWhenActive(false);
    manager->setModalMessaging(true);
    EXPECT_EQ(checker->messageID(), QStringLiteral("OLPlenar"));
    EXPECT_EQ(manager->appStoreID(), 7u);
    EXPECT_FALSE(checker->messageOnlyWhenActive());
    EXPECT_TRUE(manager->modalMessaging());
    EXPECT_EQ(manager->messages(), checker.get());
    EXPECT_FALSE(manager->ratePrompter());
}

TEST(VXSimpleBaton, OneHolderAtATimeAndTheSecondRequestIsLogged)
{
    DebugLog::logAllMessages(true);
    // The log file may hold earlier lines, so reading starts from its present size.
    const qint64 start = QFileInfo(DebugLog::getLogFile()).size();
    VXSimpleBaton baton;
    EXPECT_TRUE(baton.request());
    // A second request is turned down at once instead of waiting for the holder.
    EXPECT_FALSE(baton.request());
    baton.handback();
    EXPECT_TRUE(baton.request());
    baton.handback();
    DebugLog::logAllMessages(false);
    QFile log(DebugLog::getLogFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    log.seek(start);
    // Of the three requests only the middle one was denied, so exactly one line is expected.
    EXPECT_EQ(log.readAll().count("VXSimpleBaton: request denied"), 1);
}

TEST(VXSimpleBaton, AHandbackWithoutARequestIsAProgrammingError)
{
    VXSimpleBaton baton;
    try {
        // A handback is allowed only after a request that succeeded; otherwise it throws.
        baton.handback();
        FAIL() << "no error";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "VXSimpleBaton handed back without first being requested");
    }
}

TEST(VXSimpleBaton, HandbacksInOneTurnAreAnnouncedOnceWhenIdle)
{
    VXSimpleBaton baton;
    QObject context;
    int announced = 0;
    NotificationCenter::defaultCenter().addObserver(VXSimpleBaton::AvailableNotification, &baton, &context,
                                                    [&](const Notification &) { ++announced; });
    // All three rounds happen without returning to the event loop, so their announcements can be
    // merged into one.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(baton.request());
        baton.handback();
    }
    EXPECT_EQ(announced, 0) << "posted when idle, not at once";
    ASSERT_TRUE(test::waitUntil([&] { return announced > 0; }));
    // The condition is never true: the call just runs the loop for 100 ms more, so that a second
    // announcement would have time to arrive.
    test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(announced, 1);
}

// Eight threads make 2000 attempts each. A lost attempt is not repeated, so won can reach at most
// 16000 and is only required to be above 0.
TEST(VXSimpleBaton, ThreadsRacingForItNeverHoldItTogether)
{
    VXSimpleBaton baton;
    std::atomic<int> holders = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> won = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (!baton.request())
                    continue;
                // fetch_add returns the value before the addition. Anything but 0 means another
                // thread is holding the baton at the same moment.
                if (holders.fetch_add(1) != 0)
                    ++overlaps;
                ++won;
                // Must come before the handback. The other way round, the next holder could still
                // find a 1 here and report an overlap that never was.
                holders.fetch_sub(1);
                baton.handback();
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(won, 0);
    EXPECT_FALSE(baton.inUse());
    // Gives announcements queued by the handbacks time to be delivered within this test.
    test::waitUntil([] { return false; }, 50);
}

} // namespace
