/*
 * Asks a server which SMB dialects it speaks, over one non-blocking TCP connection.
 * probeSmbDialects turns the address text into a socket address, connects, sends the bytes built
 * by smbNegotiateRequest, reads a 4-byte length header and then that many bytes, and lets
 * smbDialectsFromNegotiateResponse judge them. A single deadline is shared by the connect and both
 * reads, so a slow step leaves less time for the next. Failures up to the connection's completion
 * give Unreachable, later ones Unknown.
 */
#include "SmbProbe.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <net/if.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plenar::netfs {

QByteArray smbNegotiateRequest()
{
    QByteArray smb(32, '\0');
    smb[0] = char(0xFF);
    smb[1] = 'S';
    smb[2] = 'M';
    smb[3] = 'B';
    smb[4] = char(0x72); // NEGOTIATE
    smb[9] = char(0x18); // case-insensitive, canonical names
    smb[10] = char(0x01); // long names
    smb[11] = char(0xC8); // unicode, NT status codes, extended security
    smb[24] = char(0xFF); // no tree yet
    smb[25] = char(0xFF);
    // Each dialect is a 0x02 byte, the name and a NUL. The three take 12 + 11 + 11 = 34 bytes,
    // which goes out low byte first as 22 00.
    QByteArray dialects;
    for (const char *d : {"NT LM 0.12", "SMB 2.002", "SMB 2.???"}) {
        dialects.append('\x02');
        dialects.append(d);
        dialects.append('\0');
    }
    smb.append('\0'); // no parameter words
    smb.append(char(dialects.size() & 0xFF));
    smb.append(char(dialects.size() >> 8));
    smb.append(dialects);
    // The length counts what follows these four bytes: 32 + 1 + 2 + 34 = 69, so the prefix is 00
    // 00 00 45. Unlike the SMB fields, it is high byte first.
    QByteArray message(4, '\0'); // NetBIOS session message, 24-bit length
    message[1] = char((smb.size() >> 16) & 0xFF);
    message[2] = char((smb.size() >> 8) & 0xFF);
    message[3] = char(smb.size() & 0xFF);
    return message + smb;
}

// The caller must have checked that at + 1 lies inside b. The uchar casts keep bytes from 0x80 up
// from being sign-extended.
static unsigned le16(const QByteArray &b, int at)
{
    return unsigned(uchar(b.at(at))) | (unsigned(uchar(b.at(at + 1))) << 8);
}

SmbDialects smbDialectsFromNegotiateResponse(const QByteArray &m)
{
    // 70 bytes are the 64-byte SMB 2 header plus the body up to the end of the dialect field at 68
    // and 69, so the size check covers each read below.
    if (m.size() >= 70 && m.startsWith("\xFESMB")) {
        const bool ok = le16(m, 8) == 0 && le16(m, 10) == 0 && le16(m, 12) == 0; // success, NEGOTIATE
        if (!ok)
            return SmbDialects::Unknown;
        const unsigned dialect = le16(m, 68);
        if (dialect == 0x0202)
            return SmbDialects::Smb2Only;
        return dialect >= 0x0210 ? SmbDialects::Smb2OrLater : SmbDialects::Unknown;
    }
    // Byte 32 counts the parameter words and 33 to 34 hold the index, hence 35 bytes. An index of
    // 0xFFFF, meaning no dialect suited the server, gives Unknown.
    if (m.size() >= 35 && m.startsWith("\xFFSMB") && uchar(m.at(4)) == 0x72) {
        // The index of the chosen dialect in our list; 0 is NT1.
        return m.at(32) != 0 && le16(m, 33) == 0 ? SmbDialects::Smb1Only : SmbDialects::Unknown;
    }
    return SmbDialects::Unknown;
}

