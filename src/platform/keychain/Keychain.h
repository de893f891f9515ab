#pragma once
// The user's keychain: network passwords kept by the Secret Service (libsecret).
// Main thread only: the calls block on D-Bus, and an unlock may show the
// keyring's own prompt.
#include "platform/core/Error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>

namespace plenar {

// Failure codes of the keychain, in Keychain::ErrorDomain.
namespace KeychainStatus {
constexpr long NotAvailable = -25291;          // no keychain service, or no default keyring
constexpr long AuthFailed = -25293;            // the user refused or dismissed the unlock
constexpr long DuplicateItem = -25299;
constexpr long ItemNotFound = -25300;
constexpr long InteractionNotAllowed = -25308; // would have to ask the user, and may not
constexpr long Failed = -25294;                // any other failure of the service
} // namespace KeychainStatus

// A counted reference to one keychain item; empty when default-made.
class KeychainItem {
public:
    KeychainItem();
    bool isNull() const;
    // The item's D-Bus object path: two references to one item compare equal.
    QString objectPath() const;
    bool operator==(const KeychainItem &other) const;
    QString label() const;
    // The attributes as the item holds them now (refreshed from the service).
    QMap<QString, QString> attributes() const;
    bool isLocked() const;

private:
    friend class Keychain;
    struct Ref;
    std::shared_ptr<Ref> ref_;
};

class Keychain {
public:
    static const QString ErrorDomain; // "NSOSStatusErrorDomain"

    // Process-wide: whether keychain operations may ask the user (an unlock
    // prompt). While it is off nothing ever prompts.
    static bool userInteractionAllowed();
    static void setUserInteractionAllowed(bool allowed);

    // Network-password items whose attributes include all the given ones,
    // whoever wrote them, locked or not, in the order the service answers.
    static QList<KeychainItem> searchNetworkPasswords(const QMap<QString, QString> &attributes,
                                                      Error *error = nullptr);
    // The item's secret. A locked item is unlocked first, which asks the user,
    // so only while interaction is allowed (else InteractionNotAllowed).
    static bool readSecret(const KeychainItem &item, QByteArray *secret, Error *error = nullptr);
    // The secret of an item that can be read without asking anyone.
    static bool canReadWithoutUI(const KeychainItem &item);

    // A new network-password item in the default keyring.
    static KeychainItem addNetworkPassword(const QString &label, const QMap<QString, QString> &attributes,
                                           const QByteArray &secret, Error *error = nullptr);
    // Sets the given attributes, keeping the others.
    static bool setAttributes(const KeychainItem &item, const QMap<QString, QString> &changes,
                              Error *error = nullptr);
    static bool setSecret(const KeychainItem &item, const QByteArray &secret, Error *error = nullptr);
    static bool deleteItem(const KeychainItem &item, Error *error = nullptr);

private:
    static bool ensureUnlocked(const KeychainItem &item, Error *error);
};

} // namespace plenar
