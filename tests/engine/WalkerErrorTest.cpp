/*
 * Checks how errno values, OSStatus values, other Errors, exceptions, failed deletions and lists
 * of busy bundles are turned into errors a user can read. Such an error has two layers: localized
 * text and a broad code on top and, where there is a cause, the original error underneath. The
 * classification tests build the expected text from the same string keys and formatter as the code
 * under test, so they hold whatever the wording is. The formatter itself is therefore checked
 * separately against literal strings.
 */
#include "engine/WalkerError.h"
#include "kit/Localized.h"

#include "TestSupport.h"

#include <cerrno>
#include <stdexcept>

using namespace plenar;

namespace {

QString sideText(bool isSource)
{
    return appLocalizedString(isSource ? WalkerErrorSourceDesc : WalkerErrorDestDesc);
}

QString expected(const QString &key, bool isSource)
{
    // A message names its side through a placeholder, so one key yields two texts, one for the
    // source and one for the destination.
    return formatWithObject(appLocalizedString(key), sideText(isSource));
}

struct PosixCase {
    // The errno value goes in; the key and the code are what must come out, for either side.
    int err;
    QString key;
    long code;
};

struct MacCase {
    // 64 bits wide so that a row can hold a status beyond the 32-bit range.
    qint64 status;
    QString key;
    long code;
};

} // namespace

TEST(WalkerErrorTest, PosixErrorsAreClassifiedBySymbolicName)
{
    // Several values share a text: EPERM with EACCES, and ERANGE with ENOSPC. Symbolic names
    // matter because the numbers differ between systems: ECANCELED is 125 on Linux and 89 on
    // macOS.
    const PosixCase cases[] = {
        {EPERM, WalkerErrorPermissionError, WalkerErrorCodeKnown},
        {EACCES, WalkerErrorPermissionError, WalkerErrorCodeKnown},
        {ENOENT, WalkerErrorFileNotFound, WalkerErrorCodeKnown},
        {ENOSPC, WalkerErrorNoSpaceLeft, WalkerErrorCodeKnown},
        {ERANGE, WalkerErrorNoSpaceLeft, WalkerErrorCodeKnown},
        {ECANCELED, WalkerErrorOperationCancelled, WalkerErrorCodeKnown},
        {EIO, WalkerErrorOtherError, WalkerErrorCodeOther},
        {EWOULDBLOCK, WalkerErrorOtherError, WalkerErrorCodeOther},
        {EXDEV, WalkerErrorOtherError, WalkerErrorCodeOther},
    };
    for (const PosixCase &c : cases) {
        for (bool isSource : {true, false}) {
            SCOPED_TRACE(testing::Message() << "errno " << c.err << " source " << isSource);
            const WalkerError e = WalkerError::errorFromPosixError(c.err, "/v/some/item", isSource);
            EXPECT_EQ(e.domain, WalkerErrorDomain);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.description, expected(c.key, isSource));
            // The text is held twice, as a field and in userInfo, and the two must agree.
            EXPECT_EQ(e.userInfo.value(QStringLiteral("NSLocalizedDescription")).toString(), e.description);
            ASSERT_NE(e.underlyingError(), nullptr);
            EXPECT_EQ(e.underlyingError()->domain, Error::PosixDomain);
            EXPECT_EQ(e.underlyingError()->code, c.err);
            // The path is kept for diagnosis in the underlying error only.
            EXPECT_EQ(e.underlyingError()->userInfo.value(NSFilePathErrorKey).toString(), QStringLiteral("/v/some/item"));
            EXPECT_TRUE(e.description.contains(sideText(isSource))) << "the side is named";
            // The item's path stays out of what the user reads.
            EXPECT_FALSE(e.description.contains(QStringLiteral("/v/some/item")));
        }
    }
}

