/*
 * Searches, reads, creates, changes and deletes password items in the desktop's secret service
 * through blocking libsecret calls. A KeychainItem is a shared handle on one SecretItem proxy,
 * made by a search or by adding an item. Reading and changing go through ensureUnlocked, which may
 * prompt the user; one process-wide switch decides whether that is allowed. Failures of these
 * operations reach the caller as false, an empty list or a null item, with details in the optional
 * Error. GLib objects are reference counted by hand, so an early return has to release what was
 * acquired before it.
 */
#include "platform/keychain/Keychain.h"

#include <libsecret/secret.h>

#include <atomic>

namespace plenar {

namespace {

// Shared by all threads. canReadWithoutUI switches it off for the whole process while it reads.
std::atomic<bool> interactionAllowed{true};

// Network passwords as the desktop's other programs store them. Searches do not
// match the schema name, so items written without it are found as well.
const SecretSchema &networkSchema()
{
    static const SecretSchema schema = {
        "org.gnome.keyring.NetworkPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"domain", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"object", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER},
            {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"authtype", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return schema;
}

void fail(Error *error, long code, const QString &text)
{
    if (error)
        *error = Error::make(Keychain::ErrorDomain, code, text);
}

// Takes over (and frees) a GError.
void fail(Error *error, long code, GError *gerror)
{
    fail(error, code, gerror ? QString::fromUtf8(gerror->message) : QStringLiteral("keychain failure"));
    if (gerror)
        g_error_free(gerror);
}

// A QMap as the string table libsecret expects. Table and strings live until the destructor, so
// the object must stay in scope during the call that uses table.
struct HashTable {
    GHashTable *table;
    explicit HashTable(const QMap<QString, QString> &values)
        : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free))
    {
        // The table frees its keys and values with g_free, hence the g_strdup copies; the toUtf8
        // buffers die at the end of the statement.
        for (auto it = values.begin(); it != values.end(); ++it)
            g_hash_table_insert(table, g_strdup(it.key().toUtf8().constData()),
                                g_strdup(it.value().toUtf8().constData()));
    }
    ~HashTable() { g_hash_table_unref(table); }
    HashTable(const HashTable &) = delete;
    HashTable &operator=(const HashTable &) = delete;
};

// Takes over the caller's reference to table and drops it; null gives an empty map.
QMap<QString, QString> toMap(GHashTable *table)
{
    QMap<QString, QString> map;
    if (!table)
        return map;
    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key, &value))
        map.insert(QString::fromUtf8(static_cast<const char *>(key)), QString::fromUtf8(static_cast<const char *>(value)));
    g_hash_table_unref(table);
    return map;
}

SecretService *service(Error *error)
{
    GError *gerror = nullptr;
    // libsecret keeps one shared connection per process; this hands out a new reference to it.
    SecretService *svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &gerror);
    if (!svc)
        fail(error, KeychainStatus::NotAvailable, gerror);
    return svc;
}

// Unlocks an item or collection: asks the user, so only when allowed.
bool unlockObject(SecretService *svc, gpointer object, Error *error)
{
    if (!interactionAllowed.load()) {
        fail(error, KeychainStatus::InteractionNotAllowed, QStringLiteral("the keyring is locked"));
        return false;
    }
    GList objects = {object, nullptr, nullptr};
    GError *gerror = nullptr;
    const gint count = secret_service_unlock_sync(svc, &objects, nullptr, nullptr, &gerror);
    if (gerror) {
        fail(error, KeychainStatus::AuthFailed, gerror);
        return false;
    }
    // The call can end without a GError and still have unlocked nothing, so the count is checked
    // too.
    if (count < 1) {
        fail(error, KeychainStatus::AuthFailed, QStringLiteral("the keyring was not unlocked"));
        return false;
    }
    return true;
}

// A property read from the service now: the proxy's cached values go stale
// when another program (or a lock) changes the item.
GVariant *currentProperty(SecretItem *item, const char *name)
{
    GDBusProxy *proxy = G_DBUS_PROXY(item);
    GVariant *reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), g_dbus_proxy_get_object_path(proxy),
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Item", name),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // The reason for the failure is dropped: null tells the callers to fall back on the proxy's
    // cached value.
    if (!reply)
        return nullptr;
    GVariant *value = nullptr;
    // Unpacking gives value a reference of its own, which survives the release of reply; the
    // caller must unref it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

SecretValue *textValue(const QByteArray &secret)
{
    return secret_value_new(secret.constData(), secret.size(), "text/plain");
}

} // namespace

