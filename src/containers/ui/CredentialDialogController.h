#pragma once
// The one controller of the credentials dialog, shared by every server.
#include "containers/CredentialManager.h"

#include <QObject>
#include <QPointer>

namespace plenar {

class CredentialDialog;

class CredentialDialogController : public QObject, public CredentialPrompter {
    Q_OBJECT
public:
    // Made on first use; installs itself as the credential managers' dialog.
    static CredentialDialogController *sharedController();

    bool getCredentials(const FileContainer &server, bool isRetry, bool prevFromDialog, QString *name,
                        QString *password, bool *saveInKeychain, QObject *window) override;
    void reportRememberFailure(const FileContainer &server, const Error &error) override;
    void reportMountFailure(const FileContainer &volume, const Error &error) override;

    // The prompt's localization key for a retry state.
    static QString requestKey(bool isRetry, bool prevFromDialog);
    // The dialog's window once it has been shown (for tests and the window menu).
    CredentialDialog *dialog() const { return dialog_; }

public Q_SLOTS:
    void doConnect();
    void doCancel();

private:
    CredentialDialogController();
    ~CredentialDialogController() override;
    bool loadDialog();

    QPointer<CredentialDialog> dialog_;
    bool doingConnect_ = false;
};

} // namespace plenar
