/*
 * Fetches property lists from a local HTTPS server and checks what the delegate hears: one
 * dictionary, one failure or nothing. fetch() starts a download and runs the event loop until the
 * download object has deleted itself, so the Recorder can be read as soon as it returns. The SSL
 * configuration is shared by all downloads, so TearDown() puts the default back after each test,
 * once the server has been drained.
 */
#include "messages/AsyncDownloadObject.h"

#include "MessagesTestSupport.h"

#include <QNetworkReply>
#include <QSslConfiguration>
#include <QCoreApplication>
#include <gtest/gtest.h>

using namespace plenar;
using plenar::test::TestHttpsServer;

namespace {

// Keeps failures and dictionaries apart, so a test can tell which of the two overloads was called
// and how often.
class Recorder : public QObject, public AsyncDownloadObjectCallback {
public:
    // With false the recorder says it does not take the finished call, which changes what the
    // download reports at all.
    explicit Recorder(bool responds = true) : responds(responds) {}
    void downloadObject(AsyncDownloadObject *, const Error &error) override { failures.append(error); }
    bool respondsToDidFinishWithDictionary() const override { return responds; }
    void downloadObject(AsyncDownloadObject *, const QVariantMap &dictionary) override { dictionaries.append(dictionary); }
    // Counts both kinds, so a value of 1 rules out a failure that follows a dictionary.
    int reports() const { return int(failures.size() + dictionaries.size()); }

    bool responds;
    QList<Error> failures;
    QList<QVariantMap> dictionaries;
};

class AsyncDownloadObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Checked first so that missing certificates show up with their own message and not as a
        // failed handshake later. A fatal failure in SetUp() keeps the test body from running.
        ASSERT_TRUE(TestHttpsServer::certificates().error.isEmpty()) << qPrintable(TestHttpsServer::certificates().error);
        TestHttpsServer::trustTestAuthority();
        ASSERT_TRUE(server.listen());
    }
    void TearDown() override
    {
        // A test may have put in another configuration, and the drain below is itself a download
        // from the test server, so trust is renewed before it.
        TestHttpsServer::trustTestAuthority();
        test::drainDownloads(server);
        AsyncDownloadObject::setSslConfiguration(QSslConfiguration::defaultConfiguration());
    }

    // Takes the server as an argument so that a test can address a second one.
    QUrl url(const QString &path, const TestHttpsServer &on) const
    {
        return QUrl(QStringLiteral("https://%1%2").arg(on.authority(), path));
    }
    QUrl url(const QString &path) const { return url(path, server); }

    // Starts the download and waits until the object has gone.
    void fetch(const QUrl &u, Recorder &recorder, int timeoutMs = 0)
    {
        QNetworkRequest request(u);
        // Zero leaves the request without a transfer time-out set here.
        if (timeoutMs)
            request.setTransferTimeout(timeoutMs);
        // The object deletes itself when it is done, so it is held by a QPointer, which turns null
        // at that moment. Waiting for this also keeps the caller's recorder alive for as long as
        // the object may call it.
        QPointer<AsyncDownloadObject> object = AsyncDownloadObject::dictionaryFromURLRequest(request, &recorder);
        // A failed ASSERT leaves fetch() but not the calling test, which is why the tests check
        // the number of reports themselves.
        ASSERT_TRUE(object);
        ASSERT_TRUE(test::waitUntil([&] { return !object; }));
        // One more round of events, so that a second report already queued would be seen by the
        // caller's count.
        QCoreApplication::processEvents();
    }

    TestHttpsServer server;
};

TEST_F(AsyncDownloadObjectTest, ADictionaryIsReportedOnceAndTheObjectGoes)
{
    server.setBody("/ok.plist", test::plist(QVariantMap{{"Answer", qint64(42)}}));
    Recorder recorder;
    fetch(url("/ok.plist"), recorder);
    ASSERT_EQ(recorder.reports(), 1);
    ASSERT_EQ(recorder.dictionaries.size(), 1);
    EXPECT_EQ(recorder.dictionaries[0].value("Answer").toLongLong(), 42);
    EXPECT_EQ(server.requests("/ok.plist"), 1);
}

