#pragma once
// Server passwords in the user's keychain: one network-password item per
// backup server, found without asking the user unless the caller allows it.
#include "platform/core/Error.h"
#include "platform/keychain/Keychain.h"

#include <QString>

namespace plenar {

// The owning handle of one keychain item; empty when default-made.
class VXSecKeychainItem {
public:
    VXSecKeychainItem() = default;
    explicit VXSecKeychainItem(const KeychainItem &ref) : cfObj_(ref) {}
    static VXSecKeychainItem newWith(const KeychainItem &ref) { return VXSecKeychainItem(ref); }
    const KeychainItem &cfObj() const { return cfObj_; }
    bool isNull() const { return cfObj_.isNull(); }

private:
    KeychainItem cfObj_;
};

class VXKeychain {
public:
    static const QString ItemLabel;   // "AirPort Disk password"
    static const QString Protocol;    // the protocol the backup volumes are mounted with

    // Name and password stored for the server. Items whose password cannot be
    // read silently are tried last, and only when mayAsk: otherwise the user is
    // never asked. On false the three out-values are emptied.
    static bool findAirPortDiskCredentials(bool mayAsk, const QString &server, VXSecKeychainItem *item,
                                           QString *name, QString *password);
    // Stores name and password for the server; an item already kept for the
    // server is taken over, so there is one per server. Empty on failure.
    static VXSecKeychainItem createAirPortDiskCredentials(const QString &server, const QString &name,
                                                          const QString &password, Error *error = nullptr);
    // True when both the user name and the password of the item were changed.
    static bool updateAirPortDiskCredentials(const VXSecKeychainItem &item, const QString &name,
                                             const QString &password, Error *error = nullptr);

    // Whether an item's server attribute names this server: the name itself or
    // the name in the local domain ("tc.local", "tc.local."), nothing longer.
    static bool isItemForServer(const QString &itemServer, const QString &server);
};

bool canReadItemWithoutUI(const KeychainItem &item);

} // namespace plenar