namespace {

bool socketAddress(const QString &address, quint16 port, sockaddr_storage *sa, socklen_t *len)
{
    std::memset(sa, 0, sizeof *sa);
    const QByteArray a = address.toLatin1();
    auto *v4 = reinterpret_cast<sockaddr_in *>(sa);
    if (inet_pton(AF_INET, a.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *len = sizeof *v4;
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(sa);
    QByteArray host = a;
    // A link-local address needs its interface: "fe80::1%eth0" gives the index of eth0 as scope
    // and leaves "fe80::1" for inet_pton, which takes no zone.
    const qsizetype percent = host.indexOf('%');
    if (percent >= 0) {
        v6->sin6_scope_id = if_nametoindex(host.mid(percent + 1).constData());
        host.truncate(percent);
    }
    if (inet_pton(AF_INET6, host.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *len = sizeof *v6;
        return true;
    }
    return false;
}

// True also when poll reports an error or hang-up, so the caller must learn the outcome from its
// next call. An interrupted wait resumes with the time that is left.
bool waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    pollfd p{fd, events, 0};
    for (;;) {
        const int left = int(std::max<qint64>(deadline.remainingTime(), 0));
        const int rc = ::poll(&p, 1, left);
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// Reads exactly n bytes before the deadline.
bool readExactly(int fd, char *buf, size_t n, const QDeadlineTimer &deadline)
{
    size_t got = 0;
    while (got < n) {
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        const ssize_t r = ::read(fd, buf + got, n - got);
        // Zero means the peer closed early and fails. An interruption or a false wake-up goes back
        // to waiting.
        if (r <= 0 && !(r < 0 && (errno == EINTR || errno == EAGAIN)))
            return false;
        if (r > 0)
            got += size_t(r);
    }
    return true;
}

} // namespace

SmbDialects probeSmbDialects(const QString &address, quint16 port, int timeoutMs, QString *detail)
{
    auto fail = [&](SmbDialects d, const QString &why) {
        if (detail)
            *detail = why;
        return d;
    };
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!socketAddress(address, port, &sa, &len))
        return fail(SmbDialects::Unreachable, QStringLiteral("not an address: %1").arg(address));
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(SmbDialects::Unreachable, QString::fromLocal8Bit(std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const QDeadlineTimer deadline(timeoutMs);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
        if (errno != EINPROGRESS)
            return fail(SmbDialects::Unreachable, QString::fromLocal8Bit(std::strerror(errno)));
        if (!waitFor(fd, POLLOUT, deadline))
            return fail(SmbDialects::Unreachable, QStringLiteral("no answer within %1 ms").arg(timeoutMs));
        // Writable means the connection attempt has ended, not that it succeeded; SO_ERROR tells
        // which.
        int err = 0;
        socklen_t errLen = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
        if (err != 0)
            return fail(SmbDialects::Unreachable, QString::fromLocal8Bit(std::strerror(err)));
    }
    const QByteArray request = smbNegotiateRequest();
    // MSG_NOSIGNAL turns a connection closed by the server into an error here, where SIGPIPE would
    // end the process. A partial send counts as failure.
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return fail(SmbDialects::Unknown, QStringLiteral("the request could not be sent"));
    char header[4];
    if (!readExactly(fd, header, 4, deadline))
        return fail(SmbDialects::Unknown, QStringLiteral("the server closed the connection without answering"));
    // The length is checked before the buffer is allocated, so the server cannot demand more than
    // 65536 bytes. For example, 00 00 01 04 announces 260.
    const size_t length = (size_t(uchar(header[1])) << 16) | (size_t(uchar(header[2])) << 8) | uchar(header[3]);
    if (header[0] != 0 || length > 65536)
        return fail(SmbDialects::Unknown, QStringLiteral("not an SMB answer"));
    QByteArray body(qsizetype(length), '\0');
    if (!readExactly(fd, body.data(), length, deadline))
        return fail(SmbDialects::Unknown, QStringLiteral("the answer was cut short"));
    const SmbDialects d = smbDialectsFromNegotiateResponse(body);
    return d == SmbDialects::Unknown ? fail(d, QStringLiteral("an answer choosing none of the dialects offered")) : d;
}

} // namespace plenar::netfs
