#pragma once
// Which versions of the SMB protocol a server speaks, asked the way every
// client starts: one negotiation offering the oldest dialect (NT1) and the
// first two of SMB 2, answered by the server's choice. Nothing else is sent;
// no login is tried.
#include <QString>

namespace plenar::netfs {

enum class SmbDialects {
    Unreachable, // no connection to the server's SMB port
    Smb1Only,    // the server chose NT1: it speaks nothing newer
    Smb2Only,    // SMB 2.0.2 and nothing newer
    Smb2OrLater, // SMB 2.1 or later
    Unknown,     // connected, but the answer was none of these
};

// The negotiation request: a NetBIOS session message holding an SMB1
// NEGOTIATE with the dialects "NT LM 0.12", "SMB 2.002" and "SMB 2.???".
QByteArray smbNegotiateRequest();
// Reads the server's answer to that request (the NetBIOS payload).
SmbDialects smbDialectsFromNegotiateResponse(const QByteArray &smbMessage);

// Connects to address (IPv4 or IPv6 text) on port and negotiates, waiting at
// most timeoutMs in all. detail says what went wrong, for logs.
SmbDialects probeSmbDialects(const QString &address, quint16 port, int timeoutMs, QString *detail = nullptr);

} // namespace plenar::netfs
