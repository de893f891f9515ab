#include "platform/power/IdleSleepInhibitor.h"

#include "LogindStandIn.h"

#include <gtest/gtest.h>

using namespace plenar;

TEST(IdleSleepInhibitor, WithoutSystemBusFailsAndHoldsNothing)
{
    test::TempDir dir;
    test::SystemBusAddress missing(QByteArray("unix:path=") + QByteArray::fromStdString(dir / "no-such-socket"));
    IdleSleepInhibitor inhibitor;
    const Error error = inhibitor.acquire(QStringLiteral("Copying"));
    EXPECT_TRUE(error);
    EXPECT_EQ(error.domain, IdleSleepInhibitor::ErrorDomain);
    EXPECT_EQ(error.code, IdleSleepInhibitor::NoSystemBus);
    EXPECT_FALSE(inhibitor.isHeld());
    inhibitor.release(); // nothing held: nothing happens
    EXPECT_EQ(inhibitor.descriptor(), -1);
}

class IdleSleepInhibitorOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test::findProgram(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "needs dbus-daemon";
        ASSERT_TRUE(bus_.isRunning()) << "the private bus did not start";
    }
    test::PrivateSystemBus bus_;
};

TEST_F(IdleSleepInhibitorOnBus, NoLogindIsAFailure)
{
    IdleSleepInhibitor inhibitor;
    const Error error = inhibitor.acquire(QStringLiteral("Copying"));
    EXPECT_EQ(error.code, IdleSleepInhibitor::InhibitRefused);
    EXPECT_FALSE(inhibitor.isHeld());
}

TEST_F(IdleSleepInhibitorOnBus, HoldsTheDescriptorUntilReleased)
{
    test::LogindStandIn *logind = bus_.startLogind();
    ASSERT_NE(logind, nullptr);
    IdleSleepInhibitor inhibitor;
    const Error error = inhibitor.acquire(QStringLiteral("Copying backups"));
    ASSERT_FALSE(error) << error.fullDescription().toStdString();
    ASSERT_TRUE(inhibitor.isHeld());
    EXPECT_EQ(logind->lastArguments(), QStringList({"idle:sleep", "Plenar", "Copying backups", "block"}));
    EXPECT_FALSE(logind->released(0)) << "the lock must be held while acquired";

    // A second acquire keeps the one lock.
    const int fd = inhibitor.descriptor();
    EXPECT_FALSE(inhibitor.acquire(QStringLiteral("again")));
    EXPECT_EQ(inhibitor.descriptor(), fd);

    inhibitor.release();
    EXPECT_FALSE(inhibitor.isHeld());
    EXPECT_TRUE(logind->released(5000)) << "release must close the descriptor";
}

TEST_F(IdleSleepInhibitorOnBus, DestructionReleases)
{
    test::LogindStandIn *logind = bus_.startLogind();
    ASSERT_NE(logind, nullptr);
    {
        IdleSleepInhibitor inhibitor;
        ASSERT_FALSE(inhibitor.acquire(QStringLiteral("Copying")));
        EXPECT_FALSE(logind->released(0));
    }
    EXPECT_TRUE(logind->released(5000));
}
