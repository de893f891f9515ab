#include "kit/DebugLog.h"
#include "kit/ui/ByteQuantityTransformer.h"
#include "kit/ui/Insomnia.h"
#include "kit/ui/StickyProgressIndicator.h"

#include "../../platform/power/IdleInhibitStandIns.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace plenar;

TEST(ByteQuantityTransformer, Formats)
{
    // The pairs sit on both sides of each change. A unit is 1000 of the one before, halves round
    // up, and the unit is chosen so that rounding never shows 1000 KB: 999499 gives 999 KB, but
    // 999500 already gives 1.00 MB. Gigabytes run on to 9000 before terabytes take over, and
    // terabytes have no upper end.
    const std::pair<double, const char *> cases[] = {
        {0, "0 KB"},
        {499, "0 KB"},
        {500, "1 KB"},
        {999499, "999 KB"},
        {999500, "1.00 MB"},
        {1e6, "1.00 MB"},
        {123456789, "123.46 MB"},
        {1e9 - 1, "1.00 GB"},
        {1e9, "1.00 GB"},
        {9e12 - 1e7, "8999.99 GB"},
        {9e12, "9.00 TB"},
        {1.5e15, "1500.00 TB"},
    };
    for (auto [bytes, text] : cases)
        EXPECT_EQ(ByteQuantityTransformer::formatByteQuantity(bytes).toStdString(), text) << bytes;
}

TEST(ByteQuantityTransformer, TransformsNumbersOnly)
{
    ByteQuantityTransformer t;
    EXPECT_EQ(ByteQuantityTransformer::transformedValueClass(), QMetaType::fromType<QString>());
    EXPECT_FALSE(ByteQuantityTransformer::allowsReverseTransformation());
    EXPECT_FALSE(t.transformedValue(QVariant()).isValid());
    // 1500 bytes are 1.5 KB, and the half rounds up to 2.
    EXPECT_EQ(t.transformedValue(QVariant(1500)).toString(), QStringLiteral("2 KB"));
    EXPECT_EQ(t.transformedValue(QVariant(qulonglong(2000000))).toString(), QStringLiteral("2.00 MB"));
    // A string that reads as a number is accepted like a number.
    EXPECT_EQ(t.transformedValue(QVariant(QStringLiteral("3000"))).toString(), QStringLiteral("3 KB"));
    // Caught by hand and not with EXPECT_THROW because the message, which names the type of the
    // value, is checked too.
    try {
        t.transformedValue(QVariantList{1, 2});
        ADD_FAILURE() << "a list has no number reading";
    } catch (const std::logic_error &e) {
        EXPECT_STREQ(e.what(), "Value (QVariantList) does not respond to -doubleValue.");
    }
}

TEST(StickyProgressIndicator, KeepsAnimatingAcrossAModeChange)
{
    StickyProgressIndicator sticky;
    ProgressIndicator plain;
    // Both are used through the base class, so the sticky behaviour must also hold for callers
    // that know only a ProgressIndicator.
    for (ProgressIndicator *p : {static_cast<ProgressIndicator *>(&sticky), &plain}) {
        p->startAnimation();
        EXPECT_TRUE(p->isAnimating());
        // Qt shows a progress bar as busy when its minimum and maximum are both 0, so the maximum
        // tells whether it is animating.
        EXPECT_EQ(p->maximum(), 0) << "busy";
        p->setIndeterminate(false);
        p->setDoubleValue(50);
        EXPECT_FALSE(p->isAnimating());
        EXPECT_EQ(p->value(), p->maximum() / 2);
        p->setIndeterminate(true);
    }
    EXPECT_TRUE(sticky.isAnimating()) << "the sticky one starts again";
    // The mark remembers that the indicator was animating while it showed a definite value. Only
    // stopAnimation() clears it here; the change of mode does not.
    EXPECT_TRUE(sticky.animatingMark().value());
    EXPECT_FALSE(plain.isAnimating());

    // One that was not animating stays still.
    StickyProgressIndicator still;
    still.setIndeterminate(false);
    still.setIndeterminate(true);
    EXPECT_FALSE(still.isAnimating());
    // A maximum other than 0 keeps Qt from drawing the busy state although the mode is
    // indeterminate.
    EXPECT_NE(still.maximum(), 0);
    sticky.stopAnimation();
    EXPECT_FALSE(sticky.animatingMark().value());
}

