/*
 * Obtains and holds the name and password for one server. What is already held comes first, then
 * the keychain, and only then the installed prompter; two flags record whether anything is held
 * and whether it was just typed. Writing to the keychain is a separate, later call. The mutex
 * covers only the working name and password, not the flags or keychain fields.
 */
#include "containers/CredentialManager.h"

#include "containers/FileContainer.h"
#include "kit/DebugLog.h"

#include <atomic>

namespace plenar {

namespace {
std::atomic<CredentialPrompter *> installedPrompter{nullptr};
}

CredentialPrompter *CredentialPrompter::installed() { return installedPrompter.load(); }

// Managers copy this plain pointer and keep it, so the prompter must outlive them, and a later
// install reaches only managers that hold none yet.
void CredentialPrompter::install(CredentialPrompter *prompter) { installedPrompter.store(prompter); }

std::unique_ptr<CredentialManager> CredentialManager::newForServer(FileContainer *server)
{
    return std::make_unique<CredentialManager>(server);
}

CredentialManager::CredentialManager(FileContainer *server)
    : server_(server), dialogController_(CredentialPrompter::installed())
{
}

CredentialPrompter *CredentialManager::dialogController()
{
    // A manager made before the widget layer installed its dialog takes it now.
    if (!dialogController_)
        dialogController_ = CredentialPrompter::installed();
    return dialogController_;
}

QString CredentialManager::serverName() const { return server_ ? server_->displayName() : QString(); }

QString CredentialManager::name() const
{
    QMutexLocker lock(&mutex_);
    return name_;
}

void CredentialManager::setName(const QString &name)
{
    QMutexLocker lock(&mutex_);
    name_ = name;
}

QString CredentialManager::password() const
{
    QMutexLocker lock(&mutex_);
    return password_;
}

void CredentialManager::setPassword(const QString &password)
{
    QMutexLocker lock(&mutex_);
    password_ = password;
}

bool CredentialManager::getExistingCredentials(bool mayAsk)
{
    if (haveCredentials_) {
        // What is held now counts as current, no longer as just typed.
        dialogCredentials_ = false;
        return true;
    }
    // A failed lookup leaves both flags unchanged. The item reference is kept so that remembering
    // later updates this item instead of creating a second one.
    if (!VXKeychain::findAirPortDiskCredentials(mayAsk, serverName(), &kcItemRef_, &kcName_, &kcPassword_))
        return false;
    haveCredentials_ = true;
    dialogCredentials_ = false;
    setName(kcName_);
    setPassword(kcPassword_);
    rememberInKeychain_ = false; // they are in the keychain already
    return true;
}

// Goes straight to the dialog, even when credentials are held, offering the current name but an
// empty password.
bool CredentialManager::getCredentialsAgain()
{
    CredentialPrompter *dialog = dialogController();
    bool connect = false;
    if (dialog && server_) {
        QString name = this->name(), password;
        connect = dialog->getCredentials(*server_, haveCredentials_, dialogCredentials_, &name, &password,
                                         &rememberInKeychain_, nullptr);
        setName(name);
        setPassword(password);
    }
    // A refusal, or having no dialog or server, also drops what was held, so the next
    // getExistingCredentials() searches the keychain again.
    haveCredentials_ = connect;
    dialogCredentials_ = connect;
    return connect;
}

bool CredentialManager::getCredentials()
{
    if (getExistingCredentials(true))
        return true;
    CredentialPrompter *dialog = dialogController();
    if (!dialog || !server_)
        return false;
    QString name = this->name(), password;
    // Nothing is held at this point, hence the two false flags.
    const bool connect = dialog->getCredentials(*server_, false, false, &name, &password, &rememberInKeychain_, nullptr);
    setName(name);
    setPassword(password);
    if (connect) {
        haveCredentials_ = true;
        dialogCredentials_ = true;
    }
    return connect;
}

void CredentialManager::rememberCredentialsInKeychain()
{
    if (!rememberInKeychain_ || !haveCredentials_)
        return;
    Error error;
    bool stored;
    if (!kcItemRef_.isNull()) {
        stored = VXKeychain::updateAirPortDiskCredentials(kcItemRef_, name(), password(), &error);
    } else {
        kcItemRef_ = VXKeychain::createAirPortDiskCredentials(serverName(), name(), password(), &error);
        stored = !kcItemRef_.isNull();
    }
    // Cleared on failure too, so a failed write is reported once and not repeated until the flag
    // is set again.
    rememberInKeychain_ = false;
    if (!stored)
        DebugLog::log(QStringLiteral("Could not keep the password for %1 in the keychain: %2")
                          .arg(serverName(), error.fullDescription()));
    if (!stored && server_) {
        if (CredentialPrompter *dialog = dialogController())
            dialog->reportRememberFailure(*server_, error);
    }
}

// Clears memory only; the keychain item stays. Without its reference, remembering creates a new
// item unless a lookup finds one first.
void CredentialManager::forgetCredentials()
{
    rememberInKeychain_ = false;
    dialogCredentials_ = false;
    haveCredentials_ = false;
    kcPassword_.clear();
    kcName_.clear();
    setPassword(QString());
    setName(QString());
    kcItemRef_ = VXSecKeychainItem();
}

} // namespace plenar