TEST(WalkerErrorTest, OSStatusValuesAreClassified)
{
    // The last row does not fit in 32 bits. Its status must come back whole from the underlying
    // error; cut to 32 bits, 0x7fffffffff would turn into -1.
    const MacCase cases[] = {
        {permErr, WalkerErrorPermissionError, WalkerErrorCodeKnown},
        {fnfErr, WalkerErrorFileNotFound, WalkerErrorCodeKnown},
        {-36, WalkerErrorOtherError, WalkerErrorCodeOther},
        {0x7fffffffffLL, WalkerErrorOtherError, WalkerErrorCodeOther},
    };
    for (const MacCase &c : cases) {
        for (bool isSource : {true, false}) {
            SCOPED_TRACE(testing::Message() << "status " << c.status << " source " << isSource);
            const WalkerError e = WalkerError::errorFromMacError(c.status, "/v/x", isSource);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(e.description, expected(c.key, isSource));
            ASSERT_NE(e.underlyingError(), nullptr);
            EXPECT_EQ(e.underlyingError()->domain, NSOSStatusErrorDomain);
            EXPECT_EQ(e.underlyingError()->code, c.status);
            EXPECT_EQ(e.underlyingError()->path, QStringLiteral("/v/x"));
        }
    }
}

TEST(WalkerErrorTest, WrappingOtherErrors)
{
    const WalkerError walker = WalkerError::errorFromPosixError(ENOSPC, "/d/a", false);
    // Path and side differ from the first call on purpose: both must be ignored, so the text still
    // names the destination.
    const Error same = WalkerError::errorFromNSError(walker, "/elsewhere", true);
    EXPECT_EQ(same.domain, walker.domain);
    EXPECT_EQ(same.description, walker.description);
    EXPECT_EQ(same.underlying, walker.underlying) << "a WalkerError comes back as it is";

    Error posix = Error::fromErrno(EACCES, QStringLiteral("/src/item"));
    // The errno inside the given error decides the text, just as if the bare number had been
    // passed.
    const Error fromPosix = WalkerError::errorFromNSError(posix, "/given/path", true);
    EXPECT_EQ(fromPosix.domain, WalkerErrorDomain);
    EXPECT_EQ(fromPosix.code, WalkerErrorCodeKnown);
    EXPECT_EQ(fromPosix.description, expected(WalkerErrorPermissionError, true));
    ASSERT_TRUE(fromPosix.underlying);
    EXPECT_EQ(fromPosix.underlying->path, QStringLiteral("/src/item")) << "the given error, not one made from the path";

    // An error in the OSStatus domain goes by the OSStatus table. Its own text, "gone", stays in
    // the underlying error and does not reach the user's message.
    const Error status = Error::make(NSOSStatusErrorDomain, fnfErr, QStringLiteral("gone"));
    const Error fromStatus = WalkerError::errorFromNSError(status, "/p", false);
    EXPECT_EQ(fromStatus.description, expected(WalkerErrorFileNotFound, false));
    ASSERT_TRUE(fromStatus.underlying);
    EXPECT_EQ(fromStatus.underlying->description, QStringLiteral("gone"));

    // In the POSIX domain this number would mean a missing file; here the same number must fall
    // through to the general text.
    const Error foreign = Error::make(QStringLiteral("SomeDomain"), ENOENT, QStringLiteral("odd"));
    const Error fromForeign = WalkerError::errorFromNSError(foreign, "/p", false);
    EXPECT_EQ(fromForeign.code, WalkerErrorCodeOther) << "only the POSIX domain's numbers are errno values";
    EXPECT_EQ(fromForeign.description, expected(WalkerErrorOtherError, false));
    ASSERT_TRUE(fromForeign.underlying);
    EXPECT_EQ(fromForeign.underlying->domain, QStringLiteral("SomeDomain"));

    // A null Error still yields a real error, but with nothing to wrap there is no underlying one.
    const Error fromNothing = WalkerError::errorFromNSError(Error(), "/p", true);
    EXPECT_EQ(fromNothing.code, WalkerErrorCodeOther);
    EXPECT_FALSE(fromNothing.underlying);
}

TEST(WalkerErrorTest, ExceptionsAndDeletions)
{
    const WalkerError ex = WalkerError::errorFromException(std::runtime_error("vector too long"));
    EXPECT_EQ(ex.domain, WalkerErrorDomain);
    EXPECT_EQ(ex.code, WalkerErrorCodeException);
    // The user sees a general text; what() is kept only as the description of the underlying
    // error.
    EXPECT_EQ(ex.description, appLocalizedString(WalkerErrorExceptionError));
    ASSERT_NE(ex.underlyingError(), nullptr);
    EXPECT_EQ(ex.underlyingError()->domain, WalkerExceptionDomain);
    EXPECT_EQ(ex.underlyingError()->code, 2);
    EXPECT_EQ(ex.underlyingError()->description, QStringLiteral("vector too long"));

    // The cause carries another path than the one deleted, and the message must show the path
    // passed as the second argument.
    const Error cause = Error::fromErrno(EBUSY, QStringLiteral("/x/y"));
    const WalkerError del = WalkerError::errorFromDeletion(cause, "/no/such/volume/dir/file");
    // The code is Known because the failed step is known, even with a cause such as EBUSY that the
    // errno table above does not list.
    EXPECT_EQ(del.code, WalkerErrorCodeKnown);
    EXPECT_EQ(del.description, formatWithObject(appLocalizedString(WalkerErrorDeleteError),
                                                WalkerError::hfsStylePath("/no/such/volume/dir/file")));
    ASSERT_NE(del.underlyingError(), nullptr);
    EXPECT_EQ(del.underlyingError()->code, EBUSY);
}