const QString Keychain::ErrorDomain = QStringLiteral("NSOSStatusErrorDomain");

// Owns one reference to the proxy. Copies of a KeychainItem share this object through a
// shared_ptr, and the last one gone releases the proxy; copying Ref itself would release it twice.
struct KeychainItem::Ref {
    SecretItem *item;
    explicit Ref(SecretItem *i) : item(i) {}
    ~Ref() { g_object_unref(item); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
};

KeychainItem::KeychainItem() = default;

bool KeychainItem::isNull() const { return !ref_; }

QString KeychainItem::objectPath() const
{
    return ref_ ? QString::fromUtf8(g_dbus_proxy_get_object_path(G_DBUS_PROXY(ref_->item))) : QString();
}

// Two searches can yield different handles for one stored item, so the object path is compared,
// not the pointer. Two null items both have an empty path and are equal.
bool KeychainItem::operator==(const KeychainItem &other) const { return objectPath() == other.objectPath(); }

QString KeychainItem::label() const
{
    if (!ref_)
        return {};
    gchar *text = secret_item_get_label(ref_->item);
    const QString label = QString::fromUtf8(text);
    g_free(text);
    return label;
}

QMap<QString, QString> KeychainItem::attributes() const
{
    if (!ref_)
        return {};
    GVariant *value = currentProperty(ref_->item, "Attributes");
    if (!value)
        return toMap(secret_item_get_attributes(ref_->item));
    QMap<QString, QString> map;
    GVariantIter iter;
    // With &s these point into value, so the strings are copied before value is released.
    const gchar *key, *text;
    g_variant_iter_init(&iter, value);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &text))
        map.insert(QString::fromUtf8(key), QString::fromUtf8(text));
    g_variant_unref(value);
    return map;
}

bool KeychainItem::isLocked() const
{
    if (!ref_)
        return false;
    GVariant *value = currentProperty(ref_->item, "Locked");
    if (!value)
        return secret_item_get_locked(ref_->item);
    const bool locked = g_variant_get_boolean(value);
    g_variant_unref(value);
    return locked;
}

bool Keychain::userInteractionAllowed() { return interactionAllowed.load(); }

void Keychain::setUserInteractionAllowed(bool allowed) { interactionAllowed.store(allowed); }

QList<KeychainItem> Keychain::searchNetworkPasswords(const QMap<QString, QString> &attributes, Error *error)
{
    QList<KeychainItem> found;
    SecretService *svc = service(error);
    if (!svc)
        return found;
    HashTable query(attributes);
    GError *gerror = nullptr;
    // No unlocking and no secrets here: listing items never asks the user.
    GList *items = secret_service_search_sync(svc, &networkSchema(), query.table, SECRET_SEARCH_ALL,
                                              nullptr, &gerror);
    // On an error items is null, so the loop adds nothing. No match also gives an empty list, but
    // leaves error untouched.
    if (gerror)
        fail(error, KeychainStatus::Failed, gerror);
    for (GList *l = items; l; l = l->next) {
        KeychainItem item;
        item.ref_ = std::make_shared<KeychainItem::Ref>(SECRET_ITEM(l->data)); // takes the list's reference
        found.append(item);
    }
    // Frees the list nodes only; the items now belong to the Ref objects.
    g_list_free(items);
    g_object_unref(svc);
    return found;
}

// secret may be null when the caller just wants to know whether reading works. It is written only
// on success.
bool Keychain::readSecret(const KeychainItem &item, QByteArray *secret, Error *error)
{
    if (!ensureUnlocked(item, error))
        return false;
    SecretItem *si = item.ref_->item;
    GError *gerror = nullptr;
    // Fetches the secret into the proxy; secret_item_get_secret below merely hands out what was
    // loaded, or null if there is nothing.
    if (!secret_item_load_secret_sync(si, nullptr, &gerror)) {
        fail(error, KeychainStatus::Failed, gerror);
        return false;
    }
    SecretValue *value = secret_item_get_secret(si);
    if (!value) {
        fail(error, KeychainStatus::Failed, QStringLiteral("the item holds no secret"));
        return false;
    }
    gsize length = 0;
    const gchar *bytes = secret_value_get(value, &length);
    if (secret)
        *secret = QByteArray(bytes, qsizetype(length));
    secret_value_unref(value);
    return true;
}

