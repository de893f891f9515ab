/*
 * Finds, adds and changes the name and password kept for a backup server in the user's keychain.
 * Lookup and creation both begin with itemsForServer, which narrows the network passwords of one
 * protocol to those whose server attribute fits. Lookup then tries silent reads and makes at most
 * one read that may ask the user, while creation changes the first fitting item instead of adding
 * another. Byte buffers that carried a password are overwritten with zeros before they are
 * released.
 */
#include "containers/VXKeychain.h"

#include <optional>

namespace plenar {

const QString VXKeychain::ItemLabel = QStringLiteral("AirPort Disk password");
const QString VXKeychain::Protocol = QStringLiteral("smb");

namespace {

const QString ServerKey = QStringLiteral("server");
const QString UserKey = QStringLiteral("user");
const QString ProtocolKey = QStringLiteral("protocol");

// Puts the keychain's interaction setting back however the search ends.
class InteractionGuard {
public:
    InteractionGuard() : saved_(Keychain::userInteractionAllowed())
    {
        if (saved_)
            Keychain::setUserInteractionAllowed(false);
    }
    // Restores without a check, because the search may have switched interaction on in between; a
    // setting that was off before goes back to off.
    ~InteractionGuard() { Keychain::setUserInteractionAllowed(saved_); }
    InteractionGuard(const InteractionGuard &) = delete;
    InteractionGuard &operator=(const InteractionGuard &) = delete;

private:
    bool saved_;
};

struct Candidate {
    KeychainItem item;
    QString user;
};

// The server's items in the order the keychain gives them, with their user names.
QList<Candidate> itemsForServer(const QString &server, Error *error)
{
    QList<Candidate> found;
    for (const KeychainItem &item : Keychain::searchNetworkPasswords({{ProtocolKey, VXKeychain::Protocol}}, error)) {
        const QMap<QString, QString> attributes = item.attributes();
        // Only items that carry both a server and a user count.
        if (!attributes.contains(ServerKey) || !attributes.contains(UserKey))
            continue;
        if (VXKeychain::isItemForServer(attributes.value(ServerKey), server))
            found.append({item, attributes.value(UserKey)});
    }
    return found;
}

bool readPassword(const KeychainItem &item, QString *password)
{
    QByteArray secret;
    if (!Keychain::readSecret(item, &secret))
        return false;
    *password = QString::fromUtf8(secret);
    // The QString made above is a separate copy, so wiping the bytes does not touch the caller's
    // password.
    secret.fill('\0');
    return true;
}

} // namespace

bool VXKeychain::isItemForServer(const QString &itemServer, const QString &server)
{
    // Without this, an item whose server attribute is empty or just ".local" would match an empty
    // name.
    if (server.isEmpty())
        return false;
    // The test is case-sensitive and works one way: asked for "tc", an item for "tc.local" fits,
    // but asked for "tc.local", an item for "tc" does not.
    return itemServer == server || itemServer == server + QStringLiteral(".local")
           || itemServer == server + QStringLiteral(".local.");
}

bool VXKeychain::findAirPortDiskCredentials(bool mayAsk, const QString &server, VXSecKeychainItem *item,
                                            QString *name, QString *password)
{
    VXSecKeychainItem foundItem;
    QString foundName, foundPassword;
    bool found = false;
    {
        InteractionGuard silent;
        std::optional<Candidate> askAbout;
        // A failed search gives no candidates here, so it ends in false just as an unknown server
        // does.
        for (const Candidate &c : itemsForServer(server, nullptr)) {
            if (readPassword(c.item, &foundPassword)) {
                foundItem = VXSecKeychainItem::newWith(c.item);
                foundName = c.user;
                found = true;
                break;
            }
            // Only the first unreadable item is remembered, and the loop goes on: if item A is
            // locked and B is readable, B is returned and nobody is asked about A.
            if (mayAsk && !askAbout)
                askAbout = c;
        }
        if (!found && askAbout) {
            // Only now may the keychain ask the user (to unlock the keyring).
            Keychain::setUserInteractionAllowed(true);
            if (readPassword(askAbout->item, &foundPassword)) {
                foundItem = VXSecKeychainItem::newWith(askAbout->item);
                foundName = askAbout->user;
                found = true;
            }
        }
    }
    if (item)
        *item = foundItem;
    if (name)
        *name = found ? foundName : QString();
    if (password)
        *password = found ? foundPassword : QString();
    return found;
}

VXSecKeychainItem VXKeychain::createAirPortDiskCredentials(const QString &server, const QString &name,
                                                           const QString &password, Error *error)
{
    const QList<Candidate> existing = itemsForServer(server, error);
    if (!existing.isEmpty()) {
        VXSecKeychainItem item(existing.first().item);
        return updateAirPortDiskCredentials(item, name, password, error) ? item : VXSecKeychainItem();
    }
    QByteArray secret = password.toUtf8();
    const KeychainItem made = Keychain::addNetworkPassword(
        ItemLabel, {{ServerKey, server}, {UserKey, name}, {ProtocolKey, Protocol}}, secret, error);
    secret.fill('\0');
    return made.isNull() ? VXSecKeychainItem() : VXSecKeychainItem::newWith(made);
}

bool VXKeychain::updateAirPortDiskCredentials(const VXSecKeychainItem &item, const QString &name,
                                              const QString &password, Error *error)
{
    // The user name goes first; when that fails the password is left untouched.
    if (!Keychain::setAttributes(item.cfObj(), {{UserKey, name}}, error))
        return false;
    QByteArray secret = password.toUtf8();
    const bool ok = Keychain::setSecret(item.cfObj(), secret, error);
    secret.fill('\0');
    return ok;
}

bool canReadItemWithoutUI(const KeychainItem &item) { return Keychain::canReadWithoutUI(item); }

} // namespace plenar
