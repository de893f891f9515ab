/*
 * Answers HTTPS requests on the loopback address with canned responses, using short-lived
 * certificates made by the openssl command line tool. The certificates are made at first use and
 * shared by all servers of the process; a constructor flag picks the pair a server presents.
 * Responses are stored by path, and each accepted socket gets a handler that gathers the request
 * head, counts it and writes the stored answer or a 404. Listening has to succeed before the port
 * or the authority string is of use. Connections are handled by signals, so a test must keep the
 * event loop running to get an answer.
 */
#include "TestHttpsServer.h"

#include "messages/AsyncDownloadObject.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

namespace plenar::test {

namespace {

// Blocks until the tool ends, for at most 60 seconds, and succeeds only on a normal exit with code
// 0. A tool that cannot be started fails here too, because waitForFinished then returns false.
// *error is written only on failure.
bool openssl(const QStringList &args, const QString &dir, QString *error)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2").arg(args.join(' '), QString::fromLocal8Bit(p.readAllStandardError()));
        return false;
    }
    return true;
}

// A file that cannot be opened gives an empty array, from which Qt builds a null certificate or
// key; makeCertificates tests for that.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TestCertificates makeCertificates()
{
    TestCertificates c;
    QTemporaryDir dir;
    const QString d = dir.path();
    const QStringList key{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QFile ext(d + QStringLiteral("/server.ext"));
    // The comma expression stores the error first and then returns c.
    if (!ext.open(QIODevice::WriteOnly))
        return c.error = QStringLiteral("cannot write the extension file"), c;
    ext.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
              "subjectAltName=IP:127.0.0.1\n");
    // Closing flushes the buffered text; the openssl process started later must find the whole
    // file.
    ext.close();
    // The order matters: the third call signs server.csr with ca.key and reads server.ext, so the
    // earlier steps must have left them in the directory. The && chain stops at the first failure,
    // which leaves its message in c.error.
    const bool made =
        openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
                    QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=Plenar test authority"),
                                QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                d, &c.error) &&
        openssl(QStringList{QStringLiteral("req")} + key +
                    QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1")},
                d, &c.error) &&
        openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                 QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                 QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                 QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                d, &c.error) &&
        openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
                    QStringList{QStringLiteral("-keyout"), QStringLiteral("stranger.key"), QStringLiteral("-out"),
                                QStringLiteral("stranger.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                QStringLiteral("subjectAltName=IP:127.0.0.1")},
                d, &c.error);
    if (!made)
        return c;
    // Everything is read into memory here because the temporary directory is deleted when the
    // function returns.
    c.authority = QSslCertificate(readAll(d + QStringLiteral("/ca.pem")));
    c.server = QSslCertificate(readAll(d + QStringLiteral("/server.pem")));
    c.serverKey = QSslKey(readAll(d + QStringLiteral("/server.key")), QSsl::Ec);
    c.stranger = QSslCertificate(readAll(d + QStringLiteral("/stranger.pem")));
    c.strangerKey = QSslKey(readAll(d + QStringLiteral("/stranger.key")), QSsl::Ec);
    // Catches files that openssl reported as made but that Qt could not parse.
    if (c.authority.isNull() || c.server.isNull() || c.serverKey.isNull() || c.stranger.isNull() ||
        c.strangerKey.isNull())
        c.error = QStringLiteral("the certificates made cannot be read");
    return c;
}

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

const TestCertificates &TestHttpsServer::certificates()
{
    // The static local is initialised once, even with several threads calling. A failure is kept
    // as well: later calls return the same error and do not try again.
    static const TestCertificates made = makeCertificates();
    return made;
}

void TestHttpsServer::trustTestAuthority()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // This replaces the list of authorities instead of adding to it, so the system's own roots no
    // longer count.
    configuration.setCaCertificates({certificates().authority});
    AsyncDownloadObject::setSslConfiguration(configuration);
}

TestHttpsServer::TestHttpsServer(bool stranger, QObject *parent) : QObject(parent)
{
    const TestCertificates &c = certificates();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(stranger ? c.stranger : c.server);
    configuration.setPrivateKey(stranger ? c.strangerKey : c.serverKey);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients bring no certificate
    server_.setSslConfiguration(configuration);
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied until it
        // returns null.
        while (QTcpSocket *socket = server_.nextPendingConnection())
            serve(socket);
    });
}

TestHttpsServer::~TestHttpsServer()
{
    // Sockets are children of server_, which as the first member is destroyed last. Deleting them
    // here lets them go while the other members still exist. A socket already gone left a null
    // pointer, and deleting null does nothing.
    for (const QPointer<QTcpSocket> &s : std::as_const(sockets_))
        delete s.data();
}

bool TestHttpsServer::listen()
{
    // Port 0 asks the system for a free port, so several servers can run side by side; the number
    // is known only after this succeeds.
    return server_.listen(QHostAddress::LocalHost, 0);
}

QString TestHttpsServer::authority() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

void TestHttpsServer::setResponse(const QString &path, const Response &response)
{
    responses_.insert(path, response);
}

int TestHttpsServer::totalRequests() const
{
    int n = 0;
    for (int c : counts_)
        n += c;
    return n;
}

// A socket that is still closing counts until it reaches UnconnectedState; deleted sockets are
// null and skipped.
int TestHttpsServer::openConnections() const
{
    int n = 0;
    for (const QPointer<QTcpSocket> &s : sockets_)
        if (s && s->state() != QAbstractSocket::UnconnectedState)
            ++n;
    return n;
}

quint16 TestHttpsServer::closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void TestHttpsServer::serve(QTcpSocket *socket)
{
    sockets_.append(socket);
    // A request head may arrive in pieces; the copies of the handler share this buffer, which
    // lives as long as the connection.
    auto request = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, request] {
        *request += socket->readAll();
        // An empty line ends the head. Until it has come, the handler returns and waits for more
        // data.
        const qsizetype end = request->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // "GET /a.plist HTTP/1.1" splits into three parts, and part 1 is the path, still
        // percent-encoded. A line with fewer than two parts gives an empty path.
        const QList<QByteArray> line = request->left(request->indexOf("\r\n")).split(' ');
        request->clear();
        const QString path = line.size() >= 2 ? QString::fromLatin1(line[1]) : QString();
        // Counted before the lookup, so unknown paths and requests left without an answer show up
        // in the totals too.
        counts_[path] += 1;
        const auto it = responses_.constFind(path);
        const Response response = it != responses_.cend() ? *it : Response{404, "not here"};
        // The connection stays open and silent, which leaves it to the client's timeout to end the
        // wait.
        if (response.neverAnswer)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
        head += "Content-Type: application/xml\r\nConnection: close\r\n";
        if (response.sendLength)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        socket->write(head + "\r\n" + response.body);
        // Pending bytes are sent before the connection closes, and the close marks the end of a
        // body sent without a length.
        socket->disconnectFromHost();
    });
}

} // namespace plenar::test