// Tries a real read with prompting turned off: a locked item then fails in unlockObject instead of
// asking. The former setting is put back, so a caller that had already forbidden prompts finds
// them still forbidden.
bool Keychain::canReadWithoutUI(const KeychainItem &item)
{
    const bool was = interactionAllowed.exchange(false);
    QByteArray secret;
    const bool ok = readSecret(item, &secret);
    secret.fill('\0');
    interactionAllowed.store(was);
    return ok;
}

KeychainItem Keychain::addNetworkPassword(const QString &label, const QMap<QString, QString> &attributes,
                                          const QByteArray &secret, Error *error)
{
    KeychainItem made;
    SecretService *svc = service(error);
    if (!svc)
        return made;
    GError *gerror = nullptr;
    SecretCollection *collection = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &gerror);
    // A missing default alias gives null without a GError, so the two cases need separate
    // messages.
    if (!collection) {
        if (gerror)
            fail(error, KeychainStatus::NotAvailable, gerror);
        else
            fail(error, KeychainStatus::NotAvailable, QStringLiteral("there is no default keyring"));
        g_object_unref(svc);
        return made;
    }
    // An unlocked collection skips unlockObject and so does not prompt. If unlocking fails, error
    // is already set and control falls through to the two unrefs with made still null.
    if (!secret_collection_get_locked(collection) || unlockObject(svc, collection, error)) {
        HashTable table(attributes);
        SecretValue *value = textValue(secret);
        // SECRET_ITEM_CREATE_NONE adds a new item even when one with the same attributes exists;
        // nothing is replaced.
        SecretItem *item = secret_item_create_sync(collection, &networkSchema(), table.table,
                                                   label.toUtf8().constData(), value, SECRET_ITEM_CREATE_NONE,
                                                   nullptr, &gerror);
        secret_value_unref(value);
        if (item)
            made.ref_ = std::make_shared<KeychainItem::Ref>(item);
        else
            fail(error, KeychainStatus::Failed, gerror);
    }
    g_object_unref(collection);
    g_object_unref(svc);
    return made;
}

// Changing a locked item would fail; unlock it first (only where we may ask).
bool Keychain::ensureUnlocked(const KeychainItem &item, Error *error)
{
    // This check also guards the callers, which dereference item.ref_ after a true answer.
    if (item.isNull()) {
        fail(error, KeychainStatus::ItemNotFound, QStringLiteral("no keychain item"));
        return false;
    }
    if (!item.isLocked())
        return true;
    SecretService *svc = service(error);
    if (!svc)
        return false;
    const bool ok = unlockObject(svc, item.ref_->item, error);
    g_object_unref(svc);
    return ok;
}

bool Keychain::setAttributes(const KeychainItem &item, const QMap<QString, QString> &changes, Error *error)
{
    if (!ensureUnlocked(item, error))
        return false;
    // The call below replaces the whole attribute set, so the changes are laid over the current
    // ones. With user=u, port=22 stored and port=2022, server=h given, the item gets user=u,
    // port=2022, server=h. An attribute can be changed or added this way, not removed.
    QMap<QString, QString> all = item.attributes();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        all.insert(it.key(), it.value());
    HashTable table(all);
    GError *gerror = nullptr;
    // No schema: the item keeps the schema name it was written with (an attribute itself).
    if (!secret_item_set_attributes_sync(item.ref_->item, nullptr, table.table, nullptr, &gerror)) {
        fail(error, KeychainStatus::Failed, gerror);
        return false;
    }
    return true;
}

bool Keychain::setSecret(const KeychainItem &item, const QByteArray &secret, Error *error)
{
    if (!ensureUnlocked(item, error))
        return false;
    SecretValue *value = textValue(secret);
    GError *gerror = nullptr;
    const bool ok = secret_item_set_secret_sync(item.ref_->item, value, nullptr, &gerror);
    secret_value_unref(value);
    if (!ok)
        fail(error, KeychainStatus::Failed, gerror);
    return ok;
}

bool Keychain::deleteItem(const KeychainItem &item, Error *error)
{
    // Checked here because deletion does not pass through ensureUnlocked. After a success the
    // handle stays non-null, though its stored item is gone.
    if (item.isNull()) {
        fail(error, KeychainStatus::ItemNotFound, QStringLiteral("no keychain item"));
        return false;
    }
    GError *gerror = nullptr;
    if (!secret_item_delete_sync(item.ref_->item, nullptr, &gerror)) {
        fail(error, KeychainStatus::Failed, gerror);
        return false;
    }
    return true;
}

} // namespace plenar
