#pragma once
// The credentials dialog's window: the server's icon, the prompt, user name,
// password, the remember box, Connect and Cancel.
#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace plenar {

class CredentialDialog : public QDialog {
    Q_OBJECT
public:
    explicit CredentialDialog(QWidget *parent = nullptr);

    QLabel *icon;
    QLabel *request;
    QLineEdit *name;
    QLineEdit *password;
    QCheckBox *remember;
    QPushButton *connectButton;
    QPushButton *cancelButton;
};

} // namespace plenar
