#include "KeyringSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringList>
// The calls by D-Bus path (to reach a keyring made through the daemon) are in the unstable part.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace plenar::test {

bool haveTestKeyring() { return !qEnvironmentVariableIsEmpty("PLENAR_TEST_KEYRING_PASSWORD"); }

static SecretService *testService()
{
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
}

static SecretCollection *defaultCollection(SecretService *svc)
{
    return secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                            nullptr);
}

static GHashTable *networkAttributes(const QString &server, const QString &user)
{
    GHashTable *attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("server"), g_strdup(server.toUtf8().constData()));
    g_hash_table_insert(attributes, g_strdup("user"), g_strdup(user.toUtf8().constData()));
    g_hash_table_insert(attributes, g_strdup("protocol"), g_strdup("smb"));
    return attributes;
}

bool seedNetworkPassword(const QString &label, const QString &server, const QString &user,
                         const QString &protocol, const QByteArray &secret)
{
    SecretService *svc = testService();
    if (!svc)
        return false;
    SecretCollection *collection = defaultCollection(svc);
    GHashTable *attributes = networkAttributes(server, user);
    g_hash_table_insert(attributes, g_strdup("protocol"), g_strdup(protocol.toUtf8().constData()));
    SecretValue *value = secret_value_new(secret.constData(), secret.size(), "text/plain");
    SecretItem *item = collection ? secret_item_create_sync(collection, nullptr, attributes, label.toUtf8().constData(),
                                                            value, SECRET_ITEM_CREATE_NONE, nullptr, nullptr)
                                  : nullptr;
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    if (item)
        g_object_unref(item);
    if (collection)
        g_object_unref(collection);
    g_object_unref(svc);
    return item != nullptr;
}

int countItems(const QString &server)
{
    SecretService *svc = testService();
    if (!svc)
        return -1;
    GHashTable *attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("server"), g_strdup(server.toUtf8().constData()));
    g_hash_table_insert(attributes, g_strdup("protocol"), g_strdup("smb"));
    GList *items = secret_service_search_sync(svc, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    const int count = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(svc);
    return count;
}

bool lockDefaultKeyring()
{
    SecretService *svc = testService();
    if (!svc)
        return false;
    SecretCollection *collection = defaultCollection(svc);
    GList objects = {collection, nullptr, nullptr};
    const gint locked = collection ? secret_service_lock_sync(svc, &objects, nullptr, nullptr, nullptr) : 0;
    if (collection)
        g_object_unref(collection);
    g_object_unref(svc);
    return locked == 1;
}

bool defaultKeyringLocked()
{
    SecretService *svc = testService();
    if (!svc)
        return false;
    SecretCollection *collection = defaultCollection(svc);
    const bool locked = collection && secret_collection_get_locked(collection);
    if (collection)
        g_object_unref(collection);
    g_object_unref(svc);
    return locked;
}

bool addLockedKeyringWithItem(const QString &server, const QString &user, const QByteArray &secret)
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    // The daemon's own interface makes a keyring with a given password and no
    // prompt; it wants the password through a plain session.
    GVariant *opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    bool ok = false;
    if (opened) {
        GVariant *output = nullptr;
        const gchar *session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string("other"));
        const QByteArray password = qgetenv("PLENAR_TEST_KEYRING_PASSWORD");
        GVariant *master = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.constData(), password.size(), 1), "text/plain");
        GVariant *made = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
            g_variant_new("(a{sv}@(oayays))", &properties, master), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        if (made) {
            const gchar *path = nullptr;
            g_variant_get(made, "(&o)", &path);
            SecretService *svc = testService();
            SecretCollection *collection =
                svc ? secret_collection_new_for_dbus_path_sync(svc, path, SECRET_COLLECTION_NONE, nullptr, nullptr) : nullptr;
            if (collection) {
                GHashTable *attributes = networkAttributes(server, user);
                SecretValue *value = secret_value_new(secret.constData(), secret.size(), "text/plain");
                SecretItem *item = secret_item_create_sync(collection, nullptr, attributes, "locked", value,
                                                           SECRET_ITEM_CREATE_NONE, nullptr, nullptr);
                secret_value_unref(value);
                g_hash_table_unref(attributes);
                GList objects = {collection, nullptr, nullptr};
                ok = item && secret_service_lock_sync(svc, &objects, nullptr, nullptr, nullptr) == 1;
                if (item)
                    g_object_unref(item);
                g_object_unref(collection);
            }
            if (svc)
                g_object_unref(svc);
            g_variant_unref(made);
        }
        g_variant_unref(output);
        g_variant_unref(opened);
    }
    g_object_unref(bus);
    return ok;
}

PromptWatch::PromptWatch()
{
    monitor_.setProcessChannelMode(QProcess::MergedChannels);
    monitor_.start(QStringLiteral("dbus-monitor"),
                   {QStringLiteral("--session"),
                    QStringLiteral("type='method_call',interface='org.freedesktop.Secret.Prompt'"),
                    QStringLiteral("type='method_call',member='Unlock'"),
                    QStringLiteral("type='method_call',member='UnlockWithMasterPassword'")});
    if (!monitor_.waitForStarted(5000))
        return;
    // dbus-monitor reports its own NameLost once it has become a monitor.
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && !seen_.contains("NameLost")) {
        monitor_.waitForReadyRead(100);
        seen_ += monitor_.readAll();
    }
    started_ = seen_.contains("NameLost");
}

PromptWatch::~PromptWatch()
{
    monitor_.terminate();
    if (!monitor_.waitForFinished(2000))
        monitor_.kill();
    monitor_.waitForFinished(2000);
}

QStringList PromptWatch::calls()
{
    // Give the monitor a moment to print what the bus has already routed.
    monitor_.waitForReadyRead(300);
    seen_ += monitor_.readAll();
    QStringList found;
    for (const QByteArray &line : seen_.split('\n'))
        if (line.startsWith("method call"))
            found << QString::fromUtf8(line);
    return found;
}

} // namespace plenar::test
