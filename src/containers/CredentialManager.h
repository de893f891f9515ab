#pragma once
// The user name and password a backup server's volumes are mounted with: from
// the keychain, else from the credentials dialog, kept in the keychain when
// the user asks for it. One manager per server, on the main thread.
#include "containers/VXKeychain.h"
#include "platform/core/Error.h"

#include <QMutex>
#include <QString>
#include <memory>

class QObject;

namespace plenar {

class FileContainer;

// The user's side of credentials and mounting, which the widget layer
// provides: the credentials dialog, and telling the user when credentials
// could not be kept or a volume could not be mounted.
class CredentialPrompter {
public:
    virtual ~CredentialPrompter() = default;
    // Runs the dialog for the server. True for Connect: then name, password and
    // saveInKeychain hold what the user chose. On Cancel name and password are
    // empty and saveInKeychain is left alone. The window is not used.
    virtual bool getCredentials(const FileContainer &server, bool isRetry, bool prevFromDialog, QString *name,
                                QString *password, bool *saveInKeychain, QObject *window) = 0;
    // The credentials could not be stored in the keychain.
    virtual void reportRememberFailure(const FileContainer &server, const Error &error) = 0;
    // A volume the user chose could not be mounted; the error says why.
    virtual void reportMountFailure(const FileContainer &, const Error &) {}

    static CredentialPrompter *installed();
    // The prompter stays owned by the caller; null removes it.
    static void install(CredentialPrompter *prompter);
};

class CredentialManager {
public:
    // The server (whose display name is its Bonjour name) owns the manager.
    static std::unique_ptr<CredentialManager> newForServer(FileContainer *server);
    explicit CredentialManager(FileContainer *server);

    // Held credentials, else the keychain's (which may ask the user to unlock
    // only when mayAsk). Never shows the dialog.
    bool getExistingCredentials(bool mayAsk);
    // The dialog after a refused login; true when the user chose Connect.
    bool getCredentialsAgain();
    // Existing credentials, else the dialog as a first request.
    bool getCredentials();
    // Stores the held credentials when the user asked for it; tells the user
    // when that fails (they are used for this run all the same).
    void rememberCredentialsInKeychain();
    void forgetCredentials();

    QString name() const;
    void setName(const QString &name);
    QString password() const;
    void setPassword(const QString &password);
    bool rememberInKeychain() const { return rememberInKeychain_; }
    void setRememberInKeychain(bool remember) { rememberInKeychain_ = remember; }

    bool haveCredentials() const { return haveCredentials_; }
    bool dialogCredentials() const { return dialogCredentials_; }
    const VXSecKeychainItem &kcItemRef() const { return kcItemRef_; }
    FileContainer *server() const { return server_; }

private:
    CredentialPrompter *dialogController();
    QString serverName() const;

    FileContainer *server_;
    CredentialPrompter *dialogController_;
    VXSecKeychainItem kcItemRef_;
    QString kcName_, kcPassword_;
    bool haveCredentials_ = false;
    bool dialogCredentials_ = false;
    mutable QMutex mutex_; // name and password are read and set whole
    QString name_, password_;
    bool rememberInKeychain_ = false;
};

} // namespace plenar