TEST(WalkerErrorTest, BusyBundleLists)
{
    // The last name is joined with " & " and those before it with ", ": a, b and c give "a, b &
    // c". A single name uses the singular message and recovery text; two or more use the plural
    // ones.
    struct Case {
        QStringList names;
        QString list;
        QString key;
        QString recovery;
    } cases[] = {
        {{"Mac"}, "Mac", WalkerErrorBundleTimeOut, WalkerRecoveryBundleTimeOut},
        {{"a", "b"}, "a & b", WalkerErrorBundlesTimeOut, WalkerRecoveryBundlesTimeOut},
        {{"a", "b", "c"}, "a, b & c", WalkerErrorBundlesTimeOut, WalkerRecoveryBundlesTimeOut},
        {{"a", "b", "c", "d"}, "a, b, c & d", WalkerErrorBundlesTimeOut, WalkerRecoveryBundlesTimeOut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list.toStdString());
        EXPECT_EQ(WalkerError::joinedNames(c.names), c.list);
        const WalkerError e = WalkerError::errorFromTimeoutList(c.names);
        EXPECT_EQ(e.code, WalkerErrorCodeKnown);
        EXPECT_EQ(e.description, formatWithObject(appLocalizedString(c.key), c.list));
        EXPECT_TRUE(e.description.contains(c.list));
        EXPECT_EQ(e.recoverySuggestion(), appLocalizedString(c.recovery));
        // A timeout has no system error behind it, so there is nothing underneath.
        EXPECT_EQ(e.underlyingError(), nullptr);
    }
}

TEST(WalkerErrorTest, FormatWithObject)
{
    // Either placeholder style is accepted. If both occur, %@ is filled and %1 stays as it is, and
    // a text with neither comes back unchanged.
    EXPECT_EQ(formatWithObject(QStringLiteral("The %@ is full."), QStringLiteral("destination")),
              QStringLiteral("The destination is full."));
    EXPECT_EQ(formatWithObject(QStringLiteral("%1 is busy"), QStringLiteral("Mac")), QStringLiteral("Mac is busy"));
    EXPECT_EQ(formatWithObject(QStringLiteral("No placeholder"), QStringLiteral("x")), QStringLiteral("No placeholder"));
    EXPECT_EQ(formatWithObject(QStringLiteral("%@ keeps %1"), QStringLiteral("x")), QStringLiteral("x keeps %1"))
        << "the argument is not formatted again";
}

TEST(WalkerErrorTest, DeletionPathsNameTheVolumeFirst)
{
    PLENAR_REQUIRE_ROOT();
    test::TempDir tmp;
    // A real mount is needed because the volume's name is taken from the mount point, here "Backup
    // Disk", and everything above it is dropped.
    auto mount = test::Mount::tmpfs(4, tmp / "mnt/Backup Disk");
    ASSERT_TRUE(mount);
    test::writeFile(tmp / "mnt/Backup Disk/a:b", "x");
    // Colons separate the parts in this style, so a colon inside a name is shown as a slash: the
    // file "a:b" becomes "a/b". Left alone, it would read as two levels.
    EXPECT_EQ(WalkerError::hfsStylePath(tmp / "mnt/Backup Disk/a:b"), QStringLiteral("Backup Disk:a/b"));
    // Neither "gone" nor "file" exists, yet the volume must still be found, as the path of a
    // deletion may no longer be there.
    EXPECT_EQ(WalkerError::hfsStylePath(tmp / "mnt/Backup Disk/gone/file"), QStringLiteral("Backup Disk:gone:file"));
}
