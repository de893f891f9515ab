/*
 * Runs one reusable credentials window and hands back what was typed through the caller's
 * pointers. A request builds the window if needed, fills it, blocks in exec() and then reads the
 * fields. The outcome travels through doingConnect_, which the two slots and the window's rejected
 * signal set before exec() returns. The two failure reports leave that window alone and show a
 * warning sheet instead.
 */
#include "containers/ui/CredentialDialogController.h"

#include "containers/FileContainer.h"
#include "containers/ui/CredentialDialog.h"
#include "containers/ui/LocalizedText.h"
#include "kit/Localized.h"
#include "kit/ui/AlertSheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <pwd.h>
#include <unistd.h>

namespace plenar {

namespace {

QString loginName()
{
    // getpwuid() answers null when the user id has no account entry; the environment then supplies
    // the name, possibly an empty one.
    if (const passwd *pw = getpwuid(getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace

CredentialDialogController *CredentialDialogController::sharedController()
{
    // The static initializer runs once, so the controller is installed once. Nothing here deletes
    // it, so it lasts until the process ends.
    static CredentialDialogController *shared = [] {
        auto *controller = new CredentialDialogController;
        CredentialPrompter::install(controller);
        return controller;
    }();
    return shared;
}

CredentialDialogController::CredentialDialogController() = default;

CredentialDialogController::~CredentialDialogController()
{
    // Withdraws only itself: a prompter installed later in its place stays installed.
    if (CredentialPrompter::installed() == this)
        CredentialPrompter::install(nullptr);
    delete dialog_;
}

bool CredentialDialogController::loadDialog()
{
    // The QPointer turns null if the window is destroyed elsewhere; the next request then builds
    // and connects a new one.
    if (!dialog_) {
        dialog_ = new CredentialDialog;
        connect(dialog_->connectButton, &QPushButton::clicked, this, &CredentialDialogController::doConnect);
        connect(dialog_->cancelButton, &QPushButton::clicked, this, &CredentialDialogController::doCancel);
        // Escape and the window's close box end the run as Cancel does.
        connect(dialog_, &QDialog::rejected, this, [this] { doingConnect_ = false; });
    }
    return dialog_ != nullptr;
}

QString CredentialDialogController::requestKey(bool isRetry, bool prevFromDialog)
{
    if (!isRetry)
        return QStringLiteral("CredentialLoginRequest");
    // prevFromDialog counts only for a retry: (true, false) gives
    // "CredentialLoginRetryCurrentFailed", while (false, true) still gives the plain request.
    return prevFromDialog ? QStringLiteral("CredentialLoginRetry") : QStringLiteral("CredentialLoginRetryCurrentFailed");
}

bool CredentialDialogController::getCredentials(const FileContainer &server, bool isRetry, bool prevFromDialog,
                                                QString *name, QString *password, bool *saveInKeychain,
                                                QObject * /*window: the dialog is always application-modal*/)
{
    if (!loadDialog())
        return false;
    const QIcon icon = server.icon().value<QIcon>();
    // The window is reused, so a server without an icon must clear the previous server's picture.
    dialog_->icon->setPixmap(icon.isNull() ? QPixmap() : icon.pixmap(64, 64));
    dialog_->request->setText(localizedWithName(requestKey(isRetry, prevFromDialog), server.displayName()));
    dialog_->name->setText(name && !name->isEmpty() ? *name : loginName());
    dialog_->password->clear();
    // Each request starts without the keychain: keeping a password is the user's choice each time.
    dialog_->remember->setChecked(false);
    // name is both input and output: its value had to reach the field above before this clears it.
    // After Cancel the caller therefore finds name and password empty.
    if (name)
        name->clear();
    if (password)
        password->clear();

    doingConnect_ = false;
    dialog_->setWindowModality(Qt::ApplicationModal);
    dialog_->password->setFocus(Qt::OtherFocusReason);
    dialog_->exec();

    // Cancel leaves *saveInKeychain as the caller set it, unlike the other two results.
    if (doingConnect_) {
        if (name)
            *name = dialog_->name->text();
        if (password)
            *password = dialog_->password->text();
        if (saveInKeychain)
            *saveInKeychain = dialog_->remember->isChecked();
    }
    // Nothing of the password stays in the window.
    dialog_->password->clear();
    dialog_->hide();
    return doingConnect_;
}

void CredentialDialogController::doConnect()
{
    // Set before done(), which ends the exec() that getCredentials waits in. Accepting does not
    // emit rejected, so the flag stays true.
    doingConnect_ = true;
    if (dialog_)
        dialog_->done(QDialog::Accepted);
}

void CredentialDialogController::doCancel()
{
    doingConnect_ = false;
    if (dialog_)
        dialog_->done(QDialog::Rejected);
}

void CredentialDialogController::reportRememberFailure(const FileContainer &server, const Error &error)
{
    const QString message = localizedWithName(QStringLiteral("CredentialRememberFailed"), server.displayName());
    QString informative = appLocalizedString(QStringLiteral("CredentialRememberFailedInfo"));
    // The specific cause comes first, the general advice after a blank line; without a cause the
    // advice stands alone.
    if (!error.description.isEmpty())
        informative = error.description + QStringLiteral("\n\n") + informative;
    showModalAlertSheetWithStyle(AlertStyleWarning, QApplication::activeWindow(), message, informative, false);
}

void CredentialDialogController::reportMountFailure(const FileContainer &volume, const Error &error)
{
    const QString message = localizedWithName(QStringLiteral("MountFailed"), volume.displayName());
    QString informative = error.description;
    if (!error.failureReason.isEmpty())
        informative += QStringLiteral("\n\n") + error.failureReason;
    showModalAlertSheetWithStyle(AlertStyleWarning, QApplication::activeWindow(), message, informative, false);
}

} // namespace plenar
