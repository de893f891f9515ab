/*
 * Checks that an error made from errno keeps its domain and number, and stays reachable as the
 * underlying cause of another error.
 */
#include "platform/core/Error.h"

#include <gtest/gtest.h>
#include <cerrno>

using plenar::Error;

TEST(Error, ErrnoKeepsItsNumberAndChainsUnderlying)
{
    const Error e = Error::fromErrno(ENOSPC, QStringLiteral("/dst/x"));
    EXPECT_EQ(e.domain, Error::PosixDomain);
    EXPECT_EQ(e.code, ENOSPC);
    EXPECT_FALSE(e.description.isEmpty());
    const Error outer = Error::make(QStringLiteral("WalkerErrorDomain"), 1, QStringLiteral("copy failed")).withUnderlying(e);
    ASSERT_TRUE(outer.underlying);
    EXPECT_EQ(outer.underlying->code, ENOSPC);
    // The outer text includes the inner one, so a log line shows the cause too.
    EXPECT_TRUE(outer.fullDescription().contains(e.description));
    EXPECT_TRUE(Error().isNull());
}
