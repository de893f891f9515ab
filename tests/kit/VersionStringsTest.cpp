/*
 * Runs a table of version pairs through the free functions and the static methods of
 * VXVersionUtilities, which must agree.
 */
#include "kit/VXVersionUtilities.h"

#include <gtest/gtest.h>

using namespace plenar;

TEST(VersionStrings, Comparison)
{
    // Three parts count: a missing one is zero and a fourth is ignored. Parts compare as numbers,
    // so 1.10 is newer than 1.9. Text that doesn't fit ends the reading: 1.5b2 counts as 1.5.0 and
    // 1..2 as 1.0.0. A number beyond 64 bits is held at 18446744073709551615.
    struct Case {
        QString a, b;
        int expected;
    } cases[] = {
        {"1.5", "1.5.0", 0},
        {"1.5", "1.5.1", -1},
        {"1.5.1", "1.5", 1},
        {"1.10", "1.9", 1},
        {"1.9.9", "1.10.0", -1},
        {"2.0.0", "1.99.99", 1},
        {QString(), "0.0.0", 0},
        {QString(), "0.0.1", -1},
        {"", "0", 0},
        {"1.5b2", "1.5.0", 0},
        {"1.5b2", "1.5.1", -1},
        {"2.0.1 beta 3", "2.0.1", 0},
        {"v2.0", "0.0.0", 0},
        {"1.5.1.9", "1.5.1", 0},
        {" 1. 2. 3", "1.2.3", 0},
        {"1..2", "1.0.0", 0},
        {"-1.0", "0.0.0", 0},
        {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
        {"99999999999999999999999", "18446744073709551615", 0},
    };
    for (const Case &c : cases) {
        const std::string what = c.a.toStdString() + " vs " + c.b.toStdString();
        EXPECT_EQ(compareVersionStrings(c.a, c.b), c.expected) << what;
        // Swapping the two sides must flip the sign, and equality stays 0.
        EXPECT_EQ(compareVersionStrings(c.b, c.a), -c.expected) << what;
        EXPECT_EQ(isNewerVersionString(c.a, c.b), c.expected == 1) << what;
        EXPECT_EQ(isOlderVersionString(c.a, c.b), c.expected == -1) << what;
        EXPECT_EQ(VXVersionUtilities::compareVersion(c.a, c.b), c.expected) << what;
        EXPECT_EQ(VXVersionUtilities::isNewerVersion(c.a, c.b), c.expected == 1) << what;
        EXPECT_EQ(VXVersionUtilities::isOlderVersion(c.a, c.b), c.expected == -1) << what;
    }
}
