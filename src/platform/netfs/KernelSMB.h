#pragma once
// The kernel's SMB client as a mounting backend (mount(2) of type cifs), for
// a process that may mount.
#include "NetFS.h"

#include <QByteArray>
#include <functional>
#include <optional>

namespace plenar::netfs {

struct KernelSmbOptions {
    QString user;     // empty or "guest" for a guest mount
    QString password; // never logged
    QString address;  // the server's address, so that the kernel resolves nothing
    QString dialect;  // "default" (2.1 up to the newest), "2.0" or "1.0"
};

// The option string of mount(2): "ro,vers=...,ip=...,guest" or with
// "username=...,password=...". A comma in the password is written doubled, as
// the kernel reads it; the other values cannot hold one. Empty, with the
// reason in *why, when a value cannot be passed.
std::optional<QByteArray> kernelSmbOptionString(const KernelSmbOptions &options, QString *why = nullptr);

// The source of mount(2): "//SERVER/SHARE" with the Bonjour name (its "%",
// "@" and "/" escaped), so that the mount table names the share by its
// server. Empty when the names cannot form one.
QByteArray kernelSmbSource(const QString &server, const QString &share);

// What the backend asks the kernel: returns 0 or the errno value. A test can
// put another call in; null puts mount(2) back.
using KernelMountCall = std::function<int(const char *source, const char *target, const char *options)>;
void setKernelMountCall(KernelMountCall call);

class KernelSMB : public NetFSBackend {
public:
    int mount(const NetFSMountRequest &request, NetFSMountReply *reply) override;
};

} // namespace plenar::netfs
