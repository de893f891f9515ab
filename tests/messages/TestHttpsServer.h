#pragma once
// A small HTTPS server on 127.0.0.1 for the tests, with certificates made for
// this test process by openssl: a certificate authority that only this
// process's downloads trust, a server certificate it signed, and a stranger's
// self-signed one that nobody trusts.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QString>

namespace plenar::test {

struct TestCertificates {
    QSslCertificate authority;
    QSslCertificate server;
    QSslKey serverKey;
    QSslCertificate stranger;
    QSslKey strangerKey;
    QString error; // empty when they were made
};

class TestHttpsServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray body;
        bool sendLength = true; // without it the body ends when the connection closes
        bool neverAnswer = false;
    };

    // Made once per process.
    static const TestCertificates &certificates();
    // Downloads trust the test authority, and nothing else.
    static void trustTestAuthority();

    // The stranger's certificate serves a server nobody trusts.
    explicit TestHttpsServer(bool stranger = false, QObject *parent = nullptr);
    ~TestHttpsServer() override;

    bool listen();
    quint16 port() const { return server_.serverPort(); }
    // "127.0.0.1:PORT", the form of the server-host setting.
    QString authority() const;

    void setResponse(const QString &path, const Response &response);
    void setBody(const QString &path, const QByteArray &body) { setResponse(path, Response{200, body}); }
    int requests(const QString &path) const { return counts_.value(path); }
    int totalRequests() const;
    // Connections whose client has not hung up yet.
    int openConnections() const;

    // A port on 127.0.0.1 that nothing listens on.
    static quint16 closedPort();

private:
    void serve(QTcpSocket *socket);

    QSslServer server_;
    QHash<QString, Response> responses_;
    QHash<QString, int> counts_;
    QList<QPointer<QTcpSocket>> sockets_;
};

} // namespace plenar::test