TEST_F(AsyncDownloadObjectTest, BodiesThatAreNoDictionaryFailWithInvalidDictionaryFormat)
{
    // Two of the bodies are well-formed property lists with an array or a string at the root; they
    // must fail in the same way as a web page or an empty body.
    const QByteArray bodies[] = {
        test::plist(QVariantList{"a", "b"}),
        "<!DOCTYPE html><html><body>Not here</body></html>",
        "",
        test::plist(QStringLiteral("just a string")),
    };
    for (const QByteArray &body : bodies) {
        server.setBody("/bad.plist", body);
        Recorder recorder;
        fetch(url("/bad.plist"), recorder);
        ASSERT_EQ(recorder.failures.size(), 1) << body.constData();
        EXPECT_TRUE(recorder.dictionaries.isEmpty());
        const Error &e = recorder.failures[0];
        EXPECT_EQ(e.domain, AsyncDownloadObject::URLErrorDomain);
        EXPECT_EQ(e.code, AsyncDownloadObject::InvalidFormatCode);
        EXPECT_EQ(e.description, "Invalid dictionary format");
        // The failure names the address that was asked for, so a delegate with several downloads
        // can tell which one failed.
        EXPECT_EQ(e.userInfo.value(AsyncDownloadObject::FailingURLKey).toString(), url("/bad.plist").toString());
    }
}

TEST_F(AsyncDownloadObjectTest, ADelegateWithoutTheFinishedCallHearsOnlyOfFailures)
{
    server.setBody("/ok.plist", test::plist(QVariantMap{{"A", true}}));
    server.setBody("/bad.plist", "<html/>");
    // Neither body brings a report: without the finished call even a wrong format goes
    // unmentioned. A failed transfer, as for the path below that was given no body, is still
    // reported.
    for (const char *path : {"/ok.plist", "/bad.plist"}) {
        Recorder recorder(false);
        fetch(url(path), recorder);
        EXPECT_EQ(recorder.reports(), 0) << path;
    }
    Recorder recorder(false);
    fetch(url("/missing.plist"), recorder);
    EXPECT_EQ(recorder.failures.size(), 1);
}

TEST_F(AsyncDownloadObjectTest, HttpAndNetworkFailuresArePassedOn)
{
    server.setResponse("/gone.plist", {404, "no such file"});
    Recorder recorder;
    fetch(url("/gone.plist"), recorder);
    ASSERT_EQ(recorder.failures.size(), 1);
    // The code is Qt's network error; the HTTP status travels separately in userInfo.
    EXPECT_EQ(recorder.failures[0].code, long(QNetworkReply::ContentNotFoundError));
    EXPECT_EQ(recorder.failures[0].userInfo.value("HTTPStatusCode").toInt(), 404);

    Recorder refused;
    fetch(QUrl(QStringLiteral("https://127.0.0.1:%1/x.plist").arg(TestHttpsServer::closedPort())), refused);
    ASSERT_EQ(refused.failures.size(), 1);
    EXPECT_EQ(refused.failures[0].code, long(QNetworkReply::ConnectionRefusedError));
}

TEST_F(AsyncDownloadObjectTest, AServerThatNeverAnswersTimesOut)
{
    TestHttpsServer::Response silent;
    silent.neverAnswer = true;
    server.setResponse("/silent.plist", silent);
    Recorder recorder;
    // The 500 ms limit of the request is far below the 15 seconds waitUntil() allows, so it is the
    // request that ends the wait.
    fetch(url("/silent.plist"), recorder, 500);
    ASSERT_EQ(recorder.failures.size(), 1);
    EXPECT_TRUE(recorder.dictionaries.isEmpty());
    // The client hangs up.
    EXPECT_TRUE(test::waitUntil([&] { return server.openConnections() == 0; }));
}

