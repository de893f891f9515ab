/*
 * Checks when VXStatistics contacts its server, by counting the requests that reach a local HTTPS
 * test server. Each test writes the collect setting, launches the object and waits, either for an
 * expected count or for a fixed time in which nothing more may arrive. The preference that marks
 * the install is shared state, reset before each test.
 */
#include "messages/MessagesInterface.h"
#include "messages/VXStatistics.h"

#include "MessagesTestSupport.h"

#include "kit/AppPreferences.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <thread>

using namespace plenar;
using test::TestHttpsServer;

namespace {

const QString ConfigurationPath = QStringLiteral("/Statistics/Configuration.plist");

class VXStatisticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body but TearDown still runs, where resetting the
        // empty pointers does nothing.
        ASSERT_TRUE(TestHttpsServer::certificates().error.isEmpty());
        env = std::make_unique<test::MessagesEnvironment>();
        env->server.setBody(ConfigurationPath, test::plist(QVariantMap{{"Sample", qint64(5)}}));
        // Cleared before the object exists, so a later true value must come from the switch-on
        // within the test.
        AppPreferences::setBool(false, VXStatistics::CollectNeedsInstallKey);
        statistics = std::make_unique<VXStatistics>();
    }
    void TearDown() override
    {
        // The statistics object is released while the server environment it talks to is still
        // there.
        statistics.reset();
        env.reset();
    }
    void setCollect(bool on) { AppPreferences::setBool(on, VXStatistics::CollectKey); }
    // Lets whatever was started finish; nothing is awaited in particular.
    void settle() { test::waitUntil([] { return false; }, 400); }

    std::unique_ptr<test::MessagesEnvironment> env;
    std::unique_ptr<VXStatistics> statistics;
};

TEST_F(VXStatisticsTest, SwitchedOffNothingIsRequested)
{
    setCollect(false);
    statistics->applicationLaunched();
    statistics->recordJobIncludeGeneral(true, true, {QStringLiteral("/Mac.sparsebundle")}, false);
    statistics->recordException(Error::make(QStringLiteral("WalkerErrorDomain"), 1, QStringLiteral("failed")));
    statistics->finishSession();
    settle();
    EXPECT_EQ(env->server.totalRequests(), 0);
    EXPECT_FALSE(AppPreferences::boolForKey(VXStatistics::CollectNeedsInstallKey));
}

TEST_F(VXStatisticsTest, SwitchedOnTheConfigurationIsFetchedOnceAndDropped)
{
    setCollect(true);
    statistics->applicationLaunched();
    ASSERT_TRUE(test::waitUntil([&] { return env->server.requests(ConfigurationPath) == 1; }));
    settle();
    EXPECT_EQ(env->server.totalRequests(), 1);
    // The server did answer with a "Sample" entry, yet none of it may be kept.
    EXPECT_TRUE(statistics->globalConfig().isEmpty());
    EXPECT_FALSE(statistics->enabledThisRun());
}

TEST_F(VXStatisticsTest, SwitchingOnDuringTheRunFetchesAndMarksTheInstall)
{
    setCollect(false);
    statistics->applicationLaunched();
    // From another thread: the work is done on the main thread all the same.
    std::thread([this] { setCollect(true); }).join();
    ASSERT_TRUE(test::waitUntil([&] { return env->server.requests(ConfigurationPath) == 1; }));
    EXPECT_TRUE(AppPreferences::boolForKey(VXStatistics::CollectNeedsInstallKey));
    // Off and on again counts as a new switch-on, hence a second request.
    setCollect(false);
    setCollect(true);
    ASSERT_TRUE(test::waitUntil([&] { return env->server.requests(ConfigurationPath) == 2; }));
    settle();
    EXPECT_EQ(env->server.totalRequests(), 2);
}

TEST_F(VXStatisticsTest, AnUnreachableServerGetsNothingAndNoRetry)
{
    UserDefaults::standard().setObject(MessagesSettings::ServerHostKey, test::UnreachableHost);
    setCollect(true);
    statistics->applicationLaunched();
    settle();
    settle();
    // The count belongs to the local server, so zero also shows that there was no fallback to it.
    EXPECT_EQ(env->server.totalRequests(), 0);
}

} // namespace