TEST(MutableBool, Boxes)
{
    EXPECT_FALSE(MutableBool::newNo()->value());
    EXPECT_TRUE(MutableBool::newYes()->value());
    MutableBool b;
    int changes = 0;
    QObject::connect(&b, &MutableBool::valueChanged, [&changes] { ++changes; });
    b.setValue(true);
    // Setting the value it already has sends no signal, so the count stays at 1.
    b.setValue(true);
    EXPECT_EQ(changes, 1);
}

TEST(Insomnia, WithoutSystemBusStaysOffAndTheJobGoesOn)
{
    test::NoBuses none;
    Insomnia insomnia(QStringLiteral("Copying"));
    int changes = 0;
    QObject::connect(&insomnia, &Insomnia::isInsomniacChanged, [&changes] { ++changes; });
    insomnia.setIsInsomniac(true);
    // Switching on fails without a bus, so the flag stays false, the ID stays at -1 for nothing
    // held, and no change is signalled. The caller gets no exception and can go on with its job.
    EXPECT_FALSE(insomnia.isInsomniac());
    EXPECT_FALSE(insomnia.stayAwake());
    EXPECT_EQ(insomnia.assertionID(), -1);
    insomnia.setIsInsomniac(false); // already off: nothing to release
    EXPECT_EQ(changes, 0);

    QFile log(DebugLog::getLogFile());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << DebugLog::getLogFile().toStdString();
    EXPECT_TRUE(log.readAll().contains("Could not keep the computer awake")) << "the failure is in the log";
}

TEST(Insomnia, HoldsTheAssertionWhileOn)
{
    if (test::findProgram(QStringLiteral("dbus-daemon")).isEmpty())
        GTEST_SKIP() << "needs dbus-daemon";
    // Declared before the private buses, so it is destroyed after them.
    test::NoBuses none; // no desktop but the test's own
    test::PrivateSystemBus bus;
    ASSERT_TRUE(bus.isRunning());
    test::LogindStandIn *logind = bus.startLogind();
    ASSERT_NE(logind, nullptr);
    test::PrivateSessionBus session;
    ASSERT_TRUE(session.isRunning());
    test::DesktopInhibitStandIn *portal = session.startDesktop(test::DesktopInhibitStandIn::Portal);
    ASSERT_NE(portal, nullptr);
    {
        Insomnia insomnia;
        EXPECT_EQ(insomnia.reasonMessage(), QStringLiteral("Plenar"));
        int changes = 0;
        QObject::connect(&insomnia, &Insomnia::isInsomniacChanged, [&changes] { ++changes; });
        EXPECT_TRUE(insomnia.stayAwake());
        EXPECT_GE(insomnia.assertionID(), 0);
        EXPECT_EQ(changes, 1);
        // The third argument of logind's Inhibit call is the reason, which has to match
        // reasonMessage().
        EXPECT_EQ(logind->lastArguments().value(2), QStringLiteral("Plenar"));
        EXPECT_FALSE(logind->released(0));
        // One assertion is held in two places, with logind and with the desktop's portal, and both
        // have to be let go again.
        EXPECT_EQ(portal->held(), 1);
        insomnia.maySleepAgain();
        EXPECT_FALSE(insomnia.isInsomniac());
        EXPECT_EQ(insomnia.assertionID(), -1);
        EXPECT_TRUE(logind->released(5000));
        EXPECT_EQ(portal->held(), 0);

        // Left on when the scope closes, so the release checked below can only come from the
        // destructor.
        insomnia.setIsInsomniac(true); // again, then the object goes
        EXPECT_FALSE(logind->released(0));
        EXPECT_EQ(portal->held(), 1);
    }
    EXPECT_TRUE(logind->released(5000)) << "destruction releases a held assertion";
    EXPECT_EQ(portal->held(), 0);
}
