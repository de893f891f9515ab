/*
 * Builds the fixed-size window in which a user enters a name and password for a server. It only
 * creates and arranges the widgets: whoever owns the dialog connects the buttons, fills the fields
 * and reads them back through the public pointers.
 */
#include "containers/ui/CredentialDialog.h"

#include "kit/Localized.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace plenar {

CredentialDialog::CredentialDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CredentialDialog"));
    setWindowTitle(appLocalizedString(QStringLiteral("CredentialDialogTitle")));

    icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(64, 64);
    request = new QLabel(this);
    request->setObjectName(QStringLiteral("request"));
    request->setTextFormat(Qt::PlainText); // the server's name comes from the network
    request->setWordWrap(true);
    request->setMinimumWidth(300);

    name = new QLineEdit(this);
    name->setObjectName(QStringLiteral("name"));
    password = new QLineEdit(this);
    password->setObjectName(QStringLiteral("password"));
    password->setEchoMode(QLineEdit::Password);
    remember = new QCheckBox(appLocalizedString(QStringLiteral("CredentialRemember")), this);
    remember->setObjectName(QStringLiteral("remember"));

    connectButton = new QPushButton(appLocalizedString(QStringLiteral("CredentialConnect")), this);
    connectButton->setObjectName(QStringLiteral("connect"));
    // Return pressed in either text field triggers this button.
    connectButton->setDefault(true);
    cancelButton = new QPushButton(appLocalizedString(QStringLiteral("Cancel")), this);
    cancelButton->setObjectName(QStringLiteral("cancel"));

    auto *form = new QFormLayout;
    form->addRow(appLocalizedString(QStringLiteral("CredentialName")), name);
    form->addRow(appLocalizedString(QStringLiteral("CredentialPassword")), password);
    // The empty label keeps the box in the same column as the two fields.
    form->addRow(QString(), remember);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addWidget(connectButton);

    auto *texts = new QVBoxLayout;
    texts->addWidget(request);
    texts->addLayout(form);
    texts->addLayout(buttons);

    // Passing the dialog makes this its top-level layout; the nested layouts are owned through it
    // once added.
    auto *top = new QHBoxLayout(this);
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(texts);
    setSizeGripEnabled(false);
    // The window follows its size hint, so a longer wrapped prompt enlarges it while the user
    // cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace plenar