TEST_F(AsyncDownloadObjectTest, BodiesOverOneMebibyteAreRefusedAnnouncedOrNot)
{
    const qint64 max = AsyncDownloadObject::MaximumSize;
    // A dictionary of exactly the maximum size still passes.
    const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>a</key><string>";
    const QByteArray tail = "</string></dict></plist>\n";
    // The frame takes 86 + 25 = 111 bytes, and the x characters fill the rest up to exactly the
    // maximum. The assertion below guards this sum if the frame is edited.
    const QByteArray exact = head + QByteArray(max - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), max);
    // One x more, so the body is a valid dictionary whose single fault is being one byte too long.
    const QByteArray over = head + QByteArray(max - head.size() - tail.size() + 1, 'x') + tail;
    const struct {
        QByteArray body;
        // Without an announced length the size can be known only by counting the bytes as they
        // arrive, so both ways are tried on either side of the limit.
        bool sendLength;
        bool passes;
    } cases[] = {{exact, true, true}, {exact, false, true}, {over, true, false}, {over, false, false},
                 {QByteArray(8 * max, 'y'), false, false}};
    for (const auto &c : cases) {
        TestHttpsServer::Response r;
        r.body = c.body;
        r.sendLength = c.sendLength;
        server.setResponse("/big.plist", r);
        Recorder recorder;
        fetch(url("/big.plist"), recorder);
        ASSERT_EQ(recorder.reports(), 1);
        if (c.passes) {
            EXPECT_EQ(recorder.dictionaries.size(), 1) << c.body.size();
        } else {
            ASSERT_EQ(recorder.failures.size(), 1);
            EXPECT_EQ(recorder.failures[0].code, AsyncDownloadObject::TooLargeCode) << c.body.size() << c.sendLength;
        }
    }
}

TEST_F(AsyncDownloadObjectTest, CertificatesAreAlwaysVerified)
{
    // This server's certificate is refused although SetUp() trusted the test authority.
    TestHttpsServer stranger(true);
    ASSERT_TRUE(stranger.listen());
    stranger.setBody("/ok.plist", test::plist(QVariantMap{{"A", true}}));
    Recorder recorder;
    fetch(url("/ok.plist", stranger), recorder);
    ASSERT_EQ(recorder.failures.size(), 1);
    EXPECT_EQ(recorder.failures[0].code, long(QNetworkReply::SslHandshakeFailedError));

    // A configuration that asks for no verification is verified all the same.
    QSslConfiguration lax = QSslConfiguration::defaultConfiguration();
    lax.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The setter is static, so this holds for every later download until TearDown() sets the
    // default again.
    AsyncDownloadObject::setSslConfiguration(lax);
    Recorder laxRecorder;
    fetch(url("/ok.plist", stranger), laxRecorder);
    EXPECT_EQ(laxRecorder.failures.size(), 1);
    EXPECT_TRUE(laxRecorder.dictionaries.isEmpty());
    // Covers both fetches: the connection ended in the handshake, before any request was sent.
    EXPECT_EQ(stranger.totalRequests(), 0);
}

TEST_F(AsyncDownloadObjectTest, OnlyHttpsIsFetchedAndACancelledDownloadReportsNothing)
{
    Recorder recorder;
    // A refused address gives a null object and no callback. The same recorder is used to the end,
    // so the final count of 0 covers these three as well.
    EXPECT_FALSE(AsyncDownloadObject::dictionaryFromURL(QUrl("http://127.0.0.1/x.plist"), &recorder));
    EXPECT_FALSE(AsyncDownloadObject::dictionaryFromURL(QUrl("file:///etc/passwd"), &recorder));
    EXPECT_FALSE(AsyncDownloadObject::dictionaryFromURL(QUrl(), &recorder));

    server.setBody("/ok.plist", test::plist(QVariantMap{{"A", true}}));
    QPointer<AsyncDownloadObject> object = AsyncDownloadObject::dictionaryFromURL(url("/ok.plist"), &recorder);
    ASSERT_TRUE(object);
    // Cancelled before the event loop has run, so no answer can have been handled yet.
    object->cancel();
    ASSERT_TRUE(test::waitUntil([&] { return !object; }));
    // The condition is never true, so this just runs the event loop for 300 ms, giving a late
    // report time to appear. The result is of no interest.
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(recorder.reports(), 0);
}

} // namespace
