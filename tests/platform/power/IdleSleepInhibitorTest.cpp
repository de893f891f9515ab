#include "platform/power/IdleSleepInhibitor.h"

#include "IdleInhibitStandIns.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace plenar;
using Kind = test::DesktopInhibitStandIn::Kind;

TEST(IdleSleepInhibitor, WithoutAnyBusFailsAndHoldsNothing)
{
    test::TempDir dir;
    // No session bus named, and none in the runtime folder; or one named that is not there.
    for (const QByteArray &session : {QByteArray(), QByteArray("unix:path=") + QByteArray::fromStdString(dir / "none")}) {
        test::NoBuses none;
        test::ScopedEnv named("DBUS_SESSION_BUS_ADDRESS", session);
        IdleSleepInhibitor inhibitor;
        const Error error = inhibitor.acquire(QStringLiteral("Copying"));
        EXPECT_TRUE(error);
        EXPECT_EQ(error.domain, IdleSleepInhibitor::ErrorDomain);
        EXPECT_EQ(error.code, IdleSleepInhibitor::NoSystemBus);
        ASSERT_TRUE(error.underlying) << session.constData();
        EXPECT_EQ(error.underlying->code, IdleSleepInhibitor::NoSessionBus);
        EXPECT_FALSE(inhibitor.isHeld());
        EXPECT_TRUE(inhibitor.heldThrough().isEmpty());
        inhibitor.release(); // nothing held: nothing happens
        EXPECT_EQ(inhibitor.descriptor(), -1);
    }
}

class IdleSleepInhibitorOnBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (test::findProgram(QStringLiteral("dbus-daemon")).isEmpty())
            GTEST_SKIP() << "needs dbus-daemon";
        ASSERT_TRUE(bus_.isRunning()) << "the private bus did not start";
    }
    test::NoBuses none_; // no desktop but the test's own
    test::PrivateSystemBus bus_;
};

TEST_F(IdleSleepInhibitorOnBus, NoLogindIsAFailure)
{
    IdleSleepInhibitor inhibitor;
    const Error error = inhibitor.acquire(QStringLiteral("Copying"));
    EXPECT_EQ(error.code, IdleSleepInhibitor::InhibitRefused);
    EXPECT_FALSE(inhibitor.isHeld());
}

TEST_F(IdleSleepInhibitorOnBus, HoldsLogindsIdleLockUntilReleased)
{
    test::LogindStandIn *logind = bus_.startLogind();
    ASSERT_NE(logind, nullptr);
    IdleSleepInhibitor inhibitor;
    const Error error = inhibitor.acquire(QStringLiteral("Copying backups"));
    ASSERT_FALSE(error) << error.fullDescription().toStdString();
    ASSERT_TRUE(inhibitor.isHeld());
    // Idling only: a lock on "sleep" would hold up a suspend the user asks for.
    EXPECT_EQ(logind->lastArguments(), QStringList({"idle", "Plenar", "Copying backups", "block"}));
    EXPECT_EQ(inhibitor.heldThrough(), QStringList{"logind"});
    EXPECT_FALSE(logind->released(0)) << "the lock must be held while acquired";

    // A second acquire keeps the one lock.
    const int fd = inhibitor.descriptor();
    EXPECT_FALSE(inhibitor.acquire(QStringLiteral("again")));
    EXPECT_EQ(inhibitor.descriptor(), fd);
    EXPECT_EQ(logind->calls("Inhibit"), 1);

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

TEST_F(IdleSleepInhibitorOnBus, TheDesktopsIdleInhibitWhereOneAnswers)
{
    struct Service {
        Kind kind;
        bool refuse;
    };
    struct Case {
        const char *name;
        bool logind;
        std::vector<Service> desktop;
        QStringList heldThrough;
        long errorCode; // 0: held
    } cases[] = {
        {"the portal", true, {{Kind::Portal, false}, {Kind::SessionManager, false}}, {"logind", "xdg-desktop-portal"}, 0},
        {"the session manager", true, {{Kind::SessionManager, false}}, {"logind", "session manager"}, 0},
        {"the session manager when the portal refuses", true,
         {{Kind::Portal, true}, {Kind::SessionManager, false}}, {"logind", "session manager"}, 0},
        {"the desktop without logind", false, {{Kind::Portal, false}}, {"xdg-desktop-portal"}, 0},
        {"logind when the desktop refuses", true, {{Kind::Portal, true}, {Kind::SessionManager, true}}, {"logind"}, 0},
        {"logind on a session bus of no desktop", true, {}, {"logind"}, 0},
        {"nothing", false, {{Kind::Portal, true}}, {}, IdleSleepInhibitor::InhibitRefused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::PrivateSystemBus system;
        test::PrivateSessionBus session;
        ASSERT_TRUE(system.isRunning() && session.isRunning());
        test::LogindStandIn *logind = c.logind ? system.startLogind() : nullptr;
        std::vector<test::DesktopInhibitStandIn *> desktop;
        for (const Service &s : c.desktop)
            desktop.push_back(session.startDesktop(s.kind, s.refuse));
        ASSERT_EQ(std::count(desktop.begin(), desktop.end(), nullptr), 0);

        {
            IdleSleepInhibitor inhibitor;
            const Error error = inhibitor.acquire(QStringLiteral("Copying backups"));
            EXPECT_EQ(error.code, c.errorCode) << error.fullDescription().toStdString();
            EXPECT_EQ(inhibitor.heldThrough(), c.heldThrough);
            if (c.errorCode) {
                ASSERT_TRUE(error.underlying);
                EXPECT_EQ(error.underlying->code, IdleSleepInhibitor::DesktopRefused);
            }
            for (size_t i = 0; i < desktop.size(); ++i) {
                const QStringList args = desktop[i]->lastArguments();
                if (args.isEmpty())
                    continue;
                // Idle only (8): never logout (1), user switching (2) or suspending (4).
                if (c.desktop[i].kind == Kind::Portal) {
                    EXPECT_EQ(args.value(1), QStringLiteral("8"));
                } else {
                    EXPECT_EQ(args.mid(2), QStringList({"Copying backups", "8"}));
                }
                EXPECT_EQ(desktop[i]->held(), c.desktop[i].refuse ? 0 : 1);
            }

            inhibitor.release();
            EXPECT_FALSE(inhibitor.isHeld());
            for (auto *d : desktop)
                EXPECT_EQ(d->held(), 0) << "release gives the desktop's inhibit back";
            if (logind) {
                EXPECT_TRUE(logind->released(5000));
            }

            // Taken again, then given back by the inhibitor's end.
            if (!c.errorCode) {
                ASSERT_FALSE(inhibitor.acquire(QStringLiteral("again")));
            }
        }
        for (auto *d : desktop)
            EXPECT_EQ(d->held(), 0);
    }
}
