/*
 * Checks that an internal error carries a fixed domain, its code and a text built from that code,
 * and that creating one puts the text in the log file right away. The second test chains three
 * errors with withUnderlying and compares the full description with the single descriptions it is
 * put together from. The first test reads the log file that DebugLog names, so it looks only at
 * the end and does not expect the log to be empty.
 */
#include "kit/InternalError.h"

#include "kit/DebugLog.h"
#include "kit/Localized.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace plenar;

TEST(InternalError, CarriesDomainCodeAndTextAndIsLoggedAtOnce)
{
    for (qint32 code : {0, 1, 2, -7}) {
        SCOPED_TRACE(code);
        const Error e = InternalError::errorWithCode(code);
        const QString text = QStringLiteral("Internal error %1").arg(code);
        EXPECT_EQ(e.domain, QStringLiteral("InternalErrorDomain"));
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.description, text);

        QFile log(DebugLog::getLogFile());
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = log.readAll().split('\n');
        // The log ends in a newline, so split leaves an empty last element and the newest entry is
        // the one before it. That index needs at least two elements.
        ASSERT_GE(lines.size(), 2);
        // The last entry: "<25-character date>: <text>".
        EXPECT_EQ(lines[lines.size() - 2].mid(25), ": " + text.toUtf8());
    }
}

TEST(ErrorFullDescription, NestsEachWrappedErrorInGuillemets)
{
    const Error inner = Error::fromErrno(2, QStringLiteral("/Volumes/Backup/token"));
    const Error middle = Error::make(QStringLiteral("WalkerErrorDomain"), 1, QStringLiteral("copy failed"))
                             .withUnderlying(inner);
    // outer wraps middle and middle wraps inner, so both closing marks end up together at the end:
    // outer «middle «inner»».
    const Error outer = InternalError::errorWithCode(0).withUnderlying(middle);

    EXPECT_EQ(underlyingError(inner), nullptr);
    EXPECT_EQ(fullDescription(inner), errorDescription(inner));
    EXPECT_TRUE(errorDescription(inner).startsWith(QStringLiteral("Error Domain=NSPOSIXErrorDomain Code=2 ")));
    EXPECT_TRUE(errorDescription(inner).contains(QStringLiteral("/Volumes/Backup/token")));

    ASSERT_NE(underlyingError(outer), nullptr);
    EXPECT_EQ(fullDescription(middle), errorDescription(middle) + QStringLiteral(" «") + errorDescription(inner) +
                                           QStringLiteral("»"));
    EXPECT_EQ(fullDescription(outer), errorDescription(outer) + QStringLiteral(" «") + errorDescription(middle) +
                                          QStringLiteral(" «") + errorDescription(inner) + QStringLiteral("»»"));
}
