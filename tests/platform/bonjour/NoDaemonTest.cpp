/*
 * Checks that browsing without a reachable system bus ends in an error with a reason, and neither
 * finds services nor leaves the shared client running.
 */
#include "platform/bonjour/Bonjour.h"

#include "AvahiNamespace.h"

#include <gtest/gtest.h>

using namespace plenar;

TEST(BonjourWithoutDaemon, BrowsingFailsWithAReasonAndFindsNothing)
{
    test::TempDir dir;
    // Set before the browser exists, so that its connection attempt goes to a socket path where
    // nothing listens.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray::fromStdString(dir / "no-bus"));
    NetServiceBrowser browser;
    std::optional<Error> failure;
    int found = 0;
    QObject::connect(&browser, &NetServiceBrowser::didNotSearch, [&](const Error &e) { failure = e; });
    QObject::connect(&browser, &NetServiceBrowser::didFindService, [&] { ++found; });
    browser.searchForServices(QStringLiteral("_adisk._tcp"), QString());
    test::waitFor([&] { return failure.has_value(); }, 2000);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->failureReason.isEmpty());
    EXPECT_EQ(found, 0);
    EXPECT_FALSE(BonjourClient::shared().isRunning());
}
